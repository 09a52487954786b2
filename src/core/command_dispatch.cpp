// Running one call: inline on the main thread, or as a task that hands its body to the blocking pool
// and waits for it.
#include <exception>

#include "core/commands.h"
#include "core/state.h"
#include "platform/base/log.h"
#include "platform/base/runtime.h"

namespace quvo {
namespace {

// A call moved off the main thread: everything the task needs, nothing that lives there.
struct TaskCall {
  const CommandSpec* spec;
  platform::Payload payload;
  platform::Headers headers;
  platform::App* app;
  std::string window_label;
  platform::Responder responder;
};

void answer(platform::Responder& responder, Outcome outcome) {
  if (!outcome) return responder.reject(outcome.error());
  if (outcome->none) return;  // the program restarts; nothing is answered
  if (outcome->bytes) return responder.resolve_bytes(std::move(*outcome->bytes));
  if (outcome->parcel) return responder.resolve_parcel(std::move(*outcome->parcel));
  responder.resolve(outcome->json);
}

// A body that throws is a fault of the call, not of the process.
Outcome run_guarded(Body body, Invocation& inv) {
  try {
    return body(inv);
  } catch (const std::exception& e) {
    platform::JobFailure failure{platform::detail::next_job_number(), false, std::string(e.what())};
    platform::log_error("quvo_desktop_lib::cmds", std::string(inv.name) + ": " + failure.text());
    return std::unexpected(failure.text());
  } catch (...) {
    platform::JobFailure failure{platform::detail::next_job_number(), false, std::nullopt};
    return std::unexpected(failure.text());
  }
}

std::expected<Invocation, std::string> read_for_task(TaskCall& task) {
  CallInput input{&task.payload, &task.headers, task.app, nullptr, task.window_label, task.app->try_state<AppState>()};
  return read_arguments(*task.spec, input);
}

void run_task(std::shared_ptr<TaskCall> task) {
  auto inv = read_for_task(*task);
  if (!inv) return task->responder.reject(inv.error());
  // The whole body is the blocking job: a body is one synchronous call, so what it waits on (the
  // network, the node, the disk) cannot be split from it, and on a worker it would hold one of the few
  // threads that also serve the embedded files. The task holds nothing while it waits.
  auto shared_inv = std::make_shared<Invocation>(std::move(*inv));
  const CommandSpec* spec = task->spec;
  platform::spawn_blocking<Outcome>(
      [spec, shared_inv]() -> Outcome { return spec->body(*shared_inv); },
      [task](platform::JobOutcome<Outcome> outcome) {
        if (outcome) return answer(task->responder, std::move(*outcome));
        if (task->spec->on_job_failure) return task->responder.resolve(task->spec->on_job_failure());
        platform::log_error("quvo_desktop_lib::cmds", std::string(task->spec->name) + ": " + outcome.error().text());
        task->responder.reject(outcome.error().text());
      });
}

}  // namespace

bool dispatch_command(platform::IpcCall& call) {
  const CommandSpec* spec = find_command(call.command);
  if (!spec) return false;
  // The channel gives every call the application, and the bodies rely on it: a call without it is a
  // fault of the channel, answered before anything is read.
  if (!call.app) {
    call.responder.reject("internal error: the call of " + std::string(spec->name) + " came without the application");
    return true;
  }
  if (spec->mode == Mode::MainThread) {
    std::shared_ptr<AppState> state = call.app->try_state<AppState>();
    CallInput input{&call.payload, &call.headers, call.app, call.window, call.window_label, std::move(state)};
    auto inv = read_arguments(*spec, input);
    if (!inv) {
      call.responder.reject(inv.error());
      return true;
    }
    answer(call.responder, run_guarded(spec->body, *inv));
    return true;
  }
  auto task = std::make_shared<TaskCall>(
      TaskCall{spec, std::move(call.payload), std::move(call.headers), call.app, call.window_label, call.responder});
  platform::spawn_task([task] { run_task(task); });
  return true;
}

}  // namespace quvo
