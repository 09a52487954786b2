// Output lines of the node's login child. Properties: a code event, JSON or plain, carries a
// pairing code; reading ignores white space around the line.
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
  (void)quvo::to_json(quvo::pairing_error_message(code, rest)).dump();
  return 0;
}
