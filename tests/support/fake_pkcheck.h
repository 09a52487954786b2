#pragma once
// PATH pointed at one folder that holds a pkcheck shell script, for the life of the object; every run of
// the script appends its arguments, one line per run, to a file the test reads back.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quvo::test {

class ScopedPath {
 public:
  explicit ScopedPath(std::optional<std::string> value) {
    if (const char* old = ::getenv("PATH")) old_ = old;
    if (value) ::setenv("PATH", value->c_str(), 1);
    else ::unsetenv("PATH");
  }
  ~ScopedPath() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> old_;
};

// A shell script `name` in `dir` that appends its arguments to dir/calls and then runs `last_line`,
// e.g. "exit 0" or "kill -9 $$".
inline void write_pkcheck_script(const TempDir& dir, const std::string& name, const std::string& last_line) {
  dir.write(name, "#!/bin/sh\necho \"$*\" >> '" + (dir / "calls").string() + "'\n" + last_line + "\n");
  std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
}

class FakePkcheck {
 public:
  explicit FakePkcheck(const std::string& last_line) : path_(dir_.path().string()) {
    write_pkcheck_script(dir_, "pkcheck", last_line);
  }
  // Each run's arguments joined by spaces.
  std::vector<std::string> calls() const {
    std::istringstream in(file_text(dir_ / "calls"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  TempDir dir_;
  ScopedPath path_;
};

}  // namespace quvo::test
