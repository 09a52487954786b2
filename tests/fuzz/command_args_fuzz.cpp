// Command arguments: a call's JSON text read against each row of the command table, as the bridge
// and the dispatcher read it (depth check, parse, then the row's keys). Properties: a reading that
// succeeds holds one value per argument; a failure text names the command.
#include "core/commands.h"
#include "fuzz_check.h"
#include "platform/base/json_dups.h"
#include "platform/bridge/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& table = quvo::command_table();
  quvo::CommandSpec spec = table[data[0] % table.size()];
  spec.injected.clear();  // the window and state are the dispatcher's, not the page's
  const std::string_view text = quvo::fuzz::text_of(data + 1, size - 1);
  if (!quvo::platform::json_depth_at_most(text, quvo::platform::kMaxCallDepth)) return 0;
  quvo::platform::Payload payload;
  payload.json = quvo::parse_json(text);
  if (payload.json.is_discarded()) return 0;
  payload.text = std::string(text);
  quvo::CallInput input;
  input.payload = &payload;
  const auto read = quvo::read_arguments(spec, input);
  if (read) {
    FUZZ_CHECK(read->args.size() == spec.args.size());
  } else {
    FUZZ_CHECK(read.error().find("`" + std::string(spec.name) + "`") != std::string::npos);
  }
  return 0;
}
