#pragma once
#include <string>

namespace quvo::platform {

// The short lower-case description of a failed file or process operation, by error number.
// Never the system's message or the path, so nothing private reaches the web client.
std::string io_error_kind_text(int error_number);

// The system's description of an error number: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// Descriptions of failures that carry no error number.
inline constexpr const char* kInvalidDataText = "invalid data";
inline constexpr const char* kUnexpectedEofText = "unexpected end of file";
inline constexpr const char* kWriteZeroText = "write zero";
inline constexpr const char* kOtherErrorText = "other error";

}  // namespace quvo::platform
