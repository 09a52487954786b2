#pragma once
// The process's one logger: level Info, to a size-limited file with rotation and to standard output.
// A line is "[date][time][target][LEVEL] message"; the target is the record's module path.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace quvo::platform {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

struct LogSettings {
  std::filesystem::path dir;
  std::string base_name;  // the file is <dir>/<base_name>.log
  std::uint64_t max_bytes = 2'000'000;
  unsigned keep = 3;  // rotated files kept beside the current one
  LogLevel level = LogLevel::Info;
  bool to_stdout = true;
};

// Opens the log file (rotating it at once when it is already at or over the limit). Until this is
// called, records go to standard output only; when the file cannot be opened they still do, and the
// reason is the error.
std::expected<void, std::string> init_logger(const LogSettings& settings);

// The target of the framework's own records: the name the application gives them when it is built,
// followed by "::" and `module` when there is one. Until then the name is "platform".
std::string platform_log_target(std::string_view module = {});
void set_platform_log_target(std::string target);

bool log_enabled(LogLevel level);
void log(LogLevel level, std::string_view target, std::string_view message);
inline void log_error(std::string_view target, std::string_view message) { log(LogLevel::Error, target, message); }
inline void log_warn(std::string_view target, std::string_view message) { log(LogLevel::Warn, target, message); }
inline void log_info(std::string_view target, std::string_view message) { log(LogLevel::Info, target, message); }

// The file target: appends whole lines and moves the file aside before a line would take a
// non-empty file past the limit, keeping at most `keep` rotated files (oldest deleted first). It
// writes only a regular file in a folder that is not a symbolic link, and never waits on a FIFO.
class RotatingFile {
 public:
  RotatingFile(std::filesystem::path dir, std::string base_name, std::uint64_t max_bytes, unsigned keep);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  void write(std::string_view line);
  std::filesystem::path path() const;
  // The reason the file is not open (the folder or the file could not be made), or empty.
  const std::string& open_error() const { return open_error_; }

 private:
  void open();
  void rotate();
  void prune(int dir);

  std::filesystem::path dir_;
  std::string base_;
  std::uint64_t max_bytes_;
  unsigned keep_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  unsigned sequence_ = 0;
  int open_errno_ = 0;
  std::string open_error_;
};

}  // namespace quvo::platform
