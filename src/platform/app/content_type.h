#pragma once
#include <string>
#include <string_view>

namespace quvo::platform {

// The content type of a served file: by its signature, then by the path's extension.
// ".svg" paths skip the signature test.
std::string content_type_for(std::string_view content, std::string_view path);

}  // namespace quvo::platform
