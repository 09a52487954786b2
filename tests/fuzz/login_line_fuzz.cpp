// Output lines of the node's login child, and the failed status made from a reported error.
// Properties: a code event, JSON or plain, carries a pairing code; reading ignores white space
// around the line.
#include "fuzz_check.h"
#include "node/login_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = quvo::fuzz::text_of(data, size);
  const auto event = quvo::parse_login_event(line);
  if (const auto* code = std::get_if<quvo::login_event::Code>(&event)) FUZZ_CHECK(quvo::is_pairing_code(code->code));
  if (const auto plain = quvo::parse_plain_code_line(line)) FUZZ_CHECK(quvo::is_pairing_code(*plain));
  FUZZ_CHECK(quvo::parse_login_event(" " + std::string(line) + "\r\n") == event);
  std::string_view rest = line;
  const std::string_view code = quvo::fuzz::take_part(rest);
  // The status goes to the pages as the events do, with bytes that are not UTF-8 replaced.
  (void)quvo::to_json(quvo::pairing_error_message(code, rest))
      .dump(-1, ' ', false, quvo::Json::error_handler_t::replace);
  return 0;
}
