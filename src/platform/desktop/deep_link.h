#pragma once
// Deep links: a launch whose single argument is a link of a configured scheme. The links of the
// first launch are kept as the current links; those of a later launch are announced to the listener
// ("deep-link://new-url").
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quvo::platform {

// Sets the schemes and takes the link of the launch arguments, if any, as the current one.
void configure_deep_links(std::vector<std::string> schemes, const std::vector<std::string>& launch_args);

// The link, normalised, in an argument list of exactly two elements (program and link) that
// parses as a URL of a configured scheme.
std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args);

// The links the program was started with.
std::vector<std::string> current_deep_links();

// Called on the main thread with the new links of each later launch.
void listen_deep_links(std::function<void(const std::vector<std::string>&)> listener);

// Takes a later launch's arguments: a lone link becomes current and goes to the listener.
void deliver_deep_link_args(const std::vector<std::string>& args);

// How the desktop is to start the program for a link.
struct SchemeRegistration {
  std::string desktop_id;  // the installed package's desktop entry, e.g. "example.desktop"
  std::string handler_id;  // the user's own hidden entry when there is none, e.g. "example-links.desktop"
  std::string display_name;
  std::string icon;               // an icon name; may be empty
  std::filesystem::path program;  // absolute
};

// Makes the desktop hand links of the configured schemes to the program, through GIO: the package's
// installed entry serves as it is when it lists the schemes; otherwise the user's own hidden entry
// ($XDG_DATA_HOME/applications/<handler_id>) is written, or rewritten when it names another program.
// A hidden entry that earlier versions wrote under the package's name is removed, since it hid the
// package's entry from the application list. The entry becomes the default handler of each scheme
// that has none. Blocks on disk: not on the main thread.
std::expected<void, std::string> register_schemes_with_desktop(const SchemeRegistration& registration);

}  // namespace quvo::platform
