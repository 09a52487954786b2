#pragma once
// Deep links: a launch whose single argument is a link of a configured scheme. The links of the
// first launch are kept as the current links; those of a later launch are announced to the listener
// ("deep-link://new-url").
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

}  // namespace quvo::platform
