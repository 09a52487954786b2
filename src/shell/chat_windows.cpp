/*
 * Holds the process's one window registry, plus the pure rules used around it. Chat windows are
 * labelled "win-N", and last_number rises to every number that is registered, held or planned.
 * Planning appends a placeholder entry, which register_window later replaces by label. Saved
 * windows held in pending count toward the 16-window cap until take_pending hands them out.
 * Callers reach the registry only through lock_window_registry, whose RegistryLock keeps the mutex
 * locked while it lives.
 */
#include "shell/chat_windows.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <tuple>

namespace quvo {
namespace {

constexpr std::string_view kChatPrefix = "win-";
// Four below kMaxChatWindows, so twelve reopened windows still leave room for four new chats.
constexpr std::size_t kMaxRestored = 12;

// The number of a "win-N" label: digits with an optional leading "+", fitting 32 bits.
std::optional<std::uint32_t> label_number(std::string_view label) {
  if (!label.starts_with(kChatPrefix)) return std::nullopt;
  std::string_view digits = label.substr(kChatPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  // Worked cases: "win-+7" gives 7. "win-7a" fails the end check. "win-4294967296" overflows 32
  // bits, so from_chars reports an error.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

Json to_json(const std::vector<OpenChat>& chats) {
  Json out = Json::array();
  for (const auto& c : chats) out.push_back(Json{{"chat", c.chat}, {"label", c.label}});
  return out;
}

Win* WindowRegistry::find(std::string_view label) {
  auto it = std::find_if(windows.begin(), windows.end(), [&](const Win& w) { return w.label == label; });
  return it == windows.end() ? nullptr : &*it;
}

const Win* WindowRegistry::find_by_chat(std::string_view key) const {
  auto it = std::find_if(windows.begin(), windows.end(), [&](const Win& w) { return w.chat && *w.chat == key; });
  return it == windows.end() ? nullptr : &*it;
}

void WindowRegistry::register_window(Win win) {
  // After "win-9" is registered, the next plan starts at "win-10". Erasing by label keeps labels
  // unique, so a planned placeholder gives way to the full record.
  if (auto n = label_number(win.label)) last_number = std::max(last_number, *n);
  std::erase_if(windows, [&](const Win& w) { return w.label == win.label; });
  windows.push_back(std::move(win));
}

void WindowRegistry::hold_pending(std::vector<Win> wins) {
  for (const Win& w : wins)
    if (auto n = label_number(w.label)) last_number = std::max(last_number, *n);
  // Replaces any list held before.
  pending = std::move(wins);
}

std::vector<Win> WindowRegistry::take_pending() {
  std::vector<Win> out;
  const std::size_t open = chat_window_count();
  for (Win& w : pending) {
    // With 14 chat windows open, at most two held windows are taken. Skipped duplicates take no
    // room.
    if (open + out.size() >= kMaxChatWindows) break;
    if (!find(w.label) && !(w.chat && find_by_chat(*w.chat))) out.push_back(std::move(w));
  }
  // Held windows that were not taken are dropped too.
  pending.clear();
  return out;
}

std::size_t WindowRegistry::chat_window_count() const {
  return std::count_if(windows.begin(), windows.end(), [](const Win& w) { return is_chat_window(w.label); });
}

WindowPlan WindowRegistry::plan_chat_window(const std::optional<std::string>& key) {
  if (key)
    if (const Win* shown = find_by_chat(*key)) return {WindowPlan::Kind::Existing, shown->label};
  // Held windows count against the cap: 10 open plus 6 held gives Full.
  if (chat_window_count() + pending.size() >= kMaxChatWindows) return {WindowPlan::Kind::Full, ""};
  std::string label;
  // With last_number 3 and "win-4" already registered, the loop tries "win-4", then settles on
  // "win-5".
  do {
    ++last_number;
    label = std::string(kChatPrefix) + std::to_string(last_number);
  } while (find(label));
  // The placeholder already holds the key, so a second request for the same chat finds it as
  // Existing.
  windows.push_back(Win{label, key, "", false, std::nullopt});
  return {WindowPlan::Kind::New, label};
}

std::optional<std::string> WindowRegistry::set_window_chat(std::string_view label,
                                                           const std::optional<std::string>& key) {
  if (key)
    if (const Win* shown = find_by_chat(*key); shown && shown->label != label) return shown->label;
  if (Win* w = find(label)) w->chat = key;
  return std::nullopt;
}

void WindowRegistry::set_window_title(std::string_view label, std::string_view title) {
  if (Win* w = find(label)) w->title = std::string(title);
}

void WindowRegistry::set_window_sidebar(std::string_view label, bool open) {
  if (Win* w = find(label)) w->sidebar = open;
}

void WindowRegistry::set_window_frame(std::string_view label, const Frame& frame) {
  // The size is kept even for a label that has no entry yet.
  if (is_chat_window(label)) last_size = Size{frame.w, frame.h};
  if (Win* w = find(label)) w->frame = frame;
}

std::optional<Win> WindowRegistry::remove_window(std::string_view label) {
  auto it = std::find_if(windows.begin(), windows.end(), [&](const Win& w) { return w.label == label; });
  if (it == windows.end()) return std::nullopt;
  Win removed = std::move(*it);
  windows.erase(it);
  return removed;
}

std::vector<OpenChat> WindowRegistry::open_chats() const {
  std::vector<OpenChat> out;
  for (const auto& w : windows)
    if (w.chat) out.push_back({*w.chat, w.label});
  return out;
}

RegistryLock lock_window_registry() {
  // Created on first use and kept for the whole process, like the windows it describes.
  static auto* mutex = new std::mutex;
  // Function-local statics are initialised exactly once, even when the first calls race.
  static auto* registry = new WindowRegistry;
  return RegistryLock(*mutex, *registry);
}

std::string chat_key(std::string_view chat, const std::optional<std::string>& helper) {
  std::string key(chat);
  // An empty helper is dropped, so chat "abc" with helper "" gives "abc". chat_part("abc|h|x")
  // gives "abc".
  if (helper && !helper->empty()) key += "|" + *helper;
  return key;
}

std::string_view chat_part(std::string_view key) { return key.substr(0, key.find('|')); }

bool is_app_window(std::string_view label) { return label == "main" || is_chat_window(label); }
bool is_chat_window(std::string_view label) { return label.starts_with(kChatPrefix); }

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~|:").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low: a space becomes "%20", and "é" (bytes C3 A9) becomes "%C3%A9".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string chat_page(const Win& win) {
  std::string page = "index.html?win=" + percent_encode(win.label) + "&sb=" + (win.sidebar ? "1" : "0");
  if (win.chat) {
    const std::string& key = *win.chat;
    page += "&chat=" + percent_encode(chat_part(key));
    // Label "win-3", sidebar open and key "abc|h" give
    // "index.html?win=win-3&sb=1&chat=abc&helper=h". Later bars stay inside the helper.
    if (auto bar = key.find('|'); bar != std::string::npos)
      page += "&helper=" + percent_encode(std::string_view(key).substr(bar + 1));
  }
  return page;
}

Size clamp_chat_size(const Size& size, double mw, double mh) {
  // The minimum wins over the monitor: width 800 on a 500-wide monitor gives 560, and width 300 on
  // 1920 gives 560.
  return {std::clamp(size.first, 560.0, std::max(mw, 560.0)), std::clamp(size.second, 420.0, std::max(mh, 420.0))};
}

Size fit_default_size(const Size& wanted, const Size& minimum, double area_w, double area_h) {
  // A title bar and its borders, as most window managers draw them.
  constexpr double kFrameWidth = 16, kFrameHeight = 48;
  // Wanted 1200x900 in a 1280x800 area gives 1200x752.
  return {std::max(std::min(wanted.first, area_w - kFrameWidth), minimum.first),
          std::max(std::min(wanted.second, area_h - kFrameHeight), minimum.second)};
}

Frame clamp_chat_frame(const Frame& f, double mw, double mh) {
  Frame out;
  std::tie(out.w, out.h) = clamp_chat_size({f.w, f.h}, mw, mh);
  // x=1700 with w=400 on a 1920-wide monitor is pulled back to 1520. A window as wide as the
  // monitor sits at 0.
  out.x = std::clamp(f.x, 0.0, std::max(mw - out.w, 0.0));
  out.y = std::clamp(f.y, 0.0, std::max(mh - out.h, 0.0));
  return out;
}

std::vector<Win> windows_to_restore(const Saved& saved, double mw, double mh) {
  std::vector<Win> kept;
  if (!saved.reopen) return kept;
  for (const Win& w : saved.windows) {
    // Only kept windows count toward the twelve; skipped labels and repeats do not.
    if (kept.size() == kMaxRestored) break;
    if (!is_chat_window(w.label)) continue;
    // Windows without a chat key are never treated as repeats.
    const bool repeated =
        w.chat && std::any_of(kept.begin(), kept.end(), [&](const Win& k) { return k.chat == w.chat; });
    if (repeated) continue;
    Win copy = w;
    if (copy.frame) copy.frame = clamp_chat_frame(*copy.frame, mw, mh);
    kept.push_back(std::move(copy));
  }
  return kept;
}

std::pair<double, double> cascade_position(const std::optional<Frame>& anchor, double w, double h, double mw,
                                           double mh) {
  if (!anchor) return {80, 80};
  // An anchor at (100,100) places an 800x600 window at (128,128) on 1920x1080.
  double x = anchor->x + 28, y = anchor->y + 28;
  if (x + w > mw || y + h > mh) {
    // fmod keeps the sign of its first argument, as the placement rule expects.
    x = std::min(std::fmod(x, 120.0), 80.0) + 40;
    y = std::min(std::fmod(y, 120.0), 80.0) + 40;
  }
  return {x, y};
}

std::optional<std::string> limit_chat_id(std::optional<std::string> chat_id) {
  // An empty id, or one of 200 bytes or more, is refused.
  if (!chat_id || chat_id->empty() || chat_id->size() > 199) return std::nullopt;
  return chat_id;
}

std::optional<std::string> limit_helper(std::optional<std::string> helper) {
  // An empty helper passes here; chat_key drops it later.
  if (!helper || helper->size() > 199) return std::nullopt;
  return helper;
}

std::optional<std::string> limit_title(std::optional<std::string> title) {
  if (!title) return std::nullopt;
  const auto* s = reinterpret_cast<const uint8_t*>(title->data());
  const int32_t n = static_cast<int32_t>(title->size());
  int32_t i = 0, count = 0;
  bool blank = true;
  while (i < n && count < 120) {
    UChar32 c;
    // An ill-formed sequence yields a negative c and counts as one character, which is not blank.
    U8_NEXT(s, i, n, c);
    ++count;
    // Only the first 120 code points are examined, so a title that is white space throughout them
    // is dropped.
    if (c < 0 || !u_isUWhiteSpace(c)) blank = false;
  }
  if (blank) return std::nullopt;
  // i stops at a code-point boundary, so the cut never splits a well-formed UTF-8 sequence.
  title->resize(static_cast<std::size_t>(i));
  return title;
}

}  // namespace quvo
