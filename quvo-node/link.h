#pragma once
// The node's link to the service: an authenticated request on the edge address that the service
// holds open and the node renews at once, so the link state the node reports is the truth of the
// last exchange. The request (tests/fixtures/backend-api.md):
//   POST {edge}/v1/nodes/link  {"deviceId", "wait": seconds}  authorization: Bearer <token of the pairing>
//   200 {"status":"ok"}  linked;  403 {"error":"revoked"}  the account removed this computer;
//   anything else, or no answer: not linked, tried again after 1, 2, 4 ... 30 s.
// A "revoked" is believed only when the API address answers the same request (with "wait" 0) with it
// too; then the link writes revoked.json, and `run` sees it and ends with code 3.
//
// The token goes only where it is safe: https or wss to any host, plain http or ws only to this
// computer or the local network, and on this computer only to a listener of this user (or root).
//
// The record (status "link" and link.json): {"state", "since", "next_retry_s", "last_error"}, state one
// of "connecting", "connected", "backoff", "revoked" or "stopped" (no credentials to link with, an
// address the token may not go to, or the node is stopping).
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "home.h"
#include "http_client.h"
#include "log.h"
#include "stop_flag.h"

namespace quvo::node {

// Where and as whom the node links.
struct LinkTarget {
  std::string url;          // the edge address + "/v1/nodes/link", ws(s) read as http(s)
  std::string confirm_url;  // the API address + "/v1/nodes/link", empty when the token may not go there
  std::string device_id;    // tokens.json "deviceId"
  std::string token;        // tokens.json "token"
  std::string refusal;      // why the node does not link: no credentials, or an address the token may not go to
};
LinkTarget link_target(const Home& home);

// Why the token may not go to the other end of the connected socket `fd`: another account of this
// computer listens there, or the kernel cannot tell who listens on this computer's loopback.
std::optional<std::string> refuse_foreign_listener(int fd);

// The time the link measures answers by and waits with; tests give their own.
struct LinkClock {
  std::function<double()> now;                  // seconds on a steady clock
  std::function<bool(StopFlag&, double)> wait;  // waits the seconds unless stopped; true when stopped
};
LinkClock steady_link_clock();

// A renewed request never starts sooner than this after the one before, even when the service
// answers a held request at once.
inline constexpr double kMinLinkGapS = 1.0;

class Link {
 public:
  // `wait_s`: how long each renewed request asks the service to hold it.
  Link(Home home, double started_at, int wait_s = 25, LinkClock clock = steady_link_clock());
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts linking in a thread of its own; without credentials, or with an address the token may not
  // go to, the record says "stopped" and why.
  void start();
  // Ends the request under way at once and waits for the thread.
  void stop();
  // The current record.
  Json record() const;

 private:
  void run(const LinkTarget& target);
  bool revocation_confirmed(const LinkTarget& target, const std::vector<std::string>& headers);
  void set(const std::string& state, double since, Json next_retry_s, Json last_error);

  Home home_;
  int wait_s_;
  LinkClock clock_;
  mutable std::mutex mutex_;
  Json record_;
  StopFlag stop_;
  HttpClient edge_{refuse_foreign_listener};
  HttpClient api_{refuse_foreign_listener};
  RepeatLimit breaks_;
  std::thread thread_;
};

}  // namespace quvo::node
