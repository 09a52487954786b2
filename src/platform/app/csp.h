#pragma once
// Reading a content security policy where the host itself must follow it (which frames a window may
// load). Only what the program's policies use: host sources ("https://js.example.com",
// "https://*.example.com", with or without a port) and scheme sources ("https:").
#include <string_view>

namespace quvo::platform {

// True when a source of `directive` in `policy` matches `url`: the same scheme; the host itself, or
// for "*." every subdomain but not the domain; the port named, else the scheme's default port.
bool csp_allows(std::string_view policy, std::string_view directive, std::string_view url);

}  // namespace quvo::platform
