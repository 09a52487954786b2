// gen_web_client FOLDER OUT: writes OUT/web_client_table.cpp, OUT/web_client_blob.bin and
// OUT/web_client_blob.S for the web client in FOLDER. Fails the build on a file the policy would block.
#include <cstdio>
#include <fstream>

#include "web_client_builder.h"

namespace fs = std::filesystem;

static bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gen_web_client FOLDER OUT\n");
    return 2;
  }
  auto client = quvo::tools::build_web_client(argv[1]);
  if (!client) {
    std::fprintf(stderr, "gen_web_client: %s\n", client.error().c_str());
    return 1;
  }
  fs::path out = argv[2];
  fs::create_directories(out);
  fs::path blob = fs::absolute(out / "web_client_blob.bin");
  bool ok = write_file(blob, quvo::tools::render_blob(*client)) &&
            write_file(out / "web_client_table.cpp", quvo::tools::render_table_source(*client)) &&
            write_file(out / "web_client_blob.S", quvo::tools::render_blob_assembly(blob));
  if (!ok) {
    std::fprintf(stderr, "gen_web_client: cannot write into %s\n", out.c_str());
    return 1;
  }
  return 0;
}
