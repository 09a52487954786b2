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
#include <sstream>

#include <gtest/gtest.h>

#include "core/state.h"

namespace fs = std::filesystem;

namespace {

fs::path scratch() {
  const char* root = std::getenv("QUVO_TEST_ROOT");
  fs::path dir = fs::path(root ? root : fs::temp_directory_path().c_str()) / "files";
  fs::create_directories(dir);
  return dir;
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file of `size` bytes that takes no room: one byte at its end.
void make_sparse(const fs::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "z", 1, size - 1), 1);
  ::close(fd);
}

}  // namespace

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
      {"\xF0\x9F\x93\x84 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt", "\xF0\x9F\x93\x84 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt"},
      {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
      {std::string(250, 'n'), std::string(200, 'n')},
  };
  for (const auto& c : cases) EXPECT_EQ(quvo::sanitize_file_name(c.in), c.out) << c.in;

  // 200 characters, not bytes.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(quvo::sanitize_file_name(wide), wide.substr(0, 400));
}

TEST(FileNames, AcceptAndTypeTables) {
  EXPECT_EQ(quvo::extensions_for_accept({"IMAGE/*", " .PDF ", ".tar.gz", "application/json", ".", ".a-b"}),
            (std::vector<std::string>{"gif", "heic", "jpeg", "jpg", "pdf", "png", "webp"}));
  EXPECT_EQ(quvo::extensions_for_accept({"text/*", "audio/*", "video/*", ".txt", ".MP3", ".7z"}),
            (std::vector<std::string>{"7z", "csv", "html", "m4a", "md", "mov", "mp3", "mp4", "txt", "wav"}));
  EXPECT_TRUE(quvo::extensions_for_accept({}).empty());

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

TEST(ReadPicked, OnlyPickedFilesUpTo64MB) {
  const fs::path dir = scratch() / "read";
  fs::create_directories(dir / "sub");
  write_text(dir / "sub" / "a.txt", "alpha");
  write_text(dir / "empty.txt", "");
  write_text(dir / "target.txt", "through the link");
  fs::create_symlink(dir / "target.txt", dir / "link.txt");
  fs::create_symlink(dir / "sub", dir / "alias");
  write_text(dir / "gone.txt", "x");
  make_sparse(dir / "exact.bin", quvo::kReadPickedLimit);
  make_sparse(dir / "over.bin", quvo::kReadPickedLimit + 1);
  write_text(dir / "grows.bin", "small");

  quvo::AppState state;
  for (const char* name : {"sub/a.txt", "empty.txt", "link.txt", "gone.txt", "exact.bin", "over.bin", "grows.bin"}) {
    state.picked_files.value.insert(dir / name);
  }
  fs::remove(dir / "gone.txt");
  // Grown past the limit after it was picked.
  make_sparse(dir / "grows.bin", quvo::kReadPickedLimit + 10);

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
    EXPECT_TRUE(answer == c.answer) << c.path << ": " << (answer ? *answer : answer.error());
  }

  auto exact = quvo::read_picked(state, d + "/exact.bin");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), quvo::kReadPickedLimit);
  EXPECT_EQ(exact->back(), 'z');
}

TEST(SaveFile, WritesOnlyToRecordedTargetsOnce) {
  const fs::path dir = scratch() / "save";
  fs::create_directories(dir / "with space");
  const fs::path target = dir / "with space" / "out+1.txt";
  quvo::record_save_target(target);

  // The checks run in order; the first failure decides.
  const std::string encoded = (dir / "with%20space" / "out+1.txt").string();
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
    auto saved = quvo::save_file(r.body, r.header, r.raw);
    ASSERT_FALSE(saved.has_value()) << r.header.value_or("");
    EXPECT_EQ(saved.error(), r.error);
  }

  // "%2B" and "+" both name the "+"; a target serves one write.
  EXPECT_EQ(quvo::save_file("first", (dir / "with%20space" / "out%2B1.txt").string(), true), true);
  EXPECT_EQ(read_text(target), "first");
  quvo::record_save_target(target);
  EXPECT_EQ(quvo::save_file(std::string("bytes\0here", 10), encoded, true), true);
  EXPECT_EQ(read_text(target), std::string("bytes\0here", 10));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(target).permissions()), 0666 & ~mask);
  EXPECT_EQ(quvo::save_file("again", encoded, true).error(), "That location was not chosen in the save dialog.");

  // More than 1 GiB is refused before anything else; the bytes are never touched.
  const std::size_t huge = quvo::kSaveFileLimit + 1;
  void* reserved = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  EXPECT_EQ(quvo::save_file(std::string_view(static_cast<char*>(reserved), huge), encoded, true).error(),
            "That file is too large to save from here (limit 1 GB).");
  ::munmap(reserved, huge);

  // A malformed escape passes through unchanged; a failed write uses the target up.
  const fs::path odd = dir / "100%zz";
  quvo::record_save_target(odd);
  EXPECT_EQ(quvo::save_file("odd", odd.string(), true), true);
  EXPECT_EQ(read_text(odd), "odd");
  quvo::record_save_target(dir);
  EXPECT_EQ(quvo::save_file("x", dir.string(), true).error(), "is a directory");
  EXPECT_EQ(quvo::save_file("x", dir.string(), true).error(), "That location was not chosen in the save dialog.");

  // Only the 8 newest targets are kept.
  for (int i = 0; i < 9; ++i) quvo::record_save_target(dir / ("t" + std::to_string(i)));
  EXPECT_EQ(quvo::save_targets_snapshot().size(), quvo::kMaxSaveTargets);
  EXPECT_EQ(quvo::save_file("x", (dir / "t0").string(), true).error(), "That location was not chosen in the save dialog.");
  EXPECT_EQ(quvo::save_file("x", (dir / "t1").string(), true), true);
}
