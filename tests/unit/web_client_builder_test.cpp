// The build-time tables against outside tools: Debian's brotli decodes every stream, and every
// script hash equals sha256sum's digest in Base64.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/app/embedded_files.h"
#include "support/temp_dir.h"
#include "web_client_builder.h"

namespace fs = std::filesystem;
using quvo::tools::build_web_client;

namespace {

using quvo::test::file_text;

// Fixture tree whose files are built and then compared back against their sources.
const fs::path kFixture = fs::path(QUVO_FIXTURES_DIR) / "webclient";

// Runs the command through the shell and returns all of its standard output; the unique_ptr closes
// the pipe with pclose when the function returns.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

// Lays the built client out as the generated table does, in memory.
struct MemoryTable {
  std::string blob;
  std::vector<quvo::platform::AssetEntry> entries;
  std::vector<std::string_view> hashes;
  // Offsets assume the blob holds each file's compressed bytes back to back in client.files order,
  // starting at 0. hashes are views into client.script_hashes, so the client must outlive the
  // table, and assets() points into blob, so the table must outlive what it returns.
  explicit MemoryTable(const quvo::tools::BuiltClient& client) {
    blob = quvo::tools::render_blob(client);
    uint32_t offset = 0;
    for (const auto& f : client.files) {
      entries.push_back({f.key, offset, static_cast<uint32_t>(f.compressed.size())});
      offset += static_cast<uint32_t>(f.compressed.size());
    }
    for (const auto& h : client.script_hashes) hashes.push_back(h);
  }
  quvo::platform::WebClientAssets assets() const {
    return quvo::platform::WebClientAssets({entries, reinterpret_cast<const unsigned char*>(blob.data()), hashes, {}});
  }
};

std::string base64_of_hex(const std::string& hex) {
  // Turns each pair of hex digits into one byte, dropping an odd trailing digit. g_base64_encode
  // allocates its result, which is copied and then released with g_free.
  std::string digest;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    digest.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(digest.data()), digest.size());
  std::string out = b64;
  g_free(b64);
  return out;
}

}  // namespace

TEST(WebClientBuilder, EveryKeyGivesBackTheFileAndOutsideToolsAgree) {
  auto client = build_web_client(kFixture);
  ASSERT_TRUE(client) << client.error();
  MemoryTable table(*client);
  auto assets = table.assets();
  const quvo::test::TempDir dir("quvo-builder-");
  std::size_t scripts = 0;
  for (const auto& file : client->files) {
    SCOPED_TRACE(file.key);
    // Keys start with a slash; dropping it gives the path relative to the fixture.
    const std::string original = file_text(kFixture / file.key.substr(1));
    EXPECT_EQ(assets.get(file.key), original);
    if (original.empty()) {
      // An empty file must compress to exactly this one-byte stream.
      EXPECT_EQ(file.compressed, std::string(1, '\x3B'));
    }
    fs::path stream = dir / "stream.br";
    // The temporary stream is closed at the end of the statement, so brotli reads the complete
    // file.
    std::ofstream(stream, std::ios::binary) << file.compressed;
    EXPECT_EQ(run("brotli -d -c " + stream.string()), original);
    if (file.key.ends_with(".js")) {
      ++scripts;
      // sha256sum prints the 64-character hex digest first, followed by the file name, which the
      // substr drops.
      std::string hex = run("sha256sum " + (kFixture / file.key.substr(1)).string()).substr(0, 64);
      // The expected entry is a Content-Security-Policy hash source: the raw digest in Base64,
      // prefixed with sha256- and quoted.
      std::string expected = "'sha256-" + base64_of_hex(hex) + "'";
      EXPECT_NE(std::find(client->script_hashes.begin(), client->script_hashes.end(), expected),
                client->script_hashes.end());
    }
  }
  // One hash per script, sorted, the two empty scripts each keeping their own entry.
  EXPECT_EQ(client->script_hashes.size(), scripts);
  EXPECT_TRUE(std::is_sorted(client->script_hashes.begin(), client->script_hashes.end()));
  EXPECT_EQ(std::count(client->script_hashes.begin(), client->script_hashes.end(),
                       "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"),
            2);
}

TEST(WebClientBuilder, OnlyExactKeysAreFound) {
  auto client = build_web_client(kFixture);
  ASSERT_TRUE(client);
  MemoryTable table(*client);
  auto assets = table.assets();
  // Lookup is exact: a different case, a missing leading slash, directory names with or without a
  // trailing slash, a missing file, the empty key and the root all miss.
  for (const char* key :
       {"/INDEX.HTML", "/Index.html", "index.html", "/assets", "/assets/", "/assets/nested", "/missing.js", "", "/"})
    EXPECT_FALSE(assets.get(key)) << key;
  EXPECT_TRUE(assets.get("/assets/nested/notes.txt"));
}

TEST(WebClientBuilder, RefusesWhatThePolicyWouldBlockOrMistype) {
  struct Case {
    const char* name;
    const char* path;
    std::string content;
    const char* complaint;
  } cases[] = {
      {"inline script", "index.html", "<html><script>alert(1)</script></html>", "inline <script>"},
      {"script with body and src", "index.html", "<script src=\"/a.js\">x()</script>", "inline <script>"},
      {"event handler", "index.html", "<body onload=\"go()\"></body>", "inline event handler"},
      {"javascript link", "index.html", "<a href=\"javascript:go()\">x</a>", "javascript: link"},
      {"script that looks like HTML", "assets/x.js", "<!-- comment -->\nconsole.log(1)", "instead of text/javascript"},
      {"style sheet that is a PNG", "assets/x.css", "\x89PNG....", "instead of text/css"},
  };
  // Each case builds a fresh tree holding only its one file, so the refusal can only come from
  // that file's content or type.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const quvo::test::TempDir dir("quvo-builder-");
    fs::create_directories((dir / c.path).parent_path());
    std::ofstream(dir / c.path, std::ios::binary) << c.content;
    auto client = build_web_client(dir.path());
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().find(c.complaint), std::string::npos) << client.error();
  }
  // A module script with src and an empty body is accepted, so the inline checks apply to script
  // bodies and not to script tags as such.
  const quvo::test::TempDir dir("quvo-builder-");
  std::ofstream(dir / "index.html") << "<script type=\"module\" src=\"/a.js\"></script>";
  EXPECT_TRUE(build_web_client(dir.path()));
}
