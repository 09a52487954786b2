// The HTTP client's JSON POST and its whole-request time-out, against loopback servers.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "platform/net/http.h"
#include "platform/net/http_body.h"
#include "unit/http_server.h"

using namespace std::chrono_literals;
namespace http = quvo::platform::http;

TEST(HttpClient, PostsJsonInOneRoundTrip) {
  TestServer server([](TestServer&, int fd) { TestServer::respond(fd, 201, R"({"ok":true})"); });
  const std::string big(5000, 'x');  // large enough that a client might first ask "Expect: 100-continue"
  const std::string json = R"({"code":")" + big + R"("})";
  auto got = http::post_json(server.origin() + "/v1/nodes/pair/cancel", json, 2s, {{"authorization", "Bearer t"}});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, R"({"ok":true})");
  const std::string request = server.request();
  EXPECT_TRUE(request.starts_with("POST /v1/nodes/pair/cancel HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\ncontent-type: application/json\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nauthorization: Bearer t\r\n"), std::string::npos);
  EXPECT_EQ(request.find("100-continue"), std::string::npos);
  EXPECT_TRUE(request.ends_with("\r\n\r\n" + json));
}

TEST(HttpClient, TimeOutCoversTheWholeRequest) {
  TestServer server([](TestServer& s, int) { s.hang(); });
  auto got = http::post_json(server.origin() + "/x", "{}", 300ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, http::Error::Kind::Transport);
  EXPECT_EQ(got.error().message, "The server did not answer in time.");
  EXPECT_NE(got.error().detail.find("timed out"), std::string::npos) << got.error().detail;
}

// Failures reach people as sentences; libcurl's own words stay in the detail for the log.
TEST(HttpClient, FailuresAreSentences) {
  const std::string closed = [] {
    TestServer gone([](TestServer&, int) {});
    return gone.origin();
  }();
  // Sends every request on: /loop to itself, /to-http to plain http, /to-ftp to another scheme.
  TestServer redirects([](TestServer& s, int fd) {
    const std::string request = s.request();
    const std::string to = request.starts_with("GET /to-http ")  ? s.origin() + "/loop"
                           : request.starts_with("GET /to-ftp ") ? "ftp://127.0.0.1/x"
                                                                 : "/loop";
    TestServer::respond(fd, 302, "", "Location: " + to + "\r\n");
  });
  http::GetOptions follow;
  follow.max_redirects = 5;
  follow.redirect_protocols = "https";
  http::GetOptions follow_http = follow;
  follow_http.redirect_protocols = "http,https";
  struct Case {
    std::string url;
    http::GetOptions options;
    const char* want;
  } cases[] = {
      {"file:///etc/hostname", {}, "The address is not an http or https address."},
      {closed + "/x", {}, "The server could not be reached. Check your internet connection."},
      {redirects.origin() + "/to-http", follow,
       "The server redirected the request to an insecure http address, which is not followed."},
      {redirects.origin() + "/to-ftp", follow_http,
       "The server redirected the request to an address that is not http or https."},
      {redirects.origin() + "/loop", follow_http, "The server redirected the request too many times."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = http::get(c.url, c.options);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, http::Error::Kind::Transport);
    EXPECT_EQ(got.error().message, c.want) << got.error().detail;
    EXPECT_FALSE(got.error().detail.empty());
  }
}

namespace {

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM").
size_t status_bytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key) && line[key.size()] == ':') return std::stoul(line.substr(key.size() + 1)) * 1024;
  return 0;
}

// Sends `head`, then the same 64 KiB piece until the client goes away.
void endless(int fd, const std::string& head) {
  TestServer::send_all(fd, head);
  const std::string piece(64 * 1024, 'x');
  while (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {
  }
}

}  // namespace

// What a server can make the client hold: memory follows the bytes that arrive, and the cap holds
// while they arrive, with or without an announced length. The peak is what counts: a body that is
// moved to a larger block holds both blocks for a moment.
TEST(HttpClient, MemoryFollowsTheBytesReceived) {
  constexpr size_t MiB = 1u << 20;
  struct Case {
    const char* name;
    TestServer::Behaviour behaviour;
    bool post;
    size_t max_body;
    std::optional<http::Error::Kind> want;  // none: the body arrives whole
    size_t most_held;                       // the peak resident size may grow by at most this
  } cases[] = {
      {"1 GiB announced, 10 bytes sent",
       [](TestServer& s, int fd) {
         TestServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n0123456789");
         s.hang();
       },
       false, 2048 * MiB, http::Error::Kind::Unfinished, 32 * MiB},
      {"8 GiB announced over the cap",
       [](TestServer&, int fd) { endless(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8589934592\r\n\r\n"); }, false,
       64 * MiB, http::Error::Kind::TooLarge, 32 * MiB},
      {"an endless body without a length",
       [](TestServer&, int fd) { endless(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"); }, false, 64 * MiB,
       http::Error::Kind::TooLarge, 80 * MiB},
      {"a whole body without a length, just under the cap",
       [](TestServer&, int fd) {
         TestServer::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         const std::string piece(MiB, 'x');
         for (int i = 0; i < 63; ++i) TestServer::send_all(fd, piece);
       },
       false, 64 * MiB, std::nullopt, 80 * MiB},
      {"an endless answer to a POST, default cap",
       [](TestServer&, int fd) { endless(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"); }, true, 0,
       http::Error::Kind::TooLarge, 32 * MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.behaviour);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const size_t before = status_bytes("VmRSS");
    http::GetOptions options;
    // Only the hung body ends by its time-out; the others end at the cap or their end, however slowly
    // a busy machine moves their bytes.
    options.timeout = c.want == http::Error::Kind::Unfinished ? 3s : 60s;
    options.max_body = c.max_body;
    auto got = c.post ? http::post_json(server.origin() + "/x", "{}", 60s) : http::get(server.origin() + "/x", options);
    const size_t peak = status_bytes("VmHWM");
    if (c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, *c.want) << got.error().message;
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->body.size(), 63 * MiB);
    }
    EXPECT_LT(peak - before, c.most_held) << "held " << (peak - before) / MiB << " MiB";
  }
}

// A body that cannot arrive in its time at the rate it is getting fails as soon as that shows,
// instead of holding the request for its whole time-out, with or without a length, and also when
// most of it came at once; one that can is left alone.
TEST(HttpClient, TrickleThatCannotFinishInTimeStops) {
  // `burst` bytes at once, then 100 bytes every 50 ms (2 KB/s) for at most 30 s.
  const auto trickle = [](std::string head, size_t burst) -> TestServer::Behaviour {
    return [head, burst](TestServer&, int fd) {
      TestServer::send_all(fd, "HTTP/1.1 200 OK\r\n" + head + "\r\n\r\n" + std::string(burst, 'x'));
      const std::string piece(100, 'x');
      for (int i = 0; i < 600 && ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0; ++i)
        std::this_thread::sleep_for(50ms);
    };
  };
  const auto whole = [](std::string head) -> TestServer::Behaviour {
    return [head](TestServer&, int fd) {
      TestServer::send_all(fd, "HTTP/1.1 200 OK\r\n" + head + "\r\n\r\n" + std::string(1000000, 'x'));
    };
  };
  struct Case {
    const char* name;
    TestServer::Behaviour behaviour;
    bool ok;
  } cases[] = {
      {"2 KB/s for 1 MB", trickle("Content-Length: 1000000", 0), false},
      {"800 KB of 1 MB at once, then 2 KB/s", trickle("Content-Length: 1000000", 800000), false},
      {"2 KB/s without a length, judged by the cap", trickle("Connection: close", 0), false},
      {"all at once", whole("Content-Length: 1000000"), true},
      {"all at once without a length", whole("Connection: close"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.behaviour);
    http::GetOptions options;
    options.timeout = 60s;  // longer than any trickle lasts: only the rate can end it
    options.max_body = 1000000;
    options.judge_rate_after = 500ms;
    options.rate_window = 500ms;
    auto got = http::get(server.origin() + "/x", options);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->body.size(), 1000000u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, http::Error::Kind::TooSlow) << got.error().message;
    }
  }
}

// The rate rule on a clock of its own: only the last window counts, so a burst followed by a trickle
// is judged by the trickle once the burst has left the window; a body without a length is judged by
// its cap; a download that can finish in time is never stopped.
TEST(BodyPace, JudgesByTheRateOfTheLastWindow) {
  using namespace std::chrono;
  constexpr uint64_t MB = 1000000;
  const http::BodyPace::Rule rule{minutes(30), seconds(10), seconds(20), 256 * MB};
  struct Case {
    const char* name;
    std::optional<uint64_t> total;
    uint64_t (*received)(int second);
    int not_before, by;  // the first second judged off track lies between these; 0: never
  } cases[] = {
      {"100 MB at 1 MB/s", 100 * MB, [](int s) -> uint64_t { return uint64_t(s) * MB; }, 0, 0},
      {"a slow minute, then 1 MB/s", 100 * MB,
       [](int s) -> uint64_t { return s < 60 ? s * 60000ull : 59 * 60000ull + (s - 59) * MB; }, 0, 0},
      {"90 of 100 MB at once, then 2 KB/s", 100 * MB, [](int s) -> uint64_t { return s ? 90 * MB + s * 2000ull : 0; },
       21, 24},
      {"2 KB/s without a length", std::nullopt, [](int s) -> uint64_t { return s * 2000ull; }, 10, 10},
      {"1 MB/s without a length", std::nullopt, [](int s) -> uint64_t { return uint64_t(s) * MB; }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = http::BodyPace::Clock::time_point();
    http::BodyPace pace(rule, start);
    int off_track = 0;
    for (int s = 0; s <= 600 && !off_track; ++s)
      if (!pace.on_track(start + seconds(s), c.received(s), c.total)) off_track = s;
    if (c.by == 0) {
      EXPECT_EQ(off_track, 0);
    } else {
      EXPECT_GE(off_track, c.not_before);
      EXPECT_LE(off_track, c.by);
    }
  }
}
