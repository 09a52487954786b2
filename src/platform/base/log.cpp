/*
 * Handles the process's logging. One HostSink is shared by every named logger; it formats each
 * record as stamped text and hands it to a RotatingFile and to standard output. RotatingFile
 * appends to <base>.log. When the next line would pass the size limit, it renames the file aside
 * with a time stamp and deletes the oldest renamed files beyond the number to keep. init_logger
 * installs the file and the level, and log filters by that shared level before it looks up or
 * creates the logger for a target.
 */
#include "platform/base/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

#include "platform/base/io_error.h"
#include "platform/base/regular_file.h"

namespace quvo::platform {
namespace fs = std::filesystem;

RotatingFile::RotatingFile(fs::path dir, std::string base_name, std::uint64_t max_bytes, unsigned keep)
    : dir_(std::move(dir)), base_(std::move(base_name)), max_bytes_(max_bytes), keep_(keep) {
  // A failure to create the folder is kept in ec and is preferred over open's error in the message
  // below.
  std::error_code ec;
  fs::create_directories(dir_, ec);
  open();
  if (fd_ < 0) open_error_ = ec ? ec.message() : os_error_text(open_errno_);
  // A file left at or over the limit by an earlier run is rotated at once.
  if (fd_ >= 0 && size_ >= max_bytes_) rotate();
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path RotatingFile::path() const { return dir_ / (base_ + ".log"); }

// The folder and the file are opened without following a link and without waiting on a FIFO: another
// process of the user may have put one in their place, and the log is written only into a regular
// file in a real folder.
void RotatingFile::open() {
  const auto opened = open_regular_for_write_in(dir_, base_ + ".log", WriteMode::Append, 0644);
  fd_ = opened.value_or(-1);
  open_errno_ = opened ? 0 : opened.error();
  struct stat st {};
  size_ = (fd_ >= 0 && ::fstat(fd_, &st) == 0) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void RotatingFile::rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // The rotated name carries the time of rotation; the sequence keeps names unique and ordered
  // within one second.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char stamp[64];
  // Zero-padded fields make the names sort by time as plain text, which prune relies on; the
  // sequence wraps at 10000.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d-%02d-%02d.%06ld.%04u", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ts.tv_nsec / 1000, sequence_++ % 10000);
  if (const auto dir = open_folder_no_follow(dir_)) {
    const std::string current = base_ + ".log", rotated = base_ + "_" + stamp + ".log";
    (void)::renameat(*dir, current.c_str(), *dir, rotated.c_str());
    prune(*dir);
    ::close(*dir);
  }
  open();
}

void RotatingFile::prune(int dir) {
  // fdopendir takes ownership of its descriptor and closedir closes it, so a duplicate keeps dir
  // open for the unlinks.
  const int listing = ::dup(dir);
  DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!entries) {
    if (listing >= 0) ::close(listing);
    return;
  }
  std::vector<std::string> rotated;
  const std::string prefix = base_ + "_";
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    // The current file, <base>.log, lacks the underscore after the base and so is never collected
    // or pruned.
    if (name.starts_with(prefix) && name.ends_with(".log")) rotated.push_back(name);
  }
  ::closedir(entries);
  std::sort(rotated.begin(), rotated.end());
  // Deletes the oldest names until keep_ remain; e.g. 7 rotated files with keep_ 5 delete the
  // first 2, and keep_ 0 deletes them all.
  for (size_t i = 0; i + keep_ < rotated.size(); ++i) (void)::unlinkat(dir, rotated[i].c_str(), 0);
}

void RotatingFile::write(std::string_view line) {
  // A file that failed to open earlier is tried again on each write.
  if (fd_ < 0) open();
  if (fd_ < 0) return;
  // An empty file is never rotated, so a line longer than the limit is still written whole into a
  // fresh file.
  if (size_ > 0 && size_ + line.size() > max_bytes_) rotate();
  if (fd_ < 0) return;
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    // A failed or zero-length write drops the rest of the line; size_ counts only the bytes
    // written.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  size_ += done;
}

namespace {

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::info: return "INFO";
    case spdlog::level::debug: return "DEBUG";
    default: return "TRACE";
  }
}

// Formats each record itself and writes it to the file, then to standard output.
class HostSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes the sink's own mutex, the one base_sink holds while calling sink_it_, so the file is
  // never swapped in the middle of a write.
  void set_file(std::unique_ptr<RotatingFile> file, bool to_stdout) {
    std::lock_guard lock(mutex_);
    file_ = std::move(file);
    to_stdout_ = to_stdout;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto seconds = std::chrono::system_clock::to_time_t(msg.time);
    tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &local);
    std::string line = stamp;
    line += "[";
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += "][";
    line += level_name(msg.level);
    line += "] ";
    line.append(msg.payload.data(), msg.payload.size());
    line += "\n";
    if (file_) file_->write(line);
    if (to_stdout_) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  }
  // Nothing is buffered here: each line goes straight to the descriptor, and stdout is flushed
  // after each line.
  void flush_() override {}

 private:
  std::unique_ptr<RotatingFile> file_;
  bool to_stdout_ = true;
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<HostSink> sink = std::make_shared<HostSink>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::atomic<int> level{static_cast<int>(LogLevel::Info)};
  std::string platform_target = "platform";
};

Registry& registry() {
  static auto* r = new Registry();  // lives until _exit; never destroyed under a detached thread
  return *r;
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

spdlog::logger& logger_for(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    // Every logger passes all levels; filtering happens once, in log, against the registry's
    // shared level.
    logger->set_level(spdlog::level::trace);
    it = r.loggers.emplace(std::string(target), std::move(logger)).first;
  }
  return *it->second;
}

}  // namespace

std::expected<void, std::string> init_logger(const LogSettings& settings) {
  auto& r = registry();
  // The level is stored before the file is opened, so it takes effect even when opening fails.
  r.level = static_cast<int>(settings.level);
  auto file = std::make_unique<RotatingFile>(settings.dir, settings.base_name, settings.max_bytes, settings.keep);
  std::string error = file->open_error();
  // The sink takes the file even when it failed to open, because write tries opening again.
  r.sink->set_file(std::move(file), settings.to_stdout);
  if (!error.empty()) return std::unexpected(std::move(error));
  return {};
}

std::string platform_log_target(std::string_view module) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (module.empty()) return r.platform_target;
  return r.platform_target + "::" + std::string(module);
}

void set_platform_log_target(std::string target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.platform_target = std::move(target);
}

// A level passes when its integer value is no greater than the stored setting.
bool log_enabled(LogLevel level) { return static_cast<int>(level) <= registry().level.load(); }

void log(LogLevel level, std::string_view target, std::string_view message) {
  if (!log_enabled(level)) return;
  // The message goes through a "{}" format, so any braces in it are written literally.
  logger_for(target).log(to_spdlog(level), "{}", message);
}

}  // namespace quvo::platform
