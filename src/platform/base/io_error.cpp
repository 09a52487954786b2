/*
 * Turns error numbers into text in two ways. io_error_kind_text maps each listed errno to a fixed
 * category phrase, and os_error_text gives the system's own description followed by the number.
 */
#include "platform/base/io_error.h"

#include <cerrno>
#include <cstring>

namespace quvo::platform {

std::string io_error_kind_text(int e) {
  switch (e) {
    case ENOENT: return "entity not found";
    // EPERM and EACCES share one phrase, as do ENOSYS and EOPNOTSUPP below, so the text alone
    // cannot tell them apart.
    case EPERM:
    case EACCES: return "permission denied";
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset";
    case EHOSTUNREACH: return "host unreachable";
    case ENETUNREACH: return "network unreachable";
    case ECONNABORTED: return "connection aborted";
    case ENOTCONN: return "not connected";
    case EADDRINUSE: return "address in use";
    case EADDRNOTAVAIL: return "address not available";
    case ENETDOWN: return "network down";
    case EPIPE: return "broken pipe";
    case EEXIST: return "entity already exists";
    case EAGAIN: return "operation would block";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOTEMPTY: return "directory not empty";
    case EROFS: return "read-only filesystem or storage medium";
    case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ESTALE: return "stale network file handle";
    case EINVAL: return "invalid input parameter";
    case ETIMEDOUT: return "timed out";
    case ENOSPC: return "no storage space";
    case ESPIPE: return "seek on unseekable file";
    case EDQUOT: return "quota exceeded";
    case EFBIG: return "file too large";
    case EBUSY: return "resource busy";
    case ETXTBSY: return "executable file busy";
    case EDEADLK: return "deadlock";
    case EXDEV: return "cross-device link or rename";
    case EMLINK: return "too many links";
    // A name that is too long is reported only as an invalid filename, with no mention of its
    // length.
    case ENAMETOOLONG: return "invalid filename";
    case E2BIG: return "argument list too long";
    case EINTR: return "operation interrupted";
    case ENOSYS:
    case EOPNOTSUPP: return "unsupported";
    case ENOMEM: return "out of memory";
    case EINPROGRESS: return "in progress";
    // Any number not listed, zero included, gives this catch-all phrase.
    default: return "uncategorized error";
  }
}

std::string os_error_text(int error_number) {
  // strerrordesc_np returns null for a number it does not know rather than a formatted message,
  // hence the fallback; e.g. 2 gives "No such file or directory (os error 2)".
  const char* desc = strerrordesc_np(error_number);
  return std::string(desc ? desc : "Unknown error") + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace quvo::platform
