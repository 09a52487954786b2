/*
 * Provides the atomic-write entry points; write_pretty_json serialises the value with a two-space
 * indent and returns whatever write_file_atomic returns for that text.
 */
#include "atomic_write.h"

// Placeholder until the atomic-write module lands.
namespace quvo {
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path&, std::string_view) {
  return std::unexpected(std::make_error_code(std::errc::function_not_supported));
}
std::expected<void, std::error_code> write_pretty_json(const std::filesystem::path& target, const Json& value) {
  return write_file_atomic(target, value.dump(2));
}
}  // namespace quvo
