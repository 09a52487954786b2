#pragma once
// Which hosts a plain (unencrypted) address may name: this computer and the local network. The
// host's server choice and the node's link to the service apply the same rules, so this file stands
// on the URL parser alone and the node program compiles it in as well.
#include "platform/net/url.h"

namespace quvo {

bool url_is_loopback(const platform::Url& url);  // localhost, *.localhost, 127.0.0.0/8, ::1
bool is_private_addr(const platform::Url& url);  // 10/8, 172.16/12, 192.168/16, fe80::/10, fc00::/7

}  // namespace quvo
