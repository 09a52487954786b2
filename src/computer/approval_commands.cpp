// The approval sheet's commands, the approver key's enrolment and the native confirmation.
#include "computer/approvals.h"
#include "computer/approver.h"
#include "computer/polkit.h"
#include "core/command_bodies.h"
#include "core/state.h"

namespace quvo::cmd {

Outcome approver_enroll(Invocation& inv) {
  if (auto enrolled = enroll_approver(*inv.app); !enrolled) return std::unexpected(enrolled.error());
  return Reply{};
}

Outcome approval_current(Invocation& inv) {
  auto current = current_approval(*inv.state);
  return Reply{current ? std::move(*current) : Json(nullptr)};
}

Outcome approval_decide(Invocation& inv) {
  if (auto decided = decide_approval(*inv.app, inv.integer("id"), inv.flag("allow"), inv.flag("always")); !decided)
    return std::unexpected(decided.error());
  return Reply{};
}

// The title, body and rows are read and typed by the dispatcher only: polkit shows its own words.
Outcome native_approve(Invocation&) {
  auto answer = native_approval_answer(polkit_check());
  if (!answer) return std::unexpected(answer.error());
  return Reply{std::move(*answer)};
}

}  // namespace quvo::cmd
