// Start-up: the "--minimized" flag, the context, the set-once version, log rotation, and the
// failure text of a blocking job, planted files and the blocking pool's thread cap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "context/context.h"
#include "context/generated.h"
#include "platform/base/log.h"
#include "platform/base/private_folder.h"
#include "platform/base/runtime.h"
#include "program/startup.h"
#include "program/utility_commands.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace quvo;

TEST(Startup, MinimizedFlagNeedsTheExactArgument) {
  struct Case {
    std::vector<std::string> args;
    bool minimized;
  } cases[] = {
      {{"quvo-ai", "--minimized"}, true},
      {{"quvo-ai", "morlu://x", "--minimized"}, true},
      {{"quvo-ai", "--minimized", "--other"}, true},
      {{"quvo-ai"}, false},
      {{"quvo-ai", "--minimized=1"}, false},
      {{"quvo-ai", "--Minimized"}, false},
      {{"quvo-ai", "--minimize"}, false},
      {{"quvo-ai", " --minimized"}, false},
  };
  // The arguments are printed so a failing case shows which list it was.
  for (const auto& c : cases) EXPECT_EQ(is_minimized_launch(c.args), c.minimized) << testing::PrintToString(c.args);
}

TEST(Startup, ContextCarriesTheBuiltInConfiguration) {
  Context c = generate_context(platform::WebClientAssets(generated::web_client_assets())).value();
  EXPECT_EQ(c.product_name, "Quvo AI");
  EXPECT_EQ(c.identifier, "dev.morlu.desktop");
  EXPECT_EQ(c.version.text(), "26.1203.1006");
  EXPECT_EQ(c.deep_link_schemes, (std::vector<std::string>{"morlu", "quvo"}));
  EXPECT_EQ(c.plugins.size(), 2u);
  EXPECT_EQ(c.plugins["updater"]["endpoints"], Json::array());
  EXPECT_EQ(c.plugins["updater"]["pubkey"], "");
  EXPECT_EQ(c.plugins["updater"]["requireSignedVersion"], true);
  // 4096 bytes is a 32 by 32 icon with four bytes per pixel.
  EXPECT_EQ(c.window_icon_rgba.size(), 4096u);
  // Byte 3 is the fourth byte of the first pixel, the corner pixel.
  EXPECT_EQ(c.window_icon_rgba[3], 0);                      // a transparent corner
  // (16 * 32 + 16) * 4 = 2112, the first byte of the pixel in row 16, column 16, the centre of the
  // icon.
  EXPECT_EQ(c.window_icon_rgba[(16 * 32 + 16) * 4], 0xEF);  // the red star in the middle
  EXPECT_TRUE(c.config["app"]["windows"].empty());
}

// The version is process-wide, so this test relies on nothing earlier in the same process having
// set it; a second set returns false and keeps the first value.
TEST(Startup, VersionIsSetOnce) {
  EXPECT_FALSE(app_version());
  EXPECT_TRUE(set_app_version("26.1203.1006"));
  EXPECT_FALSE(set_app_version("1.2.3"));
  EXPECT_EQ(app_version(), "26.1203.1006");
}

// The node starts signed out only when the marker is a regular file of its own: a folder, a FIFO or a
// link that another process put in its place (even one to a regular file) does not sign the user out.
TEST(Startup, TheSignedOutMarkerCountsOnlyAsARegularFile) {
  // Each case plants its own kind of entry at the marker path before is_signed_out looks at it.
  struct Case {
    const char* name;
    void (*make)(const fs::path& marker);
    bool signed_out;
  } cases[] = {
      {"absent", [](const fs::path&) {}, false},
      {"as session_state writes it", [](const fs::path& m) { std::ofstream(m) << "1\n"; }, true},
      {"empty", [](const fs::path& m) { std::ofstream{m}; }, true},
      {"a folder", [](const fs::path& m) { fs::create_directories(m); }, false},
      {"a FIFO", [](const fs::path& m) { ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0); }, false},
      {"a link to a regular file",
       [](const fs::path& m) {
         // The target is a regular file written beside the marker, and the relative link resolves
         // to it, so only the link itself can make the marker not count.
         std::ofstream(m.parent_path() / "elsewhere") << "1\n";
         fs::create_symlink("elsewhere", m);
       },
       false},
      {"a dangling link", [](const fs::path& m) { fs::create_symlink("nowhere", m); }, false},
  };
  for (const auto& c : cases) {
    // A fresh data folder for each case keeps one case's planted entry out of the next.
    const quvo::test::TempDir data("quvo-data-");
    c.make(signed_out_marker(data.path()));
    EXPECT_EQ(is_signed_out(data.path()), c.signed_out) << c.name;
  }
}

namespace {

// A temporary log folder; rotated() lists every entry other than quvo.log, which are the files
// moved aside.
struct LogDir {
  quvo::test::TempDir folder{"quvo-log-"};
  fs::path dir = folder.path();
  std::set<std::string> rotated() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != "quvo.log") out.insert(e.path().filename().string());
    return out;
  }
  // Throws when quvo.log does not exist.
  std::uintmax_t size() const { return fs::file_size(dir / "quvo.log"); }
};

}  // namespace

TEST(Log, RotatesBeforeALineWouldPassTheLimit) {
  LogDir d;
  // A limit of 100 bytes per file and three older files kept.
  platform::RotatingFile file(d.dir, "quvo", 100, 3);
  // 61 bytes.
  file.write(std::string(60, 'a') + "\n");
  // 61 + 39 = 100, equal to the limit, so no rotation yet.
  file.write(std::string(38, 'b') + "\n");  // exactly 100 bytes: still one file
  EXPECT_EQ(d.size(), 100u);
  EXPECT_TRUE(d.rotated().empty());
  // 100 + 2 = 102 would pass 100, so the full 100-byte file is moved aside and the new one holds 2
  // bytes.
  file.write("c\n");  // would pass the limit: the full file is moved aside first
  EXPECT_EQ(d.size(), 2u);
  ASSERT_EQ(d.rotated().size(), 1u);
  EXPECT_EQ(fs::file_size(d.dir / *d.rotated().begin()), 100u);
  // A line longer than the limit still goes to a fresh (empty) file whole.
  platform::RotatingFile big(d.dir / "big", "quvo", 10, 3);
  // The folder big did not exist before; the 50-byte write is neither split nor refused, even
  // though the limit is 10.
  big.write(std::string(50, 'x'));
  EXPECT_EQ(fs::file_size(d.dir / "big" / "quvo.log"), 50u);
}

TEST(Log, KeepsThreeOlderFilesAndRotatesAFullFileAtStart) {
  LogDir d;
  {
    // The inner scope closes the stream, so the 100 bytes are on disk before the RotatingFile
    // opens the folder.
    std::ofstream(d.dir / "quvo.log") << std::string(100, 'x');  // exactly at the limit
  }
  platform::RotatingFile file(d.dir, "quvo", 100, 3);
  // A file already at the limit when opened is moved aside, while during writes only passing the
  // limit rotates.
  EXPECT_EQ(d.size(), 0u);
  EXPECT_EQ(d.rotated().size(), 1u);
  auto first = *d.rotated().begin();
  // After the opening rotation, the first round rotates once and each later round twice (2 + 100
  // and 100 + 2 both pass 100), eight rotated files in all, of which only three may remain.
  for (int i = 0; i < 4; ++i) {
    file.write(std::string(99, 'y') + "\n");
    file.write("z\n");
  }
  auto left = d.rotated();
  EXPECT_EQ(left.size(), 3u);
  EXPECT_FALSE(left.count(first));  // the oldest went first
  // Rotated files are named quvo_ followed by something and .log.
  for (const auto& name : left) EXPECT_TRUE(name.starts_with("quvo_") && name.ends_with(".log")) << name;
}

TEST(Log, LinesCarryTargetAndLevel) {
  LogDir d;
  // to_stdout is false, so the file is the only place records go.
  platform::init_logger({.dir = d.dir, .base_name = "quvo", .to_stdout = false});
  platform::log_info("quvo_desktop_lib::supervisor", "helper state: Running");
  platform::log(platform::LogLevel::Debug, "quvo_desktop_lib", "dropped");
  std::ifstream in(d.dir / "quvo.log");
  std::string line;
  std::getline(in, line);
  // Only the leading bracket and the ending are checked, since what precedes the target in the
  // line is not fixed.
  EXPECT_TRUE(line.ends_with("][quvo_desktop_lib::supervisor][INFO] helper state: Running")) << line;
  EXPECT_EQ(line.front(), '[');
  // No second line: the Debug record is dropped at the logger's level.
  EXPECT_FALSE(std::getline(in, line));
}

TEST(Log, ALogFileThatCannotBeMadeIsReportedAndRecordsStillGoOut) {
  LogDir d;
  // A regular file where a folder is needed makes taken/logs impossible to create.
  std::ofstream(d.dir / "taken") << "a file where the folder would be";
  const auto opened = platform::init_logger({.dir = d.dir / "taken" / "logs", .base_name = "quvo", .to_stdout = false});
  ASSERT_FALSE(opened);
  // The error carries the system's error text.
  EXPECT_NE(opened.error().find("Not a directory"), std::string::npos) << opened.error();
  // Logging after a failed start must still work, on standard output only.
  platform::log_info("quvo_desktop_lib", "kept on standard output only");
  // The logger can be started again afterwards with a usable folder.
  EXPECT_TRUE(platform::init_logger({.dir = d.dir, .base_name = "quvo", .to_stdout = false}));
}

namespace {

// Runs `work` on a thread of its own and waits for it until a deadline. A thread held in open() by a
// FIFO is let go by opening the FIFO's other end, so a fault fails the test instead of hanging it.
bool finishes_in_time(const std::function<void()>& work, const std::vector<fs::path>& fifos) {
  // The promise is set only when work returns, so a thread still blocked inside open() shows as a
  // missed deadline.
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread worker([&] {
    work();
    done.set_value();
  });
  // Twenty seconds for the work.
  const bool in_time = finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!in_time) {
    for (const auto& fifo : fifos) {
      // A writer blocked in open() on a FIFO waits for a reader; opening the read end without
      // blocking lets it go on, so the join below can return.
      const int end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      finished.wait_for(std::chrono::seconds(5));
      if (end >= 0) ::close(end);
    }
  }
  // The worker uses this frame's locals by reference, so it must be joined before returning.
  worker.join();
  return in_time;
}

mode_t mode_of(const fs::path& p) {
  struct stat info {};
  // The 07777 mask keeps the permission bits together with setuid, setgid and sticky; 0 means stat
  // failed, and stat follows links, so on a link it gives the target's mode.
  return ::stat(p.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

}  // namespace

// Any process of the user can put a link, a FIFO or a second name of another file where the log or
// the signed-out marker belongs. Nothing is written through them, nothing waits on them, and the
// folder a link names keeps its mode.
TEST(PlantedFiles, AreNeitherFollowedNorWaitedOn) {
  const std::string notes = "the user's notes\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path& data, const fs::path& documents)> plant;
    // Opened before the work, so a write-open on the FIFO would not block and any byte written
    // would be left for the read below.
    bool reader;          // something holds the FIFO open for reading
    bool log_written;     // a line reaches data/logs/quvo.log
    bool marker_written;  // data/signed-out holds "1\n"
  } cases[] = {
      {"nothing planted", [](const fs::path&, const fs::path&) {}, false, true, true},
      {"FIFOs as the log and the marker",
       [](const fs::path& data, const fs::path&) {
         ::mkfifo((data / "logs/quvo.log").c_str(), 0600);
         ::mkfifo((data / "signed-out").c_str(), 0600);
       },
       false, false, false},
      {"FIFOs with a reader",
       [](const fs::path& data, const fs::path&) {
         ::mkfifo((data / "logs/quvo.log").c_str(), 0600);
         ::mkfifo((data / "signed-out").c_str(), 0600);
       },
       true, false, false},
      {"links to the user's notes",
       [](const fs::path& data, const fs::path& documents) {
         // Absolute links to the notes; writing through either one would change notes.txt.
         fs::create_symlink(documents / "notes.txt", data / "logs/quvo.log");
         fs::create_symlink(documents / "notes.txt", data / "signed-out");
       },
       false, false, false},
      {"second names of the user's notes",
       [](const fs::path& data, const fs::path& documents) {
         // Second names share the file's contents, so a write under either name would change the
         // notes too.
         fs::create_hard_link(documents / "notes.txt", data / "signed-out");
         fs::create_hard_link(documents / "notes.txt", data / "logs/quvo.log");
       },
       false, false, false},
      {"the log folder a link to Documents",
       [](const fs::path& data, const fs::path& documents) {
         // The real logs folder is replaced by a link to Documents; the marker is still written
         // because it lives in data itself.
         fs::remove(data / "logs");
         fs::create_directory_symlink(documents, data / "logs");
       },
       false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const quvo::test::TempDir home("quvo-home-");
    const fs::path data = home / "data", documents = home / "Documents";
    fs::create_directories(data / "logs");
    fs::create_directories(documents);
    std::ofstream(documents / "notes.txt") << notes;
    ::chmod(documents.c_str(), 0755);
    c.plant(data, documents);
    std::vector<int> readers;
    if (c.reader)
      for (const char* name : {"logs/quvo.log", "signed-out"})
        readers.push_back(::open((data / name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));

    std::string log_error;
    EXPECT_TRUE(finishes_in_time(
        [&] {
          (void)platform::make_private_folder(data / "logs");
          // A 2 MB limit, so the single line below never causes a rotation.
          platform::RotatingFile log(data / "logs", "quvo", 2'000'000, 3);
          log.write("a line\n");
          // An empty open_error means the line went to a real log file.
          log_error = log.open_error();
          record_signed_out(data, false);
        },
        {data / "logs/quvo.log", data / "signed-out"}));

    EXPECT_EQ(quvo::test::file_text(documents / "notes.txt"), notes);
    EXPECT_EQ(mode_of(documents), 0755u);
    // Documents still holds only notes.txt: nothing was created in it through the logs link.
    EXPECT_EQ(std::distance(fs::directory_iterator(documents), fs::directory_iterator()), 1);
    EXPECT_EQ(log_error.empty(), c.log_written) << log_error;
    if (c.log_written) {
      EXPECT_EQ(quvo::test::file_text(data / "logs/quvo.log"), "a line\n");
    }
    // symlink_status does not follow a link, so a link to a file holding "1\n" does not count as a
    // written marker.
    EXPECT_EQ(fs::is_regular_file(fs::symlink_status(data / "signed-out")) &&
                  quvo::test::file_text(data / "signed-out") == "1\n",
              c.marker_written);
    for (const int reader : readers) {
      char byte;
      // A FIFO no writer ever opened reads as end of file, 0, and one a writer left open with
      // nothing in it reads -1; either way no byte got through.
      EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing reached the FIFO's reader";
      ::close(reader);
    }
  }
}

TEST(Runtime, FailureTextOfABlockingJob) {
  using platform::JobFailure;
  // A failure holds a job number, whether it was cancelled, and an optional message.
  struct Case {
    JobFailure failure;
    const char* text;
  } cases[] = {
      {{7, true, std::nullopt}, "task 7 was cancelled"},
      {{8, false, std::nullopt}, "task 8 panicked"},
      {{9, false, "boom"}, "task 9 panicked with message \"boom\""},
      {{10, false, "a \"quoted\" \\ line\nnext\ttab\r\x01"},
       "task 10 panicked with message \"a \\\"quoted\\\" \\\\ line\\nnext\\ttab\\r\\u{1}\""},
      {{11, false, std::string("nul\0e\xCC\x81", 7)}, "task 11 panicked with message \"nul\\0e\\u{301}\""},
      {{12, false, "caf\xC3\xA9 ok"}, "task 12 panicked with message \"caf\xC3\xA9 ok\""},
  };
  // text() yields exactly the expected line.
  for (const auto& c : cases) EXPECT_EQ(c.failure.text(), c.text);
}

TEST(Runtime, BlockingJobsAreNumberedAndFaultsCaught) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<platform::JobOutcome<int>> outcomes;
  // Runs on a pool thread, so the outcome is added under the lock and the waiting test thread is
  // woken.
  auto done = [&](platform::JobOutcome<int> o) {
    std::lock_guard lock(m);
    outcomes.push_back(std::move(o));
    cv.notify_one();
  };
  platform::spawn_blocking<int>([] { return 5; }, done);
  platform::spawn_blocking<int>([]() -> int { throw std::runtime_error("boom"); }, done);
  std::unique_lock lock(m);
  // Outcomes may arrive in either order, so the loop below counts them instead of using their
  // positions.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return outcomes.size() == 2; }));
  int values = 0;
  for (const auto& o : outcomes) {
    if (o) {
      EXPECT_EQ(*o, 5);
      ++values;
    } else {
      // Job numbers start above zero.
      EXPECT_GT(o.error().job, 0u);
      // The message of the thrown exception ends up in the failure text.
      EXPECT_TRUE(o.error().text().ends_with(" panicked with message \"boom\"")) << o.error().text();
    }
  }
  EXPECT_EQ(values, 1);
}

TEST(Runtime, BlockOnRunsTheJobOnTheBlockingPool) {
  // From a plain thread the job moves to the pool; a job already there runs where it is.
  const auto from_here = platform::block_on<std::thread::id>([] { return std::this_thread::get_id(); });
  ASSERT_TRUE(from_here);
  // A call from the test's own thread runs the job on another thread.
  EXPECT_NE(*from_here, std::this_thread::get_id());
  const auto nested = platform::block_on<bool>([] {
    const auto inner = platform::block_on<std::thread::id>([] { return std::this_thread::get_id(); });
    // True only if the inner job ran on the same pool thread as the outer one.
    return inner && *inner == std::this_thread::get_id();
  });
  ASSERT_TRUE(nested);
  EXPECT_TRUE(*nested);
  // A thrown exception comes back as an error, not as a value.
  const auto fault = platform::block_on<int>([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(fault);
  EXPECT_TRUE(fault.error().text().ends_with(" panicked with message \"boom\"")) << fault.error().text();
}

// Jobs that all block at once: the pool stops growing at its cap, the rest wait in order, and every
// job runs once a thread comes free.
TEST(Runtime, TheBlockingPoolQueuesJobsBeyondItsThreadCap) {
  // How many jobs are spawned beyond the pool's thread cap.
  constexpr std::size_t kExtra = 8;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::size_t running = 0, most = 0, finished = 0;
  for (std::size_t i = 0; i < platform::kMaxBlockingThreads + kExtra; ++i) {
    platform::spawn_blocking<bool>(
        [&] {
          // Every job shares one mutex: it counts itself as running, records the highest count
          // seen, then waits until release is set.
          std::unique_lock lock(m);
          most = std::max(most, ++running);
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
          --running;
          ++finished;
          cv.notify_all();
          return true;
        },
        [](platform::JobOutcome<bool>) {});
  }
  // Read right after spawning: jobs beyond the cap cannot start before release, so at least kExtra
  // remain queued, and no more than the cap of threads exist.
  const auto load = platform::blocking_pool_load();
  EXPECT_LE(load.threads, platform::kMaxBlockingThreads);
  EXPECT_GE(load.queued, kExtra);
  {
    std::unique_lock lock(m);
    // Waits until the cap of jobs are all running and held; only then are they let go.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return running == platform::kMaxBlockingThreads; }));
    release = true;
    cv.notify_all();
    // Every queued job, cap plus kExtra of them, must run once a thread comes free.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30),
                            [&] { return finished == platform::kMaxBlockingThreads + kExtra; }));
  }
  // The highest count equals the cap exactly: it was reached and never passed.
  EXPECT_EQ(most, platform::kMaxBlockingThreads);
}
