// The computer's name from the `hostname` program: in a process of its own, because the program runs
// once per process and its output serves every later call.
#include <gtest/gtest.h>

#include "context/context.h"
#include "program/app_info.h"
#include "support/fake_pkcheck.h"
#include "support/temp_dir.h"
#include "unit/env_support.h"

TEST(DeviceName, TheHostnameProgramRunsOncePerProcess) {
  ScopedEnv env;
  env.set("COMPUTERNAME", std::nullopt);
  env.set("HOSTNAME", " ");
  quvo::test::TempDir dir("hostname-");
  quvo::test::write_pkcheck_script(dir, "hostname", "echo ' desk-7 '");
  quvo::test::ScopedPath path(dir.path().string());
  // Started early, as the program does at start-up, while the first callers already ask.
  quvo::prepare_device_name();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(quvo::device_name(), "desk-7");
  EXPECT_EQ(quvo::test::file_text(dir / "calls"), "\n");
  // What the environment names still wins, call by call.
  env.set("HOSTNAME", "laptop");
  EXPECT_EQ(quvo::device_name(), "laptop");
}
