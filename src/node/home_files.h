#pragma once
// The names both programs use for the node home: the files in it and the members of the node's
// "status" answer that the host reads. The node writes what the host reads, so each name is written
// once, here, and the node program includes this header as well.
namespace quvo::node_home {

// Files of the node home that the host reads or writes.
inline constexpr const char* kTokensFile = "tokens.json";           // the node's credentials
inline constexpr const char* kPairedFile = "paired.json";           // the pairing record
inline constexpr const char* kRevokedFile = "revoked.json";         // present while this computer is revoked
inline constexpr const char* kLinkFile = "link.json";               // the node's link record
inline constexpr const char* kConfigFile = "config.json";           // "api_url" and the "policy" the host edits
inline constexpr const char* kControlTokenFile = "control.token";   // the local API's token
inline constexpr const char* kEndpointFile = "node.endpoint";       // the local API's loopback address
inline constexpr const char* kSocketFile = "node.sock";             // the local API's Unix socket
inline constexpr const char* kStopReasonFile = "stop-reason.json";  // why the host stopped the node
inline constexpr const char* kSetupDoneFile = "setup-done";         // the host's marker: a node was set up
inline constexpr const char* kAutostartSetFile = "autostart-set";   // the host's marker: launch at login set once

// Members of the node's "status" answer that the host reads.
namespace status_key {
inline constexpr const char* kNodeId = "node_id";
inline constexpr const char* kName = "name";
inline constexpr const char* kLink = "link";
inline constexpr const char* kBrowsers = "browsers";
inline constexpr const char* kComputer = "computer";
inline constexpr const char* kPermissions = "permissions";  // in "computer"
inline constexpr const char* kAccessibility = "accessibility";
inline constexpr const char* kScreenRecording = "screen_recording";
inline constexpr const char* kInstalled = "installed";  // in "computer"
inline constexpr const char* kApproval = "approval";    // in "computer"
inline constexpr const char* kStopped = "stopped";      // in "computer"
inline constexpr const char* kApps = "apps";            // in "computer"
inline constexpr const char* kApprover = "approver";
inline constexpr const char* kEnrolled = "enrolled";  // in "approver"
inline constexpr const char* kKeyId = "key_id";       // in "approver"
inline constexpr const char* kScreenViewing = "screen_viewing";
inline constexpr const char* kActive = "active";  // in "screen_viewing"
inline constexpr const char* kViewer = "viewer";  // in "screen_viewing"
}  // namespace status_key

}  // namespace quvo::node_home
