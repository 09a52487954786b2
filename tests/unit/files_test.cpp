// File exchange without dialogs: name cleaning, the type table, reading picked files and saving to
// recorded targets. The dialogs themselves are exercised by the GUI test.
#include "files/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/state.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using quvo::test::file_text;

// Uses QUVO_TEST_ROOT when set, else the system temp directory, creating the "files" folder if
// missing. The folder is never emptied here, so a test that needs a clean slate removes its own
// subfolder.
fs::path scratch() {
  const char* root = std::getenv("QUVO_TEST_ROOT");
  fs::path dir = fs::path(root ? root : fs::temp_directory_path().c_str()) / "files";
  fs::create_directories(dir);
  return dir;
}

// Binary mode writes the bytes unchanged and truncates any earlier file; empty text yields an
// empty file.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file of `size` bytes that takes no room: one byte at its end.
void make_sparse(const fs::path& path, off_t size) {
  // O_TRUNC empties an earlier file first, so remaking "grows.bin" after it was picked sets its
  // new size. Writing one byte at size - 1 sets the length without writing what lies before it;
  // size must be at least 1.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "z", 1, size - 1), 1);
  ::close(fd);
}

// Wraps a whole string as a byte reader, the form save_file expects for a raw body.
std::shared_ptr<quvo::platform::ByteReader> raw(std::string bytes) {
  return quvo::platform::ByteReader::of(std::move(bytes));
}

}  // namespace

// The table shows the order of steps. The last component after either slash kind is kept; control
// characters and reserved punctuation are dropped; blanks, wide ones included, are trimmed; then
// leading dots go. An empty result becomes "download", invalid bytes become replacement
// characters, and the name is cut to 200 characters.
TEST(FileNames, SanitizeTable) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b\\c/d\\name.txt", "name.txt"},
      {"a\\b/c.txt", "c.txt"},
      {"folder/", "download"},
      {"...", "download"},
      {"", "download"},
      {"  spaced name.txt  ", "spaced name.txt"},
      {"what?.txt", "what.txt"},
      {"trailing.", "trailing."},
      {"..hidden..", "hidden.."},
      {" .dot", "dot"},
      {". x", " x"},  // dots go after the trim, so the space behind them stays
      {"\"q*:<>?|\".md", "q.md"},
      {std::string("tab\tnew\nnul") + '\0' + "del\x7F" + "c1\xC2\x85" + "end", "tabnewnuldelc1end"},
      {"\xE3\x80\x80wide space\xE3\x80\x80", "wide space"},
      {"\xF0\x9F\x93\x84 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt",
       "\xF0\x9F\x93\x84 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt"},
      {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
      {std::string(250, 'n'), std::string(200, 'n')},
  };
  for (const auto& c : cases) EXPECT_EQ(quvo::sanitize_file_name(c.in), c.out) << c.in;

  // 200 characters, not bytes.
  std::string wide;
  // 300 two-byte characters make 600 bytes; keeping 200 characters keeps 400 bytes, so the cut
  // never splits a character.
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(quvo::sanitize_file_name(wide), wide.substr(0, 400));
}

// Entries are matched without regard to case. A type wildcard expands to its family, and dotted
// extensions are trimmed and lowercased. Exact types such as application/json, and entries like
// ".tar.gz", "." or ".a-b", add nothing. The result is sorted and free of duplicates.
TEST(FileNames, AcceptAndTypeTables) {
  EXPECT_EQ(quvo::extensions_for_accept({"IMAGE/*", " .PDF ", ".tar.gz", "application/json", ".", ".a-b"}),
            (std::vector<std::string>{"gif", "heic", "jpeg", "jpg", "pdf", "png", "webp"}));
  EXPECT_EQ(quvo::extensions_for_accept({"text/*", "audio/*", "video/*", ".txt", ".MP3", ".7z"}),
            (std::vector<std::string>{"7z", "csv", "html", "m4a", "md", "mov", "mp3", "mp4", "txt", "wav"}));
  EXPECT_TRUE(quvo::extensions_for_accept({}).empty());

  // Only the text after the last dot of the last component counts, compared without case, and a
  // trailing slash is ignored. A dot in a folder name, a dotfile, and a missing, empty, invalid or
  // unknown extension all give application/octet-stream.
  const struct {
    const char* path;
    const char* type;
  } types[] = {
      {"/d/scan.PDF", "application/pdf"},
      {"/d/a.tar.gz", "application/octet-stream"},
      {"/d/.bashrc", "application/octet-stream"},
      {"/d/noext", "application/octet-stream"},
      {"/d/photo.JpEg", "image/jpeg"},
      {"/d.png/notes", "application/octet-stream"},
      {"/d/notes.md/", "text/markdown"},
      {"/d/x.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"/d/x.mov", "video/quicktime"},
      {"/d/x.log", "text/plain"},
      {"/d/x.\xFF", "application/octet-stream"},
      {"/d/x.", "application/octet-stream"},
  };
  for (const auto& t : types) EXPECT_EQ(quvo::mime_for_extension(t.path), t.type) << t.path;
}

// Paths are matched against state.picked_files after only repeated slashes and "." parts are
// folded. So "..", another case, or a route through a linked folder is refused even when it
// reaches the same file. A link that was itself picked is read through.
TEST(ReadPicked, OnlyPickedFilesUpTo64MB) {
  const fs::path dir = scratch() / "read";
  fs::create_directories(dir / "sub");
  write_text(dir / "sub" / "a.txt", "alpha");
  write_text(dir / "empty.txt", "");
  write_text(dir / "target.txt", "through the link");
  fs::create_symlink(dir / "target.txt", dir / "link.txt");
  fs::create_symlink(dir / "sub", dir / "alias");
  write_text(dir / "gone.txt", "x");
  // exact.bin sits exactly at the limit and must be read whole; over.bin is one byte more.
  make_sparse(dir / "exact.bin", quvo::kReadPickedLimit);
  make_sparse(dir / "over.bin", quvo::kReadPickedLimit + 1);
  write_text(dir / "grows.bin", "small");

  // Paths are recorded before "gone.txt" is removed and "grows.bin" is enlarged, so existence and
  // size must be checked when reading, not when picking.
  quvo::AppState state;
  for (const char* name : {"sub/a.txt", "empty.txt", "link.txt", "gone.txt", "exact.bin", "over.bin", "grows.bin"}) {
    state.picked_files.value.insert(dir / name);
  }
  fs::remove(dir / "gone.txt");
  // Grown past the limit after it was picked.
  make_sparse(dir / "grows.bin", quvo::kReadPickedLimit + 10);

  // When an allowed path cannot be opened, the expected answer is the system's own error text,
  // such as "not a directory" for a trailing slash after a file.
  const std::string d = dir.string();
  const struct {
    std::string path;
    std::expected<std::string, std::string> answer;
  } cases[] = {
      {d + "/sub/a.txt", "alpha"},
      {d + "//sub///a.txt", "alpha"},
      {d + "/./sub/./a.txt", "alpha"},
      {d + "/sub/a.txt/", std::unexpected("not a directory")},
      {d + "/sub/../sub/a.txt", std::unexpected("That file was not chosen in this window.")},
      {d + "/SUB/a.txt", std::unexpected("That file was not chosen in this window.")},
      {d + "/alias/a.txt", std::unexpected("That file was not chosen in this window.")},
      {d + "/target.txt", std::unexpected("That file was not chosen in this window.")},
      {d + "/link.txt", "through the link"},
      {d + "/empty.txt", ""},
      {d + "/gone.txt", std::unexpected("entity not found")},
      {d + "/over.bin", std::unexpected("That file is larger than 64 MB.")},
      {d + "/grows.bin", std::unexpected("That file is larger than 64 MB.")},
  };
  for (const auto& c : cases) {
    auto answer = quvo::read_picked(state, c.path);
    // Comparing the expected values checks both which side is held and its value, so a wrong error
    // text fails just as wrong content does.
    EXPECT_TRUE(answer == c.answer) << c.path << ": " << (answer ? *answer : answer.error());
  }

  auto exact = quvo::read_picked(state, d + "/exact.bin");
  ASSERT_TRUE(exact.has_value());
  // The size and the final 'z' written by make_sparse show the whole file came back, zero bytes
  // included.
  EXPECT_EQ(exact->size(), quvo::kReadPickedLimit);
  EXPECT_EQ(exact->back(), 'z');
}

// The host checks a picked file and hands it over opened; another program may shorten it before its
// bytes are read, and the answer then says so.
TEST(ReadPicked, AFileShortenedAfterTheCheckIsToldAsSuch) {
  const fs::path path = scratch() / "shrinks.bin";
  write_text(path, std::string(100000, 's'));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The device and inode from stat are what read_picked_file is told to expect. The file is then
  // cut to 1000 bytes before parcel_bytes reads it, and the read must report the shortening rather
  // than hand back fewer bytes.
  auto parcel = quvo::read_picked_file(path, {info.st_dev, info.st_ino});
  ASSERT_TRUE(parcel) << parcel.error();
  fs::resize_file(path, 1000);
  const auto bytes = quvo::platform::parcel_bytes(*parcel);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "The file became shorter while it was being read.");
}

TEST(SaveFile, WritesOnlyToRecordedTargetsOnce) {
  const fs::path dir = scratch() / "save";
  fs::create_directories(dir / "with space");
  const fs::path target = dir / "with space" / "out+1.txt";
  // A recorded target allows one write: a save consumes it whether it succeeds or fails, until
  // record_save_target records it again.
  quvo::record_save_target(target);

  // The checks run in order; the first failure decides.
  const std::string encoded = (dir / "with%20space" / "out+1.txt").string();
  // A missing reader is refused before the header is looked at. An absent header, one ending in a
  // newline, or one holding non-ASCII bytes counts as no location; a bad escape is a bad location.
  // Only a well-formed path that was never recorded reaches the last refusal.
  const struct {
    std::string body;
    std::optional<std::string> header;
    bool raw;
    std::string error;
  } refusals[] = {
      {"{}", encoded, false, "Expected raw bytes."},
      {"x", std::nullopt, true, "No save location."},
      {"x", encoded + "\n", true, "No save location."},
      {"x", std::string("/t/\xC3\xA9"), true, "No save location."},
      {"x", "/t/%FF.txt", true, "Bad save location."},
      {"x", (dir / "with space" / "other.txt").string(), true, "That location was not chosen in the save dialog."},
  };
  for (const auto& r : refusals) {
    // raw false passes nullptr as the body, which save_file treats as a body that is not raw
    // bytes.
    auto saved = quvo::save_file(r.raw ? raw(r.body) : nullptr, r.header);
    ASSERT_FALSE(saved.has_value()) << r.header.value_or("");
    EXPECT_EQ(saved.error(), r.error);
  }

  // "%2B" and "+" both name the "+"; a target serves one write.
  EXPECT_EQ(quvo::save_file(raw("first"), (dir / "with%20space" / "out%2B1.txt").string()), true);
  EXPECT_EQ(file_text(target), "first");
  quvo::record_save_target(target);
  // The explicit length of ten keeps the embedded NUL in the string, and it must reach the file
  // unchanged.
  EXPECT_EQ(quvo::save_file(raw(std::string("bytes\0here", 10)), encoded), true);
  EXPECT_EQ(file_text(target), std::string("bytes\0here", 10));
  // The umask can only be read by setting it, so it is set to 0 and restored at once; a new file
  // must get 0666 minus that mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(target).permissions()), 0666 & ~mask);
  // The write above consumed the target, so this second write is refused.
  EXPECT_EQ(quvo::save_file(raw("again"), encoded).error(), "That location was not chosen in the save dialog.");

  // More than 1 GiB is refused before anything else; the bytes are never touched.
  const std::size_t huge = quvo::kSaveFileLimit + 1;
  // The stream only announces kSaveFileLimit + 1 bytes and nothing is ever pushed, so the refusal
  // must come from the announced size alone.
  auto announced = std::make_shared<quvo::platform::ByteReader>(std::make_shared<quvo::platform::ByteStream>(huge));
  EXPECT_EQ(quvo::save_file(announced, encoded).error(), "That file is too large to save from here (limit 1 GB).");

  // A malformed escape passes through unchanged; a failed write uses the target up.
  const fs::path odd = dir / "100%zz";
  quvo::record_save_target(odd);
  EXPECT_EQ(quvo::save_file(raw("odd"), odd.string()), true);
  EXPECT_EQ(file_text(odd), "odd");
  quvo::record_save_target(dir);
  // Saving over a directory fails with the system's error text, and the failed attempt still
  // consumes the target, so the retry is refused.
  EXPECT_EQ(quvo::save_file(raw("x"), dir.string()).error(), "is a directory");
  EXPECT_EQ(quvo::save_file(raw("x"), dir.string()).error(), "That location was not chosen in the save dialog.");

  // Only the 8 newest targets are kept.
  for (int i = 0; i < 9; ++i) quvo::record_save_target(dir / ("t" + std::to_string(i)));
  // After nine records, t0 has been pushed out while t1 is still kept.
  EXPECT_EQ(quvo::save_targets_snapshot().size(), quvo::kMaxSaveTargets);
  EXPECT_EQ(quvo::save_file(raw("x"), (dir / "t0").string()).error(),
            "That location was not chosen in the save dialog.");
  EXPECT_EQ(quvo::save_file(raw("x"), (dir / "t1").string()), true);
}

// A path swapped between choosing and use (for a link, a pipe or another file) is refused, nothing
// waits on a pipe, and what the swap points at is never read or written.
TEST(FileSwaps, AFileSwappedAfterItWasChosenIsRefused) {
  const fs::path dir = scratch() / "swaps";
  // Removed first so a case never meets a file or pipe left by an earlier run.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path victim = dir / "victim.txt";
  // The victim is rewritten before each case and checked afterwards, so every case must leave it
  // untouched.
  auto reset_victim = [&] { write_text(victim, "secret"); };
  auto to_link = [&](const fs::path& p) {
    fs::remove(p);
    fs::create_symlink(victim, p);
  };
  auto to_other_file = [&](const fs::path& p) {
    write_text(dir / "other.tmp", "other");
    fs::rename(dir / "other.tmp", p);
  };
  auto to_pipe = [&](const fs::path& p) {
    fs::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  };
  auto in_place = [&](const fs::path& p) { write_text(p, "changed"); };
  auto removed = [&](const fs::path& p) { fs::remove(p); };
  using Swap = std::function<void(const fs::path&)>;
  // Expected refusal texts come from the code's own constants, so the cases follow any change of
  // wording.
  const std::string replaced = quvo::kReplacedText, not_regular = quvo::kNotRegularText;
  // For save, a value is the text found in the target after a successful write. A rewrite in place
  // keeps the same file and is accepted, a removed target is created anew, and a target absent
  // when recorded may be created unless a link has appeared there.
  struct Case {
    const char* what;
    bool exists_when_chosen;
    Swap swap;
    std::expected<std::string, std::string> read, save;  // read_picked's answer; save_file's, then the file
  } cases[] = {
      {"swapped for a link", true, to_link, std::unexpected(replaced), std::unexpected(replaced)},
      {"swapped for another file", true, to_other_file, std::unexpected(replaced), std::unexpected(replaced)},
      {"swapped for a pipe", true, to_pipe, std::unexpected(replaced), std::unexpected(not_regular)},
      {"rewritten in place", true, in_place, "changed", "saved"},
      {"removed", true, removed, std::unexpected("entity not found"), "saved"},
      {"a link where nothing was", false, to_link, std::unexpected(""), std::unexpected(replaced)},
      {"still nothing", false, [](const fs::path&) {}, std::unexpected(""), "saved"},
  };
  quvo::AppState state;
  int n = 0;
  // Each case gets its own picked and target names from the counter, so one case's swap never
  // meets another case's files.
  for (const auto& c : cases) {
    reset_victim();
    const fs::path picked = dir / ("picked" + std::to_string(n));
    const fs::path target = dir / ("target" + std::to_string(n++));
    if (c.exists_when_chosen) {
      write_text(picked, "chosen");
      write_text(target, "chosen");
      state.picked_files.value.insert(picked);
    }
    quvo::record_save_target(target);
    // The swap comes after both recordings, so it acts in the gap between choosing and use.
    c.swap(picked);
    c.swap(target);
    if (c.exists_when_chosen) {
      auto read = quvo::read_picked(state, picked.string());
      EXPECT_TRUE(read == c.read) << c.what << ": " << (read ? *read : read.error());
    }
    // The save runs in every case, including those where nothing existed when the target was
    // recorded.
    auto saved = quvo::save_file(raw("saved"), target.string());
    if (c.save) {
      EXPECT_TRUE(saved.has_value()) << c.what << ": " << saved.error();
      EXPECT_EQ(file_text(target), *c.save) << c.what;
    } else {
      EXPECT_EQ(saved, std::unexpected(c.save.error())) << c.what;
    }
    EXPECT_EQ(file_text(victim), "secret") << c.what;
  }
}

// A body that arrives in pieces is written as it comes; one that stops short leaves no file behind,
// and leaves a file that was there as it was.
TEST(SaveFile, StreamsPiecesAndDropsAFileLeftHalfWritten) {
  const fs::path dir = scratch() / "pieces";
  fs::create_directories(dir);
  const fs::path whole = dir / "whole.bin", cut = dir / "cut.bin";
  quvo::record_save_target(whole);
  quvo::record_save_target(cut);
  auto stream = std::make_shared<quvo::platform::ByteStream>(9);
  auto reader = std::make_shared<quvo::platform::ByteReader>(stream);
  // Pieces are pushed from another thread while save_file reads on this one. The thread is joined
  // only after the save returns.
  std::thread feeder([stream] {
    for (const char* piece : {"abc", "def", "ghi"}) ASSERT_TRUE(stream->push(piece).has_value());
  });
  EXPECT_EQ(quvo::save_file(reader, whole.string()), true);
  feeder.join();
  EXPECT_EQ(file_text(whole), "abcdefghi");

  // Three of nine announced bytes arrive, then the stream fails: the save returns the stream's own
  // error and leaves no file named cut.bin.
  auto short_stream = std::make_shared<quvo::platform::ByteStream>(9);
  ASSERT_TRUE(short_stream->push("abc").has_value());
  short_stream->fail("The page went away.");
  EXPECT_EQ(quvo::save_file(std::make_shared<quvo::platform::ByteReader>(short_stream), cut.string()),
            std::unexpected(std::string("The page went away.")));
  EXPECT_FALSE(fs::exists(cut));

  // Over a file that was there: the old contents and mode stay until every byte has arrived.
  const fs::path kept = dir / "kept.txt";
  write_text(kept, "old contents");
  ::chmod(kept.c_str(), 0640);
  quvo::record_save_target(kept);
  auto stops = std::make_shared<quvo::platform::ByteStream>(9);
  ASSERT_TRUE(stops->push("abc").has_value());
  stops->fail("The page went away.");
  EXPECT_EQ(quvo::save_file(std::make_shared<quvo::platform::ByteReader>(stops), kept.string()),
            std::unexpected(std::string("The page went away.")));
  EXPECT_EQ(file_text(kept), "old contents");
  // The failed save consumed the target, so it is recorded again before the successful one.
  quvo::record_save_target(kept);
  EXPECT_EQ(quvo::save_file(raw("new"), kept.string()), true);
  EXPECT_EQ(file_text(kept), "new");
  // Replacing an existing file keeps its mode 0640 instead of the mode a new file would get.
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms(0640));
  // Only whole.bin and kept.txt remain; cut.bin was never kept, and no temporary file survives
  // either the failed or the successful writes.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);  // no sibling left
}
