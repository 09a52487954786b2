// URL parsing throughput on the inputs of urltestdata.json, ours against Node's URL in the same run.
//
//   url_bench [PATH/urltestdata.json]
// Without a path it reads BUILD/test-data/urltestdata.json (tests/data/fetch-urltestdata puts it
// there). Each side parses every input against its base text, as `new URL(input, base)` does, and
// reads the href; the loop repeats for about a second after a warm-up. Figures are printed for the
// inputs that parse and, separately, for all inputs (where Node pays for a thrown exception).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/json.h"
#include "platform/net/url.h"
#include "summary.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quvo::Json;
using quvo::platform::Url;

namespace {

struct Input {
  std::string input;
  std::string base;  // empty: no base
};

fs::path default_data_path() {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path() / "test-data" / "urltestdata.json";
}

// Inputs per second of our parser over `inputs`, for about `seconds`.
double our_rate(const std::vector<Input>& inputs, double seconds) {
  size_t sink = 0;
  const auto run_once = [&] {
    for (const Input& in : inputs) {
      auto url = in.base.empty() ? Url::parse(in.input) : Url::parse(in.input, std::string_view(in.base));
      sink += url ? url->href().size() : 1;
    }
  };
  for (int i = 0; i < 50; ++i) run_once();
  size_t rounds = 0;
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    for (int i = 0; i < 20; ++i) run_once();
    rounds += 20;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (sink == 42) std::puts("");
  return static_cast<double>(rounds * inputs.size()) / elapsed;
}

// The same measurement in Node; answers inputs per second.
double node_rate(const std::vector<Input>& inputs, double seconds, const fs::path& dir) {
  {
    std::ofstream out(dir / "inputs.json");
    Json list = Json::array();
    for (const Input& in : inputs) list.push_back(Json::array({in.input, in.base}));
    out << list.dump();
  }
  {
    std::ofstream out(dir / "bench.js");
    out << "const inputs = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));\n"
           "const seconds = Number(process.argv[3]);\n"
           "let sink = 0;\n"
           "function once() {\n"
           "  for (const [input, base] of inputs) {\n"
           "    try { sink += (base ? new URL(input, base) : new URL(input)).href.length; } catch (e) { sink += 1; }\n"
           "  }\n"
           "}\n"
           "for (let i = 0; i < 50; i++) once();\n"
           "let rounds = 0;\n"
           "const start = process.hrtime.bigint();\n"
           "let elapsed = 0;\n"
           "while (elapsed < seconds) {\n"
           "  for (let i = 0; i < 20; i++) once();\n"
           "  rounds += 20;\n"
           "  elapsed = Number(process.hrtime.bigint() - start) / 1e9;\n"
           "}\n"
           "if (sink === 42) console.error('');\n"
           "console.log(rounds * inputs.length / elapsed);\n";
  }
  const std::string command =
      "node " + (dir / "bench.js").string() + " " + (dir / "inputs.json").string() + " " + std::to_string(seconds);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
  pclose(pipe);
  return n ? std::strtod(buf, nullptr) : 0;
}

void report(const char* what, size_t count, double ours, double node) {
  std::printf("%-28s %4zu inputs  ours %12.0f /s  node %12.0f /s  ours/node %.2fx\n", what, count, ours, node,
              node > 0 ? ours / node : 0.0);
  quvo::bench::summary(std::string("URL parsing, ") + what, quvo::bench::amount(ours, "/s"),
                       "Node's URL " + quvo::bench::amount(node, "/s"), node > 0 ? ours / node : NAN, "");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path data = argc > 1 ? fs::path(argv[1]) : default_data_path();
  std::ifstream in(data);
  if (!in) {
    std::fprintf(stderr, "url_bench: cannot read %s (run tests/data/fetch-urltestdata BUILD_DIR)\n", data.c_str());
    return 1;
  }
  const Json cases = Json::parse(in);
  std::vector<Input> all, parsing;
  for (const Json& c : cases) {
    if (!c.is_object()) continue;
    Input input{c["input"].get<std::string>(), c.value("base", Json()).is_string() ? c["base"].get<std::string>() : ""};
    all.push_back(input);
    if (!c.value("failure", false)) parsing.push_back(input);
  }
  const quvo::test::TempDir work("url-bench-");
  const fs::path& dir = work.path();
  const double seconds = 1.0;
  std::printf("URL parsing throughput on urltestdata.json (parse against the base text, read href)\n");
  report("inputs that parse", parsing.size(), our_rate(parsing, seconds), node_rate(parsing, seconds, dir));
  report("all inputs", all.size(), our_rate(all, seconds), node_rate(all, seconds, dir));
  return 0;
}
