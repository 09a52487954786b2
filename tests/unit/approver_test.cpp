// The approver key's signed texts, and the proof exchange with the real node using a software Ed25519 key
// (no platform key exists here, but the node checks every byte of what a key would sign).
#include "computer/approver.h"

#include <gtest/gtest.h>

#include "node/home.h"
#include "support/node_harness.h"
#include "support/scripted_node.h"
#include "support/software_key.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using test::SoftwareKey;

// op_canonical_value turns an op's items and flag into the text that gets signed: "apps.set" sorts
// by byte and drops duplicates ({"b","a","b"} gives "a\nb"), "approval.set" ignores the items and
// gives "on" or "off", "browsers.set" joins only the first item (or nothing) with the flag, and
// every other op gives an empty text.
TEST(ApproverTexts, CanonicalValuesOfEachOp) {
  struct Case {
    const char* op;
    std::vector<std::string> items;
    bool on;
    std::string expected;
  } cases[] = {
      {"apps.set", {"b", "a", "b"}, false, "a\nb"},
      {"apps.set", {}, true, ""},
      {"apps.set", {"Zed", "apple", "zed"}, false, "Zed\napple\nzed"},  // byte order, not letter order
      {"approval.set", {"ignored"}, true, "on"},
      {"approval.set", {}, false, "off"},
      {"browsers.set", {}, true, "\non"},
      {"browsers.set", {"quvo-chrome", "second"}, false, "quvo-chrome\noff"},
      {"resume", {"x"}, true, ""},
      {"something.else", {"x"}, true, ""},
  };
  // The op name is streamed on failure because several rows share an op, so the message alone
  // would not say which row broke.
  for (const auto& c : cases) EXPECT_EQ(op_canonical_value(c.op, c.items, c.on), c.expected) << c.op;
}

// Each signed text is a version tag line followed by its fields, one per line; free text is
// replaced by its SHA-256 hex, so a value holding a newline cannot add lines to the signed text.
TEST(ApproverTexts, SignedTextsLineByLine) {
  EXPECT_EQ(sha256_hex(""), kEmptyDigest);
  EXPECT_EQ(op_payload("resume", "", "ch-1", 1700000000),
            "morlu-op-v1\nresume\n" + kEmptyDigest + "\nch-1\n1700000000");
  // The value "on" is hashed rather than written raw, so the payload carries sha256_hex("on") in
  // the third line.
  EXPECT_EQ(op_payload("approval.set", "on", "c", 0), "morlu-op-v1\napproval.set\n" + sha256_hex("on") + "\nc\n0");
  // A negative first field (-5) is written with its sign, and the allow flag becomes the word
  // "allow" before the hashed message text.
  EXPECT_EQ(approval_payload(-5, "req-9", "n0nce", true, "Open a file", 42),
            "morlu-approval-v1\n-5\nreq-9\nn0nce\nallow\n" + sha256_hex("Open a file") + "\n42");
  // An empty request id and nonce still take their own lines, which gives two blank lines in a
  // row; a false flag writes "deny".
  EXPECT_EQ(approval_payload(7, "", "", false, "", 1), "morlu-approval-v1\n7\n\n\ndeny\n" + kEmptyDigest + "\n1");
  // The largest 64-bit unsigned value is printed as its full decimal digits, so the last field of
  // the enrol text neither wraps nor switches to exponent form.
  EXPECT_EQ(enroll_payload("dev-42", "ch", "PUB_key-", 18446744073709551615u),
            "morlu-enroll-v1\ndev-42\nch\nPUB_key-\n18446744073709551615");
  // The proof's "ts" is a JSON integer, not a text.
  EXPECT_EQ(OpProof({"ch", 12, "c2ln"}).to_json().dump(), R"({"challenge":"ch","ts":12,"sig":"c2ln"})");
}

// key_fingerprint decodes base64url text and keeps the first 16 hex characters of the SHA-256 of
// the bytes; text that is not exact base64url gives nullopt instead of a fingerprint.
TEST(ApproverTexts, Base64urlAndFingerprints) {
  const std::vector<uint8_t> bytes{0xfb, 0xff, 0xfe, 0x01};
  EXPECT_EQ(base64url(bytes), "-__-AQ");  // URL-safe alphabet, no padding
  const std::string digest_prefix = sha256_hex(std::string("\xfb\xff\xfe\x01", 4)).substr(0, 16);
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"-__-AQ", digest_prefix},
      {"-__-AQ==", digest_prefix},
      {"+//+AQ", std::nullopt},   // the standard alphabet is refused
      {"-__-AR", std::nullopt},   // spare low bits set
      {"-__-A", std::nullopt},    // a length no encoding has
      {"-_=_-AQ", std::nullopt},  // padding in the middle
      {"", sha256_hex("").substr(0, 16)},
  };
  // Four bytes are 32 bits, which fill six characters of 6 bits (36 bits), so the last character
  // carries 4 spare bits that must be zero; "AR" sets one of them and is refused, while one
  // trailing "==" pair is accepted.
  for (const auto& c : cases) EXPECT_EQ(key_fingerprint(c.text), c.expected) << c.text;
}

// approver_status turns the node's status, the local fingerprint and whether a key exists into one
// word: no answer or no "approver" member gives "unsupported", no key gives "no_key", "enrolled"
// other than the boolean true gives "needs_enrolment", and then key_id must equal the fingerprint
// for "ready".
TEST(ApproverTexts, StatusWord) {
  // The node reports the enrolled key as key_id "abcd"; a fingerprint that differs in one
  // character ("abce") or is absent counts as "mismatch".
  const Json ready = R"({"approver":{"enrolled":true,"key_id":"abcd"}})"_json;
  struct Case {
    const char* name;
    std::optional<Json> status;
    std::optional<std::string> fingerprint;
    bool has_key;
    const char* expected;
  } cases[] = {
      {"node did not answer", std::nullopt, "abcd", true, "unsupported"},
      {"no approver member", Json{{"node_id", "x"}}, "abcd", true, "unsupported"},
      {"Linux: no key", ready, std::nullopt, false, "no_key"},
      {"enrolled as a string", R"({"approver":{"enrolled":"true"}})"_json, "abcd", true, "needs_enrolment"},
      {"not enrolled", R"({"approver":{"enrolled":false}})"_json, "abcd", true, "needs_enrolment"},
      {"approver not an object", R"({"approver":true})"_json, "abcd", true, "needs_enrolment"},
      {"same key", ready, "abcd", true, "ready"},
      {"other key", ready, "abce", true, "mismatch"},
      {"no fingerprint", ready, std::nullopt, true, "mismatch"},
  };
  // A pointer to the optional's JSON, or nullptr when the node did not answer, is how
  // approver_status tells no answer apart from an answer without an approver member.
  for (const auto& c : cases)
    EXPECT_EQ(approver_status(c.status ? &*c.status : nullptr, c.fingerprint, c.has_key), c.expected) << c.name;
}

// The exchange with the real node: what is passed through, enrolment, and proofs the node accepts.
class ApproverWithNode : public ::testing::Test {
 protected:
  // Each test starts from a home folder already paired as "dev-approver", so the node started in
  // it takes calls from this client.
  void SetUp() override { test::write_paired(dir_.path(), "dev-approver"); }
  NodeHome home() const { return {dir_.path(), {}}; }
  test::TempDir dir_;
};

// With nothing enrolled the node asks for no proof, so a null key is enough; after enrolment it
// does ask, and a null key then fails locally before the node changes anything.
TEST_F(ApproverWithNode, EmptySlotOnLinux) {
  test::RunningNode node(dir_.path());
  ASSERT_TRUE(node.wait_ready()) << node.log();
  // Nothing enrolled: the node's answer passes through.
  auto set = node_call_with_proof(home(), nullptr, "approval.set", "on", "p", Json{{"on", true}});
  ASSERT_TRUE(set) << node_error_message(set.error());
  EXPECT_EQ(*set, Json({{"approval", true}}));
  EXPECT_EQ(enroll_approver(home(), nullptr), std::unexpected(std::string(kNoSecureKey)));

  SoftwareKey key;
  ASSERT_TRUE(enroll_approver(home(), &key));
  // The software key records each text it is asked to show; enrolment asks exactly once, with
  // kEnrolPrompt.
  EXPECT_EQ(key.prompts, std::vector<std::string>{std::string(kEnrolPrompt)});
  const Json status = node.result("status");
  // The status is read again from the running node, and "ready" needs its key_id to equal the
  // fingerprint of this key's public key text, so it shows the node stored this key.
  EXPECT_EQ(approver_status(&status, key_fingerprint(*key.public_key()), true), "ready");
  // Once the node demands proof, an empty slot answers with the set-up sentence.
  EXPECT_EQ(node_call_with_proof(home(), nullptr, "approval.set", "off", "p", Json{{"on", false}}),
            std::unexpected(NodeError::local(std::string(kKeyNotSetUp))));
  EXPECT_EQ(node.result("status")["computer"]["approval"], true);
}

// Each case builds its canonical text from the same items it sends in params, so the node, which
// checks every byte of the signed text against the params, accepts the proof; the apps case also
// carries duplicates and a stale "proof" member and still succeeds.
TEST_F(ApproverWithNode, ProofsTheNodeAccepts) {
  test::RunningNode node(dir_.path());
  ASSERT_TRUE(node.wait_ready()) << node.log();
  SoftwareKey key;
  ASSERT_TRUE(enroll_approver(home(), &key));

  struct Case {
    const char* op;
    std::string canonical;
    Json params;
  } cases[] = {
      {"approval.set", op_canonical_value("approval.set", {}, true), Json{{"on", true}}},
      {"apps.set", op_canonical_value("apps.set", {"org.gnome.Nautilus", "firefox", "firefox"}, false),
       Json{{"apps", {"org.gnome.Nautilus", "firefox", "firefox"}}, {"proof", "stale"}}},
      {"resume", op_canonical_value("resume", {}, false), Json::object()},
  };
  for (const auto& c : cases) {
    auto done = node_call_with_proof(home(), &key, c.op, c.canonical, "Allow it", c.params);
    EXPECT_TRUE(done) << c.op << ": " << node_error_message(done.error());
  }
  // A canonical text that does not match the params is caught by the node.
  auto forged = node_call_with_proof(home(), &key, "approval.set", "on", "p", Json{{"on", false}});
  ASSERT_FALSE(forged);
  EXPECT_EQ(node_error_message(forged.error()), "The proof does not match this computer's approval key.");

  // A key that refuses to sign becomes a local error: a cancel gives "cancelled", and a failure
  // gives the fixed sentence with the key's reason appended.
  key.refuse = ApprovalKeyError::cancelled();
  EXPECT_EQ(node_call_with_proof(home(), &key, "approval.set", "on", "p", Json{{"on", true}}),
            std::unexpected(NodeError::local("cancelled")));
  key.refuse = ApprovalKeyError::failed("no secure hardware");
  EXPECT_EQ(node_call_with_proof(home(), &key, "approval.set", "on", "p", Json{{"on", true}}),
            std::unexpected(NodeError::local("This computer cannot create an approval key: no secure hardware")));
}

// The scripted node answers each op with a queued line and records every request, so each case
// checks both the result and the exact order of ops sent: one proof_required leads to one
// challenge fetch and one retry, and a second proof_required is returned, not retried.
TEST(ApproverExchange, RequestsSentForEachNodeAnswer) {
  test::TempDir dir;
  test::ScriptedNode node(dir / "node.sock");
  const NodeHome home{dir.path(), {}};
  SoftwareKey key;
  const std::string proof_required = test::error_line("proof_required", "Needs proof.");
  struct Case {
    const char* name;
    std::string op_answer;
    std::optional<std::string> challenge_answer;
    NodeResult expected;
    std::vector<std::string> ops;
  } cases[] = {
      // The node's errors pass through with their codes, so callers can branch on them.
      {"other code: no challenge fetched",
       test::error_line("busy", "Busy now."),
       std::nullopt,
       std::unexpected(NodeError{NodeErrorKind::Api, "busy", "Busy now."}),
       {"apps.set"}},
      {"proof demanded twice: answered once",
       proof_required,
       test::ok_line(R"({"challenge":"c1"})"),
       std::unexpected(NodeError{NodeErrorKind::Api, "proof_required", "Needs proof."}),
       {"apps.set", "approver.challenge", "apps.set"}},
      {"challenge missing",
       proof_required,
       test::ok_line(R"({"challenge":7})"),
       std::unexpected(NodeError::local(std::string(kNoChallenge))),
       {"apps.set", "approver.challenge"}},
      {"challenge refused",
       proof_required,
       test::error_line("failed", "No challenges today."),
       std::unexpected(NodeError{NodeErrorKind::Api, "failed", "No challenges today."}),
       {"apps.set", "approver.challenge"}},
      {"passed through", test::ok_line(R"({"apps":[]})"), std::nullopt, Json{{"apps", Json::array()}}, {"apps.set"}},
  };
  for (const auto& c : cases) {
    node.answer("apps.set", c.op_answer);
    if (c.challenge_answer) node.answer("approver.challenge", *c.challenge_answer);
    // The canonical text is empty and the prompt is "p"; only the node's scripted answers change
    // from case to case.
    EXPECT_EQ(node_call_with_proof(home, &key, "apps.set", "", "p", Json{{"apps", Json::array()}}), c.expected)
        << c.name;
    // Taking the requests after each case empties the record, so the next case's order of ops
    // starts from nothing.
    auto requests = node.take_requests();
    std::vector<std::string> ops;
    for (const auto& r : requests) ops.push_back(r.value("op", ""));
    EXPECT_EQ(ops, c.ops) << c.name;
    // Only the retried case sends three requests, and the third carries the proof built from
    // challenge "c1".
    if (ops.size() == 3) {
      const Json& proof = requests[2]["proof"];
      EXPECT_EQ(proof["challenge"], "c1");
      EXPECT_TRUE(proof["ts"].is_number_unsigned());
      // 64 bytes are 512 bits, and 512 / 6 = 85.3 rounds up to 86 characters when no padding is
      // added.
      EXPECT_EQ(proof["sig"].get<std::string>().size(), 86u) << "64 bytes, base64url without padding";
    }
  }
  // Enrolment without a key sends nothing at all.
  node.take_ops();
  EXPECT_EQ(enroll_approver(home, nullptr), std::unexpected(std::string(kNoSecureKey)));
  EXPECT_TRUE(node.take_ops().empty());
}

}  // namespace
}  // namespace quvo
