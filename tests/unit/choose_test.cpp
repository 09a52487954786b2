// server_choose: the file first, then the node stop, then the restart; and its errors in order.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backend/server.h"
#include "support/temp_dir.h"
#include "unit/env_support.h"

namespace fs = std::filesystem;
using quvo::ServerChoice;

namespace {

// The app id is also the folder name under the data home, so the chosen server is kept at
// data/dev.morlu.desktop/server.json inside the temporary root.
constexpr const char* kId = "dev.morlu.desktop";
// kChat is the usable choice, and its file text is what file_state() compares against to answer
// "chat".
const ServerChoice kChat{"https://chat.example.org", "https://chat.example.org/api", "https://chat.example.org/edge",
                         "https://chat.example.org/"};
// kRefused differs from kChat only by the trailing slash on the origin, and the error cases show
// that difference alone gets "This server address is not allowed."
const ServerChoice kRefused{"https://chat.example.org/", "https://chat.example.org/api",
                            "https://chat.example.org/edge", "https://chat.example.org/"};

// Each test builds its own fixture, so every case starts with an empty temporary root, the backend
// variables cleared and no recorded steps.
struct Fixture {
  quvo::test::TempDir root{"choose-test-"};
  ScopedEnv env;
  std::vector<std::string> steps;
  Fixture() {
    env.clear_backend();
    env.set("XDG_DATA_HOME", (root / "data").string());
  }
  fs::path file() const { return root / "data" / kId / "server.json"; }
  // Reports the file as "absent", as "chat" when its bytes equal the text written for kChat, or as
  // "other" for anything else.
  std::string file_state() const {
    if (!fs::exists(file())) return "absent";
    std::ifstream in(file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str() == quvo::server_choice_file_text(kChat) ? "chat" : "other";
  }
  // The first callback is the node stop and logs the file's state at that moment, which is how the
  // tests prove the file was written or removed before the stop; the second callback logs the
  // restart.
  std::expected<void, std::string> choose(const std::optional<ServerChoice>& server) {
    return quvo::server_choose_steps(
        kId, server, [&] { steps.push_back("stop with file " + file_state()); }, [&] { steps.push_back("restart"); });
  }
};

}  // namespace

TEST(ServerChoose, WritesThenStopsThenRestarts) {
  Fixture f;
  ASSERT_TRUE(f.choose(kChat));
  EXPECT_EQ(f.steps, (std::vector<std::string>{"stop with file chat", "restart"}));

  f.steps.clear();
  ASSERT_TRUE(f.choose(std::nullopt));
  EXPECT_EQ(f.steps, (std::vector<std::string>{"stop with file absent", "restart"}));

  f.steps.clear();
  // No file exists after the previous call, yet the call still succeeds and still runs both the
  // stop and the restart.
  ASSERT_TRUE(f.choose(std::nullopt)) << "going back to the default without a file succeeds";
  EXPECT_EQ(f.steps.size(), 2u);
}

TEST(ServerChoose, ErrorsInOrderChangeNothing) {
  struct Case {
    const char* what;
    std::optional<std::string> morlu_env;
    std::optional<ServerChoice> server;
    // None unsets XDG_DATA_HOME and makes HOME relative so no data folder can be found; Blocked
    // puts a plain file where the data folder must be made.
    enum { Usable, None, Blocked } data;
    std::string error;
  };
  // The rows follow the order of the checks: an environment pin wins even when empty, then a
  // refused address, then a missing data folder, then a folder that cannot be made.
  const Case cases[] = {
      {"environment pins it, even empty", "", kRefused, Case::None,
       "The server is set by this computer's environment."},
      {"environment pins it, null", "staging", std::nullopt, Case::Usable,
       "The server is set by this computer's environment."},
      {"refused address before the data folder", std::nullopt, kRefused, Case::None,
       "This server address is not allowed."},
      {"no data folder", std::nullopt, kChat, Case::None, "No app data folder."},
      {"no data folder for null", std::nullopt, std::nullopt, Case::None, "No app data folder."},
      {"folder cannot be made", std::nullopt, kChat, Case::Blocked, "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.env.set("MORLU_ENV", c.morlu_env);
    if (c.data == Case::None) {
      f.env.set("XDG_DATA_HOME", std::nullopt);
      f.env.set("HOME", "relative");
    }
    if (c.data == Case::Blocked) std::ofstream(f.root / "data") << "a file where the folder should be";
    auto got = f.choose(c.server);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    // Every error comes before the stop callback, so a failed choice leaves the node running.
    EXPECT_TRUE(f.steps.empty()) << "the node keeps running";
    if (c.data == Case::Usable) {
      EXPECT_EQ(f.file_state(), "absent");
    }
  }
}

TEST(ServerChoose, AFailedRemovalIsReportedAndStopsNothing) {
  Fixture f;
  // A non-empty directory in the file's place makes the removal fail, which leaves the folder
  // there and skips both callbacks.
  fs::create_directories(f.file() / "inside");  // a folder in the file's place cannot be removed
  auto got = f.choose(std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Directory not empty (os error 39)");
  EXPECT_TRUE(fs::exists(f.file() / "inside"));
  EXPECT_TRUE(f.steps.empty());
}
