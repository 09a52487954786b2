// The HTTP client's JSON POST and its whole-request time-out, against loopback servers.
#include <gtest/gtest.h>

#include "platform/http.h"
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
  EXPECT_NE(got.error().message.find("timed out"), std::string::npos) << got.error().message;
}

TEST(HttpClient, OnlyHttpAndHttps) {
  auto got = http::get("file:///etc/hostname", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, http::Error::Kind::Transport);
}
