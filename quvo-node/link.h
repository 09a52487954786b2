#pragma once
// The node's link to the service: an authenticated request on the edge address that the service
// holds open and the node renews at once, so the link state the node reports is the truth of the
// last exchange. The request (tests/fixtures/backend-api.md):
//   POST {edge}/v1/nodes/link  {"deviceId", "wait": seconds}  authorization: Bearer <token of the pairing>
//   200 {"status":"ok"}  linked;  403 {"error":"revoked"}  the account removed this computer;
//   anything else, or no answer: not linked, tried again after 1, 2, 4 ... 30 s.
// On "revoked" the link writes revoked.json; `run` sees it and ends with code 3.
//
// The record (status "link" and link.json): {"state", "since", "next_retry_s", "last_error"}, state one
// of "connecting", "connected", "backoff", "revoked" or "stopped" (no credentials to link with, or the
// node is stopping).
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "home.h"

namespace quvo::node {

// Where and as whom the node links; empty members when the home holds no usable pairing.
struct LinkTarget {
  std::string url;        // the edge address + "/v1/nodes/link", ws(s) read as http(s)
  std::string device_id;  // tokens.json "deviceId"
  std::string token;      // tokens.json "token"
};
LinkTarget link_target(const Home& home);

class Link {
 public:
  // `wait_s`: how long each renewed request asks the service to hold it.
  Link(Home home, double started_at, int wait_s = 25);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts linking in a thread of its own; without credentials the record says "stopped" and why.
  void start();
  // Ends the request under way at once and waits for the thread.
  void stop();
  // The current record.
  Json record() const;

 private:
  void run(const LinkTarget& target);
  void set(const std::string& state, double since, Json next_retry_s, Json last_error);
  bool pause(double seconds);

  Home home_;
  int wait_s_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Json record_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace quvo::node
