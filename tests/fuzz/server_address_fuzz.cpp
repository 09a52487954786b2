// Server address rules and the saved server choice. Properties: an accepted address is at most 300
// bytes of https (or http to this computer or a private network); an accepted origin is its own
// origin; a choice read from text is written and read back unchanged.
#include "backend/server.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = quvo::fuzz::text_of(data, size);
  if (const auto url = quvo::parse_server_url(text)) {
    FUZZ_CHECK(text.size() <= 300);
    FUZZ_CHECK(url->scheme() == "https" ||
               (url->scheme() == "http" && (quvo::url_is_loopback(*url) || quvo::is_private_addr(*url))));
  }
  if (const auto origin = quvo::validate_server_origin(text)) FUZZ_CHECK(origin->origin() == text);
  const auto choice = quvo::server_choice_from_text(text);
  if (choice) {
    FUZZ_CHECK(quvo::server_choice_from_text(quvo::server_choice_file_text(*choice)) == choice);
    if (quvo::server_choice_is_valid(*choice)) {
      FUZZ_CHECK(quvo::environment_from_choice(*choice).has_value());
      FUZZ_CHECK(!quvo::server_origins(*choice).empty());
    }
    (void)quvo::server_id(*choice);
  }
  return 0;
}
