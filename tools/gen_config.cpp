// gen_config CONFIG_DIR OUT: checks the application configuration (app.json) and the window
// capability files (capabilities/<id>.json), resolves the capabilities into the permission grant
// table, draws the default window icon, and writes OUT/generated_config.cpp, which the application
// context is built from.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "acl_resolver.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The default window icon: a near-black rounded square, four white dots in a two-by-two grid and a
// red eight-pointed star in the middle; transparent corners.
std::vector<unsigned char> draw_icon(int size) {
  std::vector<unsigned char> px(static_cast<std::size_t>(size) * size * 4, 0);
  const double s = size, radius = s * 0.22, c = (s - 1) / 2.0;
  auto put = [&](int x, int y, unsigned r, unsigned g, unsigned b, unsigned a) {
    auto* p = &px[(static_cast<std::size_t>(y) * size + x) * 4];
    p[0] = static_cast<unsigned char>(r), p[1] = static_cast<unsigned char>(g);
    p[2] = static_cast<unsigned char>(b), p[3] = static_cast<unsigned char>(a);
  };
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      double dx = std::max({radius - x, 0.0, x - (s - 1 - radius)});
      double dy = std::max({radius - y, 0.0, y - (s - 1 - radius)});
      if (dx * dx + dy * dy > radius * radius) continue;  // outside the rounded corner
      put(x, y, 0x0B, 0x0B, 0x10, 0xFF);
      // Four dots.
      for (double qx : {0.27, 0.73})
        for (double qy : {0.27, 0.73}) {
          double ex = x - qx * (s - 1), ey = y - qy * (s - 1);
          if (ex * ex + ey * ey <= (s * 0.08) * (s * 0.08)) put(x, y, 0xFF, 0xFF, 0xFF, 0xFF);
        }
      // Eight-pointed star: radius alternates between outer and inner points around the centre.
      double ex = x - c, ey = y - c, r = std::hypot(ex, ey), a = std::atan2(ey, ex);
      double t = std::fabs(std::fmod(a * 8 / (2 * M_PI) + 8.5, 1.0) - 0.5) * 2;  // 0 at a point
      double edge = s * 0.10 + (s * 0.24 - s * 0.10) * (1 - t);
      if (r <= edge) put(x, y, 0xEF, 0x40, 0x36, 0xFF);
    }
  return px;
}

std::string raw_literal(const std::string& text) { return "R\"quvoconfig(" + text + ")quvoconfig\""; }

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gen_config CONFIG_DIR OUT\n");
    return 2;
  }
  fs::path dir = argv[1], out = argv[2];
  ordered_json app = ordered_json::parse(read_file(dir / "app.json"));
  for (const char* key : {"productName", "mainBinaryName", "version", "identifier"})
    check(app.contains(key) && app[key].is_string(), std::string("app.json: missing text ") + key);
  check(std::regex_match(app["version"].get<std::string>(), std::regex(R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))")),
        "app.json: the version is not a semantic version");
  const auto& security = app.at("app").at("security");
  check(security.at("csp").is_string(), "app.json: the policy must be one text");
  ordered_json capabilities = ordered_json::array();
  for (const auto& id : security.at("capabilities")) {
    ordered_json cap = ordered_json::parse(read_file(dir / "capabilities" / (id.get<std::string>() + ".json")));
    check(cap.at("identifier") == id, "capability file " + id.get<std::string>() + " names another identifier");
    capabilities.push_back(std::move(cap));
  }
  check(app.at("plugins").size() == 2, "app.json: exactly two plugins carry settings");
  const ordered_json grants = quvo::tools::resolve_grants(capabilities);

  std::ostringstream src;
  src << "// Generated from config/; do not edit.\n#include <string_view>\n\nnamespace quvo::generated {\n\n"
      << "std::string_view app_config_json() {\n  return " << raw_literal(app.dump(2)) << ";\n}\n\n"
      << "std::string_view acl_table_json() {\n  return " << raw_literal(grants.dump()) << ";\n}\n\n"
      << "extern const unsigned char kWindowIconRgba[] = {";
  auto icon = draw_icon(32);
  for (std::size_t i = 0; i < icon.size(); ++i) src << (i % 24 == 0 ? "\n  " : "") << unsigned(icon[i]) << ",";
  src << "\n};\n\n}  // namespace quvo::generated\n";
  fs::create_directories(out);
  std::ofstream(out / "generated_config.cpp", std::ios::binary | std::ios::trunc) << src.str();
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "gen_config: %s\n", e.what());
  return 1;
}
