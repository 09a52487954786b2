#pragma once
// The approval queue and the approval sheet. The poller hands over the node's pending approvals on every
// tick; one at a time is current and shown in the sheet ("approval"), with a notification and the event
// "approval-current". The sheet's page reads it with approval_current and answers with approval_decide;
// an allow is confirmed through polkit (or signed, where a platform key exists) before the node hears it.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/app/app.h"
#include "platform/base/json.h"

namespace quvo {

struct AppState;

// What the queue does to the desktop. The application's sheet shows the window "approval"; tests record.
class ApprovalSheet {
 public:
  virtual ~ApprovalSheet() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // "approval-current" to the window "approval", with the sheet payload or null.
  virtual void send(const Json& payload) = 0;
};

// The sheet of the running application: its window, notifications and events. Calls from any thread.
class AppApprovalSheet : public ApprovalSheet {
 public:
  explicit AppApprovalSheet(platform::App& app) : app_(app) {}
  void show() override;
  void hide() override;
  void notify(const std::string& title, const std::string& body) override;
  void send(const Json& payload) override;

 private:
  platform::App& app_;
};

inline constexpr std::string_view kApprovalTitle = "Quvo wants to use this computer";
inline constexpr std::string_view kRequestGone = "That request is gone.";

// "id-ts": "id" as a 64-bit signed integer (-1 when it is not one), then the compact JSON of "ts" (empty
// when missing).
std::string approval_identity(const Json& approval);

// The approval without "nonce", which never leaves the host toward the web client.
Json approval_for_ui(const Json& approval);

// "Allow Quvo AI to: " and the first 200 characters of the summary.
std::string approval_prompt(std::string_view summary);

// The current approval refreshed from the list while listed, else the first undecided one, else none.
std::optional<Json> pick_current_approval(const std::optional<Json>& current, const Json& list,
                                          const std::set<std::string>& decided);

// The sheet payload of the current approval, or none.
std::optional<Json> current_approval(const AppState& state);

// One poller tick: picks the current approval and, when it changed, shows or hides the sheet.
void update_approvals(AppState& state, ApprovalSheet& sheet, const Json& approvals);
void update_approvals(platform::App& app, const Json& approvals);

// The user's answer to the current approval, sent to the node as "approvals.resolve". Blocks on polkit
// and the node: call it on the blocking pool.
std::expected<void, std::string> decide_approval(AppState& state, ApprovalSheet& sheet, int64_t id, bool allow,
                                                 bool always);
std::expected<void, std::string> decide_approval(platform::App& app, int64_t id, bool allow, bool always);

}  // namespace quvo
