#include "context/context.h"

#include <regex>
#include <stdexcept>

#include "context/generated.h"

namespace quvo {

std::string SemVer::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

namespace {

SemVer parse_semver(const std::string& text) {
  static const std::regex pattern(R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) throw std::runtime_error("the version is not a semantic version");
  return {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3])};
}

}  // namespace

Context generate_context(platform::WebClientAssets assets) {
  Context c;
  c.config = Json::parse(generated::app_config_json());
  c.product_name = c.config.at("productName").get<std::string>();
  c.main_binary_name = c.config.at("mainBinaryName").get<std::string>();
  c.identifier = c.config.at("identifier").get<std::string>();
  c.csp = c.config.at("app").at("security").at("csp").get<std::string>();
  const std::string dev_url = c.config.at("build").at("devUrl").get<std::string>();
  if (!dev_url.starts_with("http://") && !dev_url.starts_with("https://"))
    throw std::runtime_error("the development server URL does not parse");
  c.plugins = c.config.at("plugins");
  for (const auto& scheme : c.plugins.at("deep-link").at("desktop").at("schemes"))
    c.deep_link_schemes.push_back(scheme.get<std::string>());
  c.assets = std::move(assets);
  c.window_icon_rgba.assign(generated::kWindowIconRgba, generated::kWindowIconRgba + 32 * 32 * 4);
  c.version = parse_semver(c.config.at("version").get<std::string>());
  return c;
}

}  // namespace quvo
