// Learning how the program was installed in the background, once.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base/log.h"
#include "platform/update/updater.h"

namespace quvo::platform::updater {

struct InstallationProbe::Shared {
  Learn learn;
  std::mutex mutex;
  std::condition_variable learned;
  bool started = false;
  std::optional<std::optional<InstalledPackage>> answer;
};

InstallationProbe::InstallationProbe(Learn learn) : shared_(std::make_shared<Shared>()) {
  shared_->learn = std::move(learn);
}

void InstallationProbe::start() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->started) return;
    shared_->started = true;
  }
  // The thread keeps the shared part alive, so the probe may go before the answer comes.
  auto finish = [](const std::shared_ptr<Shared>& shared, std::optional<InstalledPackage> package) {
    std::lock_guard lock(shared->mutex);
    shared->answer = std::move(package);
    shared->learned.notify_all();
  };
  try {
    std::thread([shared = shared_, finish] { finish(shared, shared->learn()); }).detach();
  } catch (const std::system_error& e) {
    // Without a thread nothing is known to be installable: no update is offered.
    log_warn(platform_log_target("updater"), std::string("cannot learn how the program was installed: ") + e.what());
    finish(shared_, std::nullopt);
  }
}

std::optional<std::optional<InstalledPackage>> InstallationProbe::known() {
  start();
  std::lock_guard lock(shared_->mutex);
  return shared_->answer;
}

std::optional<InstalledPackage> InstallationProbe::wait() {
  start();
  std::unique_lock lock(shared_->mutex);
  shared_->learned.wait(lock, [this] { return shared_->answer.has_value(); });
  return *shared_->answer;
}

}  // namespace quvo::platform::updater
