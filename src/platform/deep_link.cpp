#include "platform/deep_link.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace quvo::platform {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_schemes;
std::vector<std::string> g_current;
std::function<void(const std::vector<std::string>&)> g_listener;

// The scheme of an absolute URL, lower-cased: a letter, then letters, digits, "+", "-" or ".", then ":".
std::optional<std::string> scheme_of(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return scheme;
}

}  // namespace

void configure_deep_links(std::vector<std::string> schemes, const std::vector<std::string>& launch_args) {
  {
    std::lock_guard lock(g_mutex);
    g_schemes = std::move(schemes);
  }
  auto link = deep_link_from_args(launch_args);
  std::lock_guard lock(g_mutex);
  g_current = link ? std::vector<std::string>{*link} : std::vector<std::string>{};
}

std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args) {
  if (args.size() != 2) return std::nullopt;
  auto scheme = scheme_of(args[1]);
  std::lock_guard lock(g_mutex);
  if (!scheme || std::find(g_schemes.begin(), g_schemes.end(), *scheme) == g_schemes.end()) return std::nullopt;
  return args[1];
}

std::vector<std::string> current_deep_links() {
  std::lock_guard lock(g_mutex);
  return g_current;
}

void listen_deep_links(std::function<void(const std::vector<std::string>&)> listener) {
  std::lock_guard lock(g_mutex);
  g_listener = std::move(listener);
}

void deliver_deep_link_args(const std::vector<std::string>& args) {
  auto link = deep_link_from_args(args);
  if (!link) return;
  std::function<void(const std::vector<std::string>&)> listener;
  {
    std::lock_guard lock(g_mutex);
    g_current = {*link};
    listener = g_listener;
  }
  if (listener) listener({*link});
}

}  // namespace quvo::platform
