// The URL parser against the web-platform-tests data and against Node's URL.
//
// The parser follows the WHATWG URL Standard as of its Review Draft of August 2022, the revision
// that the test data below was written for: urltestdata.json of web-platform-tests commit
// 2a64dae4641fbd61bd4257df460e188f425b492e, as shipped in Debian's librust-url-dev 2.3.1-1 (fetched
// into the build tree by tests/data/fetch-urltestdata, pinned by digest). One rule is taken from a
// later revision on purpose: a blob URL has a tuple origin only when it wraps an http or https URL.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "platform/base/json.h"
#include "platform/net/url.h"
#include "support/temp_dir.h"

using quvo::Json;
using quvo::platform::HostType;
using quvo::platform::Url;

namespace {

// Resolved against QUVO_BINARY_DIR, so the data file must sit in the build tree rather than the
// source tree.
std::filesystem::path test_data_file() { return std::filesystem::path(QUVO_BINARY_DIR) / "test-data/urltestdata.json"; }

// Cases of the data whose expectation differs from the pinned revision, each with its reason.
const std::map<std::string, std::string> kKnownDifferences = {};

// Maps a test-data key to the matching accessor, copying views into strings so they compare with
// the JSON text. Unknown keys give "?", which none of the keys check_case passes can reach.
std::string field(const Url& u, const std::string& key) {
  if (key == "href") return u.href();
  if (key == "origin") return u.origin();
  if (key == "protocol") return std::string(u.protocol());
  if (key == "username") return std::string(u.username());
  if (key == "password") return std::string(u.password());
  if (key == "host") return std::string(u.host());
  if (key == "hostname") return std::string(u.hostname());
  if (key == "port") return std::string(u.port());
  if (key == "pathname") return std::string(u.pathname());
  if (key == "search") return std::string(u.search());
  if (key == "hash") return std::string(u.hash());
  return "?";
}

// Why a case fails, or "" when it passes.
std::string check_case(const Json& c) {
  const std::string input = c["input"].get<std::string>();
  std::optional<Url> base;
  // A missing or null base means the input is parsed on its own.
  if (c.contains("base") && !c["base"].is_null()) {
    auto b = Url::parse(c["base"].get<std::string>());
    // When the base itself does not parse, the case still passes if the input was expected to
    // fail.
    if (!b) return c.value("failure", false) ? "" : "base did not parse: " + b.error();
    base = *b;
  }
  // A pointer into the optional, or nullptr when there is no base.
  auto url = Url::parse(input, base ? &*base : nullptr);
  // A failure case passes only when parsing fails; none of its other fields are compared.
  if (c.value("failure", false)) return url ? "parsed as " + url->href() + " but should fail" : "";
  if (!url) return "failed: " + url.error();
  std::string why;
  for (const char* key : {"href", "origin", "protocol", "username", "password", "host", "hostname", "port", "pathname",
                          "search", "hash"}) {
    // Fields absent from a case are not checked, so a case listing only href is judged on href
    // alone. Every mismatching field is collected, separated by "; ", instead of stopping at the
    // first.
    if (!c.contains(key)) continue;
    const std::string want = c[key].get<std::string>(), got = field(*url, key);
    if (want != got) why += std::string(key) + ": got \"" + got + "\" want \"" + want + "\"; ";
  }
  return why;
}

}  // namespace

TEST(UrlConformance, EveryCaseOfUrlTestData) {
  std::ifstream in(test_data_file());
  ASSERT_TRUE(in) << "missing " << test_data_file()
                  << "; tests/data/fetch-urltestdata puts it there (ctest runs it as a fixture)";
  const Json data = Json::parse(in);
  int cases = 0, known = 0;
  std::string failures;
  for (const Json& c : data) {
    // Non-object entries of the array are skipped and not counted as cases.
    if (!c.is_object()) continue;
    ++cases;
    const std::string input = c["input"].get<std::string>();
    const std::string why = check_case(c);
    const auto listed = kKnownDifferences.find(input);
    // Known differences are keyed by input alone, so an entry covers every case with that input
    // whatever its base. A listed case that passes is reported, so the list cannot keep stale
    // entries; with the map empty, no case takes this branch.
    if (listed != kKnownDifferences.end()) {
      ++known;
      if (why.empty()) failures += "listed as a known difference but passes: " + Json(input).dump() + "\n";
      continue;
    }
    // An absent base prints as null, which is what a default Json dumps as.
    if (!why.empty()) failures += Json(input).dump() + " base " + c.value("base", Json()).dump() + ": " + why + "\n";
  }
  // Requiring more than 600 cases stops a truncated or wrong data file from passing with few
  // checks.
  EXPECT_GT(cases, 600);
  // Failures are gathered into one message so a single run shows every failing case.
  EXPECT_EQ(failures, "") << cases << " cases, " << known << " known differences";
}

TEST(UrlParts, HostKindsPortsAndOrigins) {
  struct Case {
    const char* input;
    HostType type;
    const char* origin;
    std::optional<uint16_t> port;
  };
  // Default ports are dropped: https on 443 gives no port_number and an origin without a port,
  // while 8080 is kept. 127.1 is IPv4 shorthand whose last part fills the low three bytes, giving
  // 127.0.0.1. A blob URL takes the origin of the https URL it wraps, while one wrapping a file
  // URL is null.
  const Case cases[] = {
      {"https://Example.COM:443/a", HostType::Domain, "https://example.com", std::nullopt},
      {"http://127.1:8080", HostType::Ipv4, "http://127.0.0.1:8080", 8080},
      {"http://[0:0::1]/", HostType::Ipv6, "http://[::1]", std::nullopt},
      {"http://bücher.de", HostType::Domain, "http://xn--bcher-kva.de", std::nullopt},
      {"file:///etc/hosts", HostType::Empty, "null", std::nullopt},
      {"sc://Host:5/x", HostType::Opaque, "null", 5},
      {"mailto:a@b", HostType::None, "null", std::nullopt},
      {"blob:https://a.example:8443/uuid", HostType::None, "https://a.example:8443", std::nullopt},
      {"blob:file:///x", HostType::None, "null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->host_type(), c.type);
    EXPECT_EQ(u->origin(), c.origin);
    EXPECT_EQ(u->port_number(), c.port);
  }
  auto v6 = Url::parse("http://[fe80::1:2]/");
  ASSERT_TRUE(v6);
  // ipv6() holds the eight 16-bit pieces in order: fe80::1:2 expands to fe80,0,0,0,0,0,1,2, so
  // piece 0 is 0xfe80 and piece 7 is 2.
  EXPECT_EQ(v6->ipv6()[0], 0xfe80);
  EXPECT_EQ(v6->ipv6()[7], 2);
  EXPECT_EQ(Url::parse("http://10.1.2.3")->ipv4(), 0x0A010203u);
}

TEST(UrlParts, WithPathnameKeepsTheRest) {
  auto u = Url::parse("https://h.example/team/?q#f");
  ASSERT_TRUE(u);
  // Only the path is replaced; the query q and fragment f are kept as they were.
  auto v = u->with_pathname("/team/app");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->href(), "https://h.example/team/app?q#f");
}

// parse_limited bounds both the input and its serialisation by kUrlLengthLimit. The first two
// cases pin the boundary: the prefix plus limit-minus-prefix filler bytes is exactly the limit and
// is accepted, while one more byte is refused.
TEST(UrlLimit, TextAndSerialisationFromOutsideAreBounded) {
  const std::string prefix = "https://h.example/";
  struct Case {
    const char* name;
    std::string input;
    bool accepted;
  } cases[] = {
      {"exactly the limit", prefix + std::string(quvo::platform::kUrlLengthLimit - prefix.size(), 'a'), true},
      {"one byte over", prefix + std::string(quvo::platform::kUrlLengthLimit + 1 - prefix.size(), 'a'), false},
      // Each space becomes "%20": within the limit as written, three times over it once serialised.
      {"serialisation over", prefix + std::string(4000, ' ') + "a", false},
      // A long international host is refused before it reaches ICU.
      {"long host",
       "http://" +
           [] {
             // Each round adds four bytes (a, a two-byte letter and a dot), so the host grows
             // until it reaches at least 1 << 20 bytes.
             std::string host;
             while (host.size() < 1u << 20) host += "a\xC3\xBC.";
             return host;
           }(),
       false},
      {"not a URL", "no scheme", false},
  };
  for (const auto& c : cases) {
    const auto got = Url::parse_limited(c.input);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    // Only long refused inputs must report "too long"; the short non-URL fails for another reason,
    // whose text is not checked.
    if (!c.accepted && c.input.size() > 1000) {
      EXPECT_EQ(got.error(), "too long") << c.name;
    }
    if (c.accepted) {
      // An accepted input must serialise exactly as the unbounded parser does, so the limit
      // changes nothing for inputs within it.
      EXPECT_EQ(got->href(), Url::parse(c.input)->href()) << c.name;
    }
  }
}

TEST(UrlParts, InvalidUtf8BecomesReplacementCharacters) {
  auto u = Url::parse("http://h/\xff\xc3");
  ASSERT_TRUE(u);
  // The lone 0xff and the truncated lead byte 0xc3 each become U+FFFD, percent-encoded as its
  // three UTF-8 bytes.
  EXPECT_EQ(u->pathname(), "/%EF%BF%BD%EF%BF%BD");
}

// Known defects of Node 20's URL (Ada), where our answer is the standard's:
// - it leaves a final "." or ".." segment in place when an earlier segment merely begins with a
//   dot: http://h/b/.g/.?x gives http://h/b/.g/.?x where the standard gives http://h/b/.g/?x;
// - it accepts a label "xn---..." although a Punycode text cannot begin with its delimiter (RFC 3492,
//   section 6.2), so UTS #46 fails it.
bool known_node_defect(std::string_view input) {
  // An xn--- anywhere in the input counts, whatever part of the URL it is in.
  if (input.find("xn---") != std::string_view::npos) return true;
  // Query and fragment are cut off first, since dots in them are not path segments.
  input = input.substr(0, input.find_first_of("?#"));
  bool dotted_name_seen = false;
  size_t start = 0;
  while (start <= input.size()) {
    const size_t end = std::min(input.find_first_of("/\\", start), input.size());
    const std::string_view segment = input.substr(start, end - start);
    // Only these four spellings of a dot segment are recognised; any other mix of case or encoding
    // is treated as a plain name.
    const bool dot_segment = segment == "." || segment == ".." || segment == "%2e" || segment == "%2E%2e";
    if (dot_segment && dotted_name_seen) return true;
    if (!dot_segment && !segment.empty() && segment[0] == '.') dotted_name_seen = true;
    start = end + 1;
  }
  return false;
}

// Bounded differential run against Node's URL over generated http(s) inputs.
TEST(UrlDifferential, AgreesWithNodeOnGeneratedHttpInputs) {
  const char* schemes[] = {"http", "https", "HTTP", "hTTps"};
  const char* separators[] = {"://", ":/", ":", ":\\\\", ":///", "://\\"};
  const char* userinfos[] = {"", "", "", "user@", "u:p@", "a b:c@", "x@y@", ":@", "%41@"};
  const char* hosts[] = {"example.com",
                         "EXAMPLE.com",
                         "127.0.0.1",
                         "0x7f.1",
                         "[::1]",
                         "[0:0::1]",
                         "[::ffff:1.2.3.4]",
                         "xn--nxasmq6b.com",
                         "b\xc3\xbc"
                         "cher.de",
                         "exa%41mple.org",
                         "192.168.0.257",
                         "a..b",
                         "1.2.3.4.",
                         "%31%32%37.0.0.1",
                         "ex\tample.com",
                         "\xef\xbc\xa5"
                         "xample.com",
                         "a_b.com",
                         "1e.2",
                         "0300.0250.0.1",
                         "4294967295",
                         "4294967296",
                         "foo.09",
                         "[1::2::3]",
                         "a%2fb",
                         "ex ample",
                         "EX.\xe3\x80\x82"
                         "com"};
  const char* ports[] = {"", "", ":80", ":443", ":8080", ":0", ":65535", ":65536", ":", ":08", ":1a"};
  const char* segments[] = {"",  "a", ".", "..",  "%2e", "%2E%2e", "b c",   "\xc3\xbc", "{}",
                            "|", "^", "`", "x;y", "%zz", "C:",     "~user", "\""};
  const char* queries[] = {"", "", "?", "?a=b", "?'x'", "?a b", "?\xc3\xbc", "?#", "?a?b", "?<>"};
  const char* fragments[] = {"", "", "#", "#frag", "#a b`", "#\xc3\xa9", "##"};
  // A fixed seed makes the 4000 inputs the same on every run, so a mismatch can be reproduced.
  std::mt19937 rng(20261214);
  // Empty strings are repeated in some lists to make an empty part more likely to be picked.
  const auto pick = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
  std::vector<std::string> inputs;
  for (int i = 0; i < 4000; ++i) {
    const std::string scheme = pick(schemes);
    std::string s = scheme + pick(separators) + pick(userinfos) + pick(hosts) + pick(ports);
    const int n = static_cast<int>(rng() % 4);
    // Zero to three path segments, each preceded by a slash four times in five and by a backslash
    // otherwise.
    for (int k = 0; k < n; ++k) s += (rng() % 5 ? "/" : "\\") + pick(segments);
    s += pick(queries) + pick(fragments);
    // One input in four gets a printable ASCII character (0x20 to 0x7e, 95 values) inserted. The
    // position runs from just past the scheme's first following character up to s.size(), which
    // appends. The loop below steps over UTF-8 continuation bytes so no multi-byte character is
    // split.
    if (rng() % 4 == 0) {
      size_t at = scheme.size() + 1 + rng() % (s.size() - scheme.size());
      while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
      s.insert(at, 1, static_cast<char>(0x20 + rng() % 95));
    }
    inputs.push_back(s);
  }
  const quvo::test::TempDir dir("url-diff-");
  {
    // One JSON string per line lets tabs, backslashes and non-ASCII bytes survive the trip; the
    // block closes the file before node reads it.
    std::ofstream out(dir / "inputs.jsonl");
    for (const auto& s : inputs) out << Json(s).dump() << "\n";
  }
  // For each input line, in order, the script prints the href as a JSON string, or null when new
  // URL throws, which is the encoding compared below.
  const std::string script =
      "const lines=require('fs').readFileSync(process.argv[2],'utf8').split('\\n').filter(Boolean);"
      "const out=lines.map(l=>{try{return JSON.stringify(new URL(JSON.parse(l)).href)}catch(e){return 'null'}});"
      "process.stdout.write(out.join('\\n')+'\\n');";
  {
    std::ofstream out(dir / "run.js");
    out << script;
  }
  const std::string command = "node " + (dir / "run.js").string() + " " + (dir / "inputs.jsonl").string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, got);
  // A non-zero status from pclose means node was missing or failed, so no comparison is attempted.
  ASSERT_EQ(pclose(pipe), 0) << "node did not run";
  std::istringstream lines(output);
  std::string line, mismatches;
  size_t i = 0, differing = 0;
  // Outputs are paired with inputs by position; i stops at the input count even if node printed
  // extra lines.
  for (; std::getline(lines, line) && i < inputs.size(); ++i) {
    const Json want = Json::parse(line);
    auto mine = Url::parse(inputs[i]);
    // A failed parse becomes JSON null, the same value node's null line parses to.
    const Json have = mine ? Json(mine->href()) : Json();
    // A difference is excused only when known_node_defect recognises the input.
    if (want != have && known_node_defect(inputs[i])) continue;
    // Every difference is counted, but only the first 20 are written out.
    if (want != have && ++differing <= 20)
      mismatches += Json(inputs[i]).dump() + ": node " + want.dump() + ", ours " + have.dump() + "\n";
  }
  // Fewer output lines than inputs leave i short, so this catches node stopping early.
  EXPECT_EQ(i, inputs.size());
  EXPECT_EQ(differing, 0u) << mismatches;
}
