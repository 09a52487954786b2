// server_discover against real HTTP servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "backend/server.h"
#include "unit/http_server.h"

using namespace std::chrono_literals;

namespace {

TestServer::Behaviour answer(int status, std::string body, std::string extra = "") {
  return [=](TestServer&, int fd) { TestServer::respond(fd, status, body, extra); };
}

}  // namespace

TEST(ServerDiscover, AnswersAndFailures) {
  struct Case {
    const char* what;
    TestServer::Behaviour behaviour;
    std::optional<uint16_t> status;  // none: an error is expected
    std::string body_or_error;       // the body, or a text the error must contain
  };
  const std::string max(16384, 'a');
  const Case cases[] = {
      {"200", answer(200, R"({"service":"quvo"})", "Content-Type: application/json\r\n"), 200, R"({"service":"quvo"})"},
      {"redirect not followed", answer(302, "moved", "Location: http://127.0.0.1:1/elsewhere\r\n"), 302, "moved"},
      {"404", answer(404, "nope"), 404, "nope"},
      {"500", answer(500, "broken"), 500, "broken"},
      {"exactly 16,384 bytes", answer(200, max), 200, max},
      {"16,385 bytes", answer(200, max + "b"), std::nullopt, "The answer is too large."},
      {"16,385 bytes without a length",
       [&](TestServer&, int fd) {
         TestServer::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + max + "b");
       },
       std::nullopt, "The answer is too large."},
      {"invalid UTF-8",
       answer(200,
              "a\xff"
              "b\xe2\x82"
              "c\xf0\x80\x80"),
       200,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"never answers", [](TestServer& s, int) { s.hang(); }, std::nullopt, "did not answer in time"},
      {"body too slow",
       [](TestServer& s, int fd) {
         TestServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
         s.hang();
       },
       std::nullopt, "did not arrive whole in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer server(c.behaviour);
    auto got = quvo::server_discover(server.origin(), 500ms);
    if (c.status) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->status, *c.status);
      EXPECT_EQ(got->body, c.body_or_error);
      const std::string request = server.request();
      EXPECT_TRUE(request.starts_with("GET /.well-known/quvo.json HTTP/1.1\r\n")) << request;
      EXPECT_NE(request.find("\r\naccept: application/json\r\n"), std::string::npos) << request;
      EXPECT_EQ(request.find("*/*"), std::string::npos) << "one accept header: " << request;
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(c.body_or_error), std::string::npos) << got.error();
    }
  }
}

TEST(ServerDiscover, RefusedAddressesAndUnreachableServers) {
  for (const char* address :
       {"http://127.0.0.1:9/", "http://127.0.0.1:9/team", "https://morlu.ai", "ftp://x.example"}) {
    auto got = quvo::server_discover(address, 500ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "This server address is not allowed.") << address;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto refused = quvo::server_discover(closed, 2s);  // bound but not listening: refused
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_NE(refused.error(), "This server address is not allowed.");
  EXPECT_EQ(quvo::to_json(quvo::Answer{302, "x"}).dump(), R"({"status":302,"body":"x"})");
}

// The command's own time-out: against a server that holds the connection and never answers, discovery
// gives up by itself with the time-out's sentence. The server lets go only when the test ends, so
// discovery cannot have ended on the server's side first.
TEST(ServerDiscover, GivesUpByItselfOnAServerThatNeverAnswers) {
  auto server = std::make_unique<TestServer>([](TestServer& s, int) { s.hang(); });
  auto discovery =
      std::async(std::launch::async, [origin = server->origin()] { return quvo::server_discover(origin); });
  // The deadline only keeps a discovery that never gives up from holding the test until it is killed.
  if (discovery.wait_for(60s) != std::future_status::ready) {
    server.reset();
    FAIL() << "discovery did not give up";
  }
  auto got = discovery.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The server did not answer in time.");
}
