#pragma once
// A new pairing written as one change. The pairing is config.json (the service addresses), tokens.json
// (the credentials) and paired.json (the record), and a new one ends an earlier revocation
// (revoked.json). Each file is staged beside its place as NAME.next; then pairing.next commits the
// change. Before the commit nothing of the old pairing has changed; after it, whoever comes next
// finishes the change: the writer itself, or the next `run`, `login` or `logout`, which settle the
// home before they read it. The revocation goes first, so the new pairing never shows as revoked.
// A writer killed at any point thus leaves the old pairing or the new one whole.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "home.h"

namespace quvo::node {

// The texts of the three files.
struct NewPairing {
  std::string config, tokens, paired;
};

// Writes the pairing. A failure before the commit leaves the old pairing; one while the staged files
// take their places (a folder in the way, say) leaves no pairing, never parts of two. `step` is for
// tests: it runs after each change to the home, named.
std::expected<void, std::string> save_pairing(const Home& home, const NewPairing& pairing,
                                              const std::function<void(std::string_view)>& step = {});

// Finishes a change that a killed writer committed, drops one it had not, and removes the staged
// files (NAME.tmp.PID.N) of writers that are gone. Waits while another process saves a pairing.
void settle_pairing(const Home& home);

}  // namespace quvo::node
