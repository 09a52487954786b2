#pragma once
// What the build generates from config/ and the web-client folder.
#include <span>
#include <string_view>

#include "platform/app/embedded_files.h"

namespace quvo::generated {

std::string_view app_config_json();
// The permission grant table resolved from the capabilities: {"allowed", "denied", "scopes", "app_manifest"}.
std::string_view acl_table_json();
extern const unsigned char kWindowIconRgba[];  // 32 x 32 RGBA
// The tray image: a 64 x 64 RGBA PNG from icons/tray.png.
std::span<const unsigned char> tray_png();
platform::AssetTable web_client_assets();

}  // namespace quvo::generated
