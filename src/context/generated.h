#pragma once
// What the build generates from config/ and the web-client folder.
#include <string_view>

#include "platform/embedded_files.h"

namespace quvo::generated {

std::string_view app_config_json();
std::string_view capabilities_json();
// The permission grant table resolved from the capabilities: {"allowed", "denied", "scopes", "app_manifest"}.
std::string_view acl_table_json();
extern const unsigned char kWindowIconRgba[];  // 32 x 32 RGBA
platform::AssetTable web_client_assets();

}  // namespace quvo::generated
