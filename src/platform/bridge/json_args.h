#pragma once
// Reading command arguments out of a call's JSON payload, with the failure texts the pages rely on:
// "invalid args `<key>` for command `<name>`: <detail>", the detail telling what was found and what
// was expected ("invalid type: string \"x\", expected a boolean").
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/json.h"

namespace quvo::platform {

// How a JSON value is named in a mismatch: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& value);

// "invalid type: <described value>, expected <expected>".
std::string invalid_type_detail(const Json& value, std::string_view expected);

// A double printed as the shortest text that reads back to it: "1.5", "5.0", "1e20", "-1.2e-7".
std::string shortest_float_text(double value);

// "invalid args `<key>` for command `<name>`: <detail>".
std::string args_error_text(std::string_view command, std::string_view key, std::string_view detail);
// The detail of a required key that is absent.
std::string missing_key_detail(std::string_view command, std::string_view key);
// The detail of a JSON argument read from a raw-bytes payload.
std::string bytes_payload_detail(std::string_view command, std::string_view key);

// The value under `key` of an object payload; none for an absent key or a payload that is not an
// object.
const Json* find_key(const Json& payload, std::string_view key);

// Conversions with the reader's detail texts.
std::expected<std::string, std::string> as_text(const Json& value);
std::expected<bool, std::string> as_flag(const Json& value);
std::expected<int64_t, std::string> as_integer(const Json& value);

}  // namespace quvo::platform
