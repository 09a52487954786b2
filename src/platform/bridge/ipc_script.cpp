// The page side of the bridge, injected at document start into the top frame of the app pages. Its
// source is src/platform/bridge/ipc_bridge.js, compiled in as text at build time.
#include <string>

#include "ipc_bridge_source.h"
#include "platform/bridge/ipc.h"

namespace quvo::platform {

std::string bridge_script(std::string_view token) {
  std::string source = generated::kBridgeSource;
  const std::string mark = "@TOKEN@";
  source.replace(source.find(mark), mark.size(), std::string(token));
  return source;
}

}  // namespace quvo::platform
