/*
 * Reads command arguments out of a call's JSON payload and builds the failure texts for them.
 * find_key picks a value out of an object payload. as_text, as_flag and as_integer check the
 * value's JSON type and return either the value or a detail text. A mismatch detail names the
 * value it found through describe_json_value, which prints doubles with shortest_float_text, so
 * the wording of every type error depends on both.
 */
#include "platform/bridge/json_args.h"

#include <charconv>
#include <cstdlib>

#include "platform/base/runtime.h"

namespace quvo::platform {

std::string shortest_float_text(double value) {
  // Shortest round-trip digits and decimal exponent, laid out like the reader in use does: plain
  // notation for exponents from -5 to 16 (with ".0" on whole numbers), scientific otherwise.
  char buf[64];
  // With no precision given, scientific to_chars writes the fewest digits that read back exactly:
  // 1.5 becomes "1.5e+00" and 0.001 becomes "1e-03".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string sci(buf, end);
  // Infinities and NaNs (to_chars writes "nan" or "-nan") are returned as written, because the
  // parsing below expects a mantissa and an 'e'.
  if (sci == "inf" || sci == "-inf" || sci.find("nan") != std::string::npos) return sci;
  bool negative = sci.front() == '-';
  if (negative) sci.erase(0, 1);
  auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  // atoi reads the signed exponent after the 'e', accepting the '+' in "e+00".
  int exponent = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // Only zero reduces to the single digit "0", so both signed zeros are handled here.
  if (digits == "0") return negative ? "-0.0" : "0.0";
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // position of the decimal point after the first `kk` digits
  std::string out = negative ? "-" : "";
  // Worked cases: 5.0 gives digits "5" and kk 1, so "5.0"; 1.5 gives "15" and kk 1, so "1.5";
  // 0.001 gives "1" and kk -2, so "0.001"; 1e20 (kk 21) and -1.2e-7 (kk -6) fall through to the
  // scientific branch as "1e20" and "-1.2e-7".
  if (kk >= length && kk <= 16) {
    out += digits + std::string(kk - length, '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, kk) + "." + digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(-kk, '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + shortest_float_text(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + quote_fault_message(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    // Discarded values leave the switch and are described as "unit value".
    case Json::value_t::discarded: break;
  }
  return "unit value";
}

std::string invalid_type_detail(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string args_error_text(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_detail(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

const Json* find_key(const Json& payload, std::string_view key) {
  // Arrays and scalars also give nullptr, so callers treat them like an absent key.
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(std::string(key));
  return it == payload.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> as_text(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type_detail(value, "a string"));
  return value.get<std::string>();
}

std::expected<bool, std::string> as_flag(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type_detail(value, "a boolean"));
  return value.get<bool>();
}

std::expected<int64_t, std::string> as_integer(const Json& value) {
  // The library counts unsigned numbers as integers too, so they are excluded here and
  // range-checked below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    // For example, 9223372036854775808 (one past INT64_MAX) is an invalid value rather than an
    // invalid type, while a float such as 5.0 falls through to the type mismatch.
    return std::unexpected("invalid value: integer `" + std::to_string(u) + "`, expected i64");
  }
  return std::unexpected(invalid_type_detail(value, "i64"));
}

}  // namespace quvo::platform
