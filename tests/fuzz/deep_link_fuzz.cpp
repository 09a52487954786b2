// Deep links. Properties: an accepted link is of the two schemes, within 8192 bytes, and reads back
// as itself; the launch-argument reader of the desktop facility takes exactly the same links.
#include "fuzz_check.h"
#include "platform/desktop/deep_link.h"
#include "shell/deep_link_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool configured = [] {
    quvo::platform::configure_deep_links({"morlu", "quvo"}, {});
    return true;
  }();
  (void)configured;
  const std::string text(quvo::fuzz::text_of(data, size));
  const auto link = quvo::parse_deep_link(text);
  if (link) {
    FUZZ_CHECK(link->size() <= 8192);
    FUZZ_CHECK(link->starts_with("morlu:") || link->starts_with("quvo:"));
    FUZZ_CHECK(quvo::parse_deep_link(*link) == link);
  }
  FUZZ_CHECK(quvo::platform::deep_link_from_args({"quvo-ai", text}) == link);
  return 0;
}
