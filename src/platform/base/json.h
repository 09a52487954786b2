#pragma once
// The one JSON type of the program. Key order is kept as inserted, because several records sent to
// the web client and written to disk have a fixed member order.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quvo {
using Json = nlohmann::ordered_json;

// True when `text` holds a NUL byte. The JSON library ends its input at the first NUL, so text
// after one would pass unread: a reader refuses such text before parsing it.
inline bool json_text_has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Parses JSON text without exceptions: a discarded value for text that is not JSON, text with a NUL
// byte included. `callback` is the library's parser callback (none by default).
inline Json parse_json(std::string_view text, const Json::parser_callback_t& callback = nullptr) {
  if (json_text_has_nul(text)) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
}

// The member `key` of `doc`, or null when `doc` is not an object or has no such member: records from
// a peer or from disk are not trusted to have a shape.
inline const Json* find_member(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  const auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// The member `key` of `doc` when it is a text; none when it is absent or of another type.
inline std::optional<std::string> string_member(const Json& doc, const char* key) {
  const Json* value = find_member(doc, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}
}  // namespace quvo
