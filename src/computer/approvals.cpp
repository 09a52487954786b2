#include "computer/approvals.h"

namespace quvo {
// The approval queue is not built yet.
void update_approvals(platform::App&, const Json&) {}
}  // namespace quvo
