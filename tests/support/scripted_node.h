#pragma once
// A node whose answer line to each operation the test sets; it records every request it gets. An
// operation without an answer is hung up on.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/json.h"
#include "support/node_server.h"

namespace quvo::test {

class ScriptedNode {
 public:
  explicit ScriptedNode(const std::filesystem::path& sock)
      : server_(sock, [this](int fd, const std::string& request) {
          Json doc = Json::parse(request, nullptr, false);
          const std::string op = doc.is_object() ? doc.value("op", "") : "";
          std::lock_guard lock(mutex_);
          ops_.push_back(op);
          requests_.push_back(std::move(doc));
          if (auto it = answers_.find(op); it != answers_.end()) NodeServer::send_all(fd, it->second + "\n");
        }) {}
  void answer(const std::string& op, const std::string& line) {
    std::lock_guard lock(mutex_);
    answers_[op] = line;
  }
  std::vector<std::string> take_ops() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    return std::exchange(ops_, {});
  }
  // The whole request lines as parsed, the token and request id included.
  std::vector<Json> take_requests() {
    std::lock_guard lock(mutex_);
    ops_.clear();
    return std::exchange(requests_, {});
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::vector<std::string> ops_;
  std::vector<Json> requests_;
  NodeServer server_;
};

inline std::string ok_line(const std::string& result) { return R"({"ok":true,"result":)" + result + "}"; }
inline std::string error_line(const std::string& code, const std::string& message) {
  return Json{{"ok", false}, {"error", message}, {"code", code}}.dump();
}

}  // namespace quvo::test
