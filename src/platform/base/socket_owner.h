#pragma once
// Who owns the other end of a local TCP connection. A loopback port can be bound by any account of
// the computer, so a program that hands a secret to a loopback listener, or serves only its own
// user there, asks the kernel's socket diagnostics for the owner of the peer socket. Self-contained
// (libc and kernel headers only), so a program outside the framework may compile it in as well.
#include <sys/types.h>

#include <expected>

namespace quvo::platform {

// The user id that owns the socket at the other end of the connected TCP socket `fd`, when that
// socket lives on this computer. Fails with the error number: ENOENT when the kernel knows no such
// socket (the peer is gone or remote), EPROTONOSUPPORT or similar when the kernel offers no socket
// diagnostics for TCP.
std::expected<uid_t, int> tcp_peer_owner(int fd);

}  // namespace quvo::platform
