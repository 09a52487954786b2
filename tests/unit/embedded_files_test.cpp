// Serving the embedded web client: fallbacks, content types and the policy header.
#include <gtest/gtest.h>

#include "context/context.h"
#include "context/generated.h"
#include "platform/app/content_type.h"
#include "platform/app/embedded_files.h"

using namespace quvo;
using platform::resolve_asset;
using platform::serve_request;

namespace {

// Builds the context once per process from the generated web client assets. value() throws if
// generation fails, so every test here that calls context() depends on that step succeeding.
const Context& context() {
  static Context c = generate_context(platform::WebClientAssets(generated::web_client_assets())).value();
  return c;
}

std::string header(const platform::Response& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "<none>";
}

}  // namespace

// Paths that name no file fall back to the entry page, and only the entry page carries a policy.
// So policy is true exactly where served_key is "/index.html".
TEST(EmbeddedFiles, ResolvesWithFallbacks) {
  struct Case {
    const char* path;
    const char* served_key;
    const char* type;
    bool policy;
  } cases[] = {
      {"", "/index.html", "text/html", true},
      {"/", "/index.html", "text/html", true},
      {"/app/devices", "/index.html", "text/html", true},
      {"/assets/", "/index.html", "text/html", true},              // a folder names no file
      {"/assets/missing-x.js", "/index.html", "text/html", true},  // HTML is recognised before the extension
      {"/missing.svg", "/index.html", "image/svg+xml", true},      // ".svg" skips the signature test
      {"/INDEX.HTML", "/index.html", "text/html", true},
      {"/index", "/index.html", "text/html", true},
      {"/assets/drop%2Dzone-CxGoBQk7.js", "/assets/drop-zone-CxGoBQk7.js", "text/javascript", false},
      {"//assets/drop-zone-CxGoBQk7.js", "/assets/drop-zone-CxGoBQk7.js", "text/javascript", false},
      {"/assets/empty.js", "/assets/empty.js", "text/javascript", false},
      {"/assets/site.css", "/assets/site.css", "text/css", false},
      {"/icon.svg", "/icon.svg", "image/svg+xml", false},
      {"/pixel.png", "/pixel.png", "image/png", false},
      {"/assets/nested/notes.txt", "/assets/nested/notes.txt", "text/plain", false},
      {"/%FF%FE", "/index.html", "text/html", true},  // invalid UTF-8 decodes to U+FFFD, then falls back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Paths are percent-decoded before lookup. For example, "%2D" becomes "-", so
    // "/assets/drop%2Dzone-CxGoBQk7.js" serves the real script, and a doubled leading slash
    // reaches the same key.
    auto served = resolve_asset(context().assets, context().csp, c.path);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(served->key, c.served_key);
    EXPECT_EQ(served->content_type, c.type);
    EXPECT_EQ(served->policy.has_value(), c.policy);
  }
  // The empty file resolves successfully with zero bytes rather than counting as missing, unlike
  // the unreadable stream in the test below.
  auto empty = resolve_asset(context().assets, context().csp, "/assets/empty.js");
  EXPECT_TRUE(empty->bytes.empty());
}

// The query and fragment are cut before lookup, and a bare origin or a lone slash both lead to the
// entry page. The origin passed as the last argument is what comes back in
// Access-Control-Allow-Origin.
TEST(EmbeddedFiles, ServesRequestsCutAtQueryAndFragment) {
  for (const char* url : {"app://localhost/index.html?win=win-3&sb=1&chat=abc", "app://localhost/index.html#quickask",
                          "app://localhost/", "app://localhost"}) {
    SCOPED_TRACE(url);
    auto r = serve_request(context().assets, context().csp, url, "app://localhost");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "Content-Type"), "text/html");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "app://localhost");
    EXPECT_NE(header(r, "Content-Security-Policy"), "<none>");
    EXPECT_NE(r.body.find("<div id=\"root\">"), std::string::npos);
  }
  // A script URL with a query still resolves to the script, and as an asset other than the entry
  // page it gets no policy header.
  auto script = serve_request(context().assets, context().csp, "app://localhost/assets/main.js?v=1", "app://localhost");
  EXPECT_EQ(header(script, "Content-Type"), "text/javascript");
  EXPECT_EQ(header(script, "Content-Security-Policy"), "<none>");
}

TEST(EmbeddedFiles, CorruptStreamCountsAsMissingAndNoEntryPageFails) {
  // The blob holds both entries by offset and length: the first four bytes for the broken script
  // and the fifth byte for the empty one. The test expects get() to return nothing for the first
  // entry and an empty string for the second.
  static const unsigned char blob[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x3B};
  const platform::AssetEntry entries[] = {{"/assets/broken.js", 0, 4}, {"/assets/empty.js", 4, 1}};
  platform::WebClientAssets assets({entries, blob, {}, {}});
  EXPECT_FALSE(assets.get("/assets/broken.js"));
  EXPECT_EQ(assets.get("/assets/empty.js"), "");
  // An entry that cannot be read is reported as not found, and the error names the key without its
  // leading slash.
  auto served = resolve_asset(assets, context().csp, "/assets/broken.js");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "asset not found: assets/broken.js");
  // These assets hold no entry page, so there is nothing to fall back to. The whole request fails
  // with status 500 and the error text as a plain-text body.
  auto r = serve_request(assets, context().csp, "app://localhost/", "app://localhost");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "asset not found: index.html");
  EXPECT_EQ(header(r, "Content-Type"), "text/plain");
}

// The entry page's policy must contain script-src with the two fixed sources followed by every
// hash from policy_hashes for "/index.html", in the order returned, ending in a semicolon.
TEST(EmbeddedFiles, PolicyHeaderCarriesEveryScriptHashInScriptSrc) {
  auto served = resolve_asset(context().assets, context().csp, "/");
  ASSERT_TRUE(served && served->policy);
  const std::string& policy = *served->policy;
  auto hashes = context().assets.policy_hashes("/index.html");
  // Identical empty scripts hash to the same value, yet both hashes are counted, so duplicates are
  // not removed.
  ASSERT_EQ(hashes.size(), 4u);  // one per fixture script, the two empty ones both kept
  std::string script_src = "script-src 'self' 'wasm-unsafe-eval'";
  for (auto h : hashes) script_src += " " + std::string(h);
  EXPECT_NE(policy.find(script_src + ";"), std::string::npos) << policy;
  // Twelve directives, the others untouched.
  EXPECT_EQ(std::count(policy.begin(), policy.end(), ';'), 11);
  // Twelve directives with eleven semicolons means no trailing separator. The style and form
  // directives keep their text, so only script-src is rewritten.
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
  EXPECT_NE(policy.find("form-action 'none'"), std::string::npos);
}

// Hashes are appended at the end of script-src. 'self' is inserted before them only when the
// directive lacks it, even next to 'none'. A repeated hash is appended twice.
TEST(EmbeddedFiles, PolicyWithHashesAddsSelfOnlyWhenMissing) {
  using platform::policy_with_hashes;
  EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src 'none'", {"'sha256-a'"}),
            "default-src 'self'; script-src 'none' 'self' 'sha256-a'");
  EXPECT_EQ(policy_with_hashes("script-src 'self' x", {"'sha256-a'", "'sha256-a'"}),
            "script-src 'self' x 'sha256-a' 'sha256-a'");
  // Blanks around and inside directives are collapsed and directives rejoined with "; ". With an
  // empty hash list, script-src is left as it was.
  EXPECT_EQ(policy_with_hashes(" img-src  a ;script-src 'self'", {}), "img-src a; script-src 'self'");
}

// A recognised signature or an HTML start decides the type first; otherwise the extension does,
// and an unknown or differently cased extension ends at text/html. The exception is ".svg", which
// wins even over a PNG signature. "<div>" counts as HTML but "<divx>" does not.
TEST(ContentType, SignatureThenExtension) {
  struct Case {
    std::string content;
    const char* path;
    const char* type;
  } cases[] = {
      {std::string("\0asm\1\0\0\0", 8), "/a.wasm", "application/wasm"},
      {"\x89PNG\r\n", "/a.png", "image/png"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "/a.webp", "image/webp"},
      {std::string("\0\0\1\0\1\0", 6), "/favicon.ico", "image/vnd.microsoft.icon"},
      {std::string("\0\0\0\x1C"
                   "ftypavif\0\0\0\0",
                   16),
       "/a.avif", "image/avif"},
      {std::string("\0\0\0\x20"
                   "ftypmif1\0\0\0\0mif1avif",
                   24),
       "/b.avif", "image/avif"},
      {std::string("wOFF\0\1\0\0", 8), "/f.woff", "application/font-woff"},
      {std::string("wOF2\0\1\0\0", 8), "/f.woff2", "application/font-woff"},
      {std::string("\0\1\0\0\0", 5), "/f.ttf", "application/font-sfnt"},
      {"  \n<!doctype html><html>", "/x", "text/html"},
      {"<div>", "/x.txt", "text/html"},
      {"<divx>", "/x.txt", "text/plain"},
      {"<svg/>", "/i.svg", "image/svg+xml"},
      {"\x89PNG", "/i.svg", "image/svg+xml"},
      {"body{}", "/a.css", "text/css"},
      {"x", "/a.mjs", "text/javascript"},
      {"x", "/a.JS", "text/html"},  // extensions are compared case-sensitively
      {"x", "/cmaps/LICENSE", "text/html"},
      {"x", "/data.json", "application/json"},
  };
  // Each failure prints the path, which is unique in this table, so the failing case can be told
  // apart.
  for (const auto& c : cases) EXPECT_EQ(platform::content_type_for(c.content, c.path), c.type) << c.path;
}

// Each maximal invalid prefix becomes one replacement character, so a truncated three-byte
// sequence yields one. Overlong and surrogate encodings have no valid prefix, so they are replaced
// byte by byte.
TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte on its own
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::utf8_lossy(c.in), c.out);
  // Both hex digit cases decode, so "%2f" becomes "/". "%zz" and the trailing "%4" are not two hex
  // digits, so they stay as written.
  EXPECT_EQ(platform::percent_decode_lossy("/a%20b%2fc%zz%4"), "/a b/c%zz%4");
}

#include "platform/app/csp.h"

// Which frames the windows let load: the policy's frame-src, read the way the web view reads it.
TEST(EmbeddedFiles, FrameSourcesOfThePolicy) {
  // Taken from the shared context, so these cases check the policy the app actually serves.
  const std::string policy = context().csp;
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://js.stripe.com/v3/frame.html", true},
      {"https://m.stripe.com/", true},  // a subdomain of the wildcard
      {"https://a.b.stripe.com/x", true},
      {"https://stripe.com/", false},          // the wildcard's own domain
      {"http://js.stripe.com/", false},        // another scheme
      {"https://js.stripe.com:8443/", false},  // another port
      {"https://js.stripe.com:443/", true},    // the default port, written out
      {"https://www.youtube-nocookie.com/embed/x", true},
      {"https://www.youtube.com/embed/x", false},
      {"https://evilstripe.com/", false},
      {"https://stripe.com.evil.example/", false},
      {"app://localhost/", false},  // no 'self'
      {"about:blank", false},
      {"not a url", false},
  };
  // A wildcard source admits subdomains at any depth but not its own bare domain or look-alike
  // names. Scheme and port must match, with 443 counting as the https default. The policy has no
  // 'self', so the app's own origin is refused, as are about:blank and text that does not parse as
  // a URL.
  for (const auto& c : cases) EXPECT_EQ(quvo::platform::csp_allows(policy, "frame-src", c.url), c.allowed) << c.url;
  // A scheme-only source admits any host of that scheme.
  EXPECT_TRUE(quvo::platform::csp_allows("media-src 'self' https:", "media-src", "https://any.example/v.mp4"));
  // A directive absent from the policy allows nothing; here frame-src does not borrow from
  // media-src.
  EXPECT_FALSE(quvo::platform::csp_allows("media-src 'self' https:", "frame-src", "https://any.example/"));
}
