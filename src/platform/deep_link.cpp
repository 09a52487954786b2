/*
 * Keeps the configured schemes, the current links and a single listener behind one mutex. Links
 * are recognised only after configure_deep_links has stored the schemes, because
 * deep_link_from_args matches against them.
 */
#include "platform/deep_link.h"

#include <algorithm>
#include <mutex>

#include "platform/url.h"

namespace quvo::platform {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_schemes;
std::vector<std::string> g_current;
std::function<void(const std::vector<std::string>&)> g_listener;

}  // namespace

void configure_deep_links(std::vector<std::string> schemes, const std::vector<std::string>& launch_args) {
  {
    std::lock_guard lock(g_mutex);
    g_schemes = std::move(schemes);
  }
  // The lock is released before this call because deep_link_from_args takes the same non-recursive
  // mutex.
  auto link = deep_link_from_args(launch_args);
  std::lock_guard lock(g_mutex);
  // A launch without a link clears the current links.
  g_current = link ? std::vector<std::string>{*link} : std::vector<std::string>{};
}

std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args) {
  if (args.size() != 2) return std::nullopt;
  auto url = Url::parse(args[1]);
  if (!url) return std::nullopt;
  std::lock_guard lock(g_mutex);
  if (std::find(g_schemes.begin(), g_schemes.end(), url->scheme()) == g_schemes.end()) return std::nullopt;
  return url->href();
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
  // The listener is copied under the lock and called after the lock is released, so it may call
  // current_deep_links or listen_deep_links without deadlocking.
  if (listener) listener({*link});
}

}  // namespace quvo::platform
