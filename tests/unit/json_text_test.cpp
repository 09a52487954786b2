// JSON text from outside (files, servers, the node, the login child, pages): the library's reader
// ends its input at a NUL byte, so every reader refuses text holding one instead of reading a prefix.
#include <gtest/gtest.h>

#include <functional>

#include "backend/server.h"
#include "node/local_api.h"
#include "node/login_protocol.h"
#include "platform/base/json.h"
#include "platform/update/release_manifest.h"
#include "shell/window_list.h"

namespace quvo {
namespace {

TEST(JsonText, EveryReaderRefusesTextWithANulByte) {
  struct Case {
    const char* reader;
    std::string text;  // read as it is; the test adds a NUL in two places
    std::function<bool(std::string_view)> reads;
  } cases[] = {
      {"parse_json", R"({"a":1})", [](std::string_view t) { return !parse_json(t).is_discarded(); }},
      {"server.json", R"({"origin":"o","apiUrl":"a","edgeUrl":"e","webUrl":"w"})",
       [](std::string_view t) { return server_choice_from_text(t).has_value(); }},
      {"chat-windows.json", R"({"reopen":false,"windows":[],"last_size":null})",
       [](std::string_view t) { return decode_saved(t).has_value(); }},
      {"release manifest", R"({"version":"1.3.0","url":"u","signature":"s"})",
       [](std::string_view t) { return platform::read_release_manifest(t, {"x"}).has_value(); }},
      {"node.endpoint", R"({"host":"127.0.0.1","port":4000})",
       [](std::string_view t) { return parse_endpoint(t).has_value(); }},
      {"node answer", R"({"ok":true,"result":1})", [](std::string_view t) { return parse_node_answer(t).has_value(); }},
      {"login event", R"({"event":"approved"})",
       [](std::string_view t) { return std::holds_alternative<login_event::Approved>(parse_login_event(t)); }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.reads(c.text)) << c.reader;
    EXPECT_FALSE(c.reads(c.text + std::string("\0{\"x\":[", 7))) << c.reader << ": junk after a NUL";
    std::string inside = c.text;
    inside.insert(inside.size() - 1, std::string(1, '\0'));
    EXPECT_FALSE(c.reads(inside)) << c.reader << ": a NUL before the last bracket";
  }
}

}  // namespace
}  // namespace quvo
