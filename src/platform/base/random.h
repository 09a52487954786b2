#pragma once
// Random tokens from the kernel's generator. Self-contained (libc only), so a program outside the
// framework may compile it in as well.
#include <cstddef>
#include <string>

namespace quvo::platform {

// `bytes` random bytes from the kernel's generator, written as lower-case hexadecimal (twice as
// many characters). Ends the process when the generator cannot be read: a guessable token is worse.
std::string random_hex(std::size_t bytes);

}  // namespace quvo::platform
