// The node's request reader: one request line, parsed and handled as the local API does, against a
// node home of its own and the token "fuzz-token". Property: every line gets one answer object with
// a boolean "ok", and a refused one carries its code and sentence.
#include <stdlib.h>

#include <filesystem>

#include "api.h"
#include "fuzz_check.h"
#include "home.h"
#include "platform/base/json.h"

namespace {

// A fresh node home, removed when the run ends.
quvo::node::Home make_home() {
  std::string dir = (std::filesystem::temp_directory_path() / "quvo-fuzz-node-XXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  static const std::string home_dir = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(home_dir, ec);
  });
  const quvo::node::Home home{home_dir};
  quvo::node::ensure_config(home);
  return home;
}

quvo::node::Api& api() {
  static quvo::node::Api api(make_home(), "fuzz-token", quvo::node::now_seconds(), [] { return quvo::Json(nullptr); });
  return api;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = quvo::fuzz::text_of(data, size);
  const quvo::Json request = quvo::parse_json(line);
  if (request.is_discarded()) return 0;
  const quvo::Json answer = api().handle(request);
  FUZZ_CHECK(answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean());
  if (!answer["ok"].get<bool>()) FUZZ_CHECK(answer["code"].is_string() && answer["error"].is_string());
  (void)answer.dump(-1, ' ', false, quvo::Json::error_handler_t::replace);
  return 0;
}
