#pragma once
// The one JSON type of the program. Key order is kept as inserted, because several records sent to
// the web client and written to disk have a fixed member order.
#include <nlohmann/json.hpp>

namespace quvo {
using Json = nlohmann::ordered_json;
}
