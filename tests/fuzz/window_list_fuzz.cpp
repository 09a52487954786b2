// The saved chat-window list. Properties: a list that reads is written and read back unchanged
// (finite numbers); the windows to restore and the last size fit the monitor.
#include <cmath>

#include "fuzz_check.h"
#include "shell/chat_windows.h"
#include "shell/window_list.h"

using namespace quvo;

namespace {

// Returns false when the last size or any window frame holds a NaN or infinite coordinate. The
// round trip below is checked only when this holds, because such numbers need not read back equal:
// a NaN, for one, never compares equal to itself.
bool finite(const Saved& s) {
  if (s.last_size && !(std::isfinite(s.last_size->first) && std::isfinite(s.last_size->second))) return false;
  for (const Win& w : s.windows)
    if (w.frame && !(std::isfinite(w.frame->x) && std::isfinite(w.frame->y) && std::isfinite(w.frame->w) &&
                     std::isfinite(w.frame->h)))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto saved = decode_saved(quvo::fuzz::text_of(data, size));
  if (!saved) return 0;
  // The list is encoded and dumped with an indent of 2, and that text is what decode_saved must
  // turn back into the same value.
  const std::string written = encode_saved(*saved).dump(2);
  if (finite(*saved)) FUZZ_CHECK(decode_saved(written) == saved);
  // A fixed 1440 by 900 monitor. Every restored frame must be at least 560 by 420, no larger than
  // the monitor, and placed wholly inside it.
  constexpr double kWidth = 1440, kHeight = 900;
  const auto restored = windows_to_restore(*saved, kWidth, kHeight);
  FUZZ_CHECK(restored.size() <= 12);
  for (const Win& w : restored) {
    FUZZ_CHECK(is_chat_window(w.label));
    if (!w.frame) continue;
    FUZZ_CHECK(w.frame->w >= 560 && w.frame->w <= kWidth && w.frame->h >= 420 && w.frame->h <= kHeight);
    FUZZ_CHECK(w.frame->x >= 0 && w.frame->x + w.frame->w <= kWidth);
    FUZZ_CHECK(w.frame->y >= 0 && w.frame->y + w.frame->h <= kHeight);
  }
  if (saved->last_size) {
    // The last saved size is clamped to the same monitor and must meet the same minimum and
    // maximum as the restored frames.
    const Size fitted = clamp_chat_size(*saved->last_size, kWidth, kHeight);
    FUZZ_CHECK(fitted.first >= 560 && fitted.first <= kWidth && fitted.second >= 420 && fitted.second <= kHeight);
  }
  return 0;
}
