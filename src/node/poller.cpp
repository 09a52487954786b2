/*
 * Runs the "node-poller" thread: a detached loop wakes every 700 ms, calls poll_once and hands
 * each outcome to the listener it was spawned with. poll_once asks the node's local API for
 * approvals.list on every tick and for a status on fresh ticks only. It merges what it gets into a
 * copy of the cached snapshot, swaps that into status_cache and reports whether the ChangeKey
 * moved. A tick counter chooses fresh ticks through poll_period, and main_window_shown blocks the
 * poller on the main thread each tick. The loop ends at its first wake-up after the supervisor
 * reports Stopped.
 */
#include "node/poller.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "core/state.h"
#include "node/local_api.h"
#include "platform/base/log.h"
#include "platform/base/runtime.h"

namespace quvo {

namespace {

using namespace std::chrono_literals;

void poll_loop(platform::App* app, const PollListener& listener) {
  pthread_setname_np(pthread_self(), "node-poller");
  // Without a registered AppState the thread ends at once, and the listener is never called.
  const auto state = app->try_state<AppState>();
  if (!state) return;
  uint32_t counter = 0;
  for (;;) {
    std::this_thread::sleep_for(700ms);
    if (supervisor_state(*state) == SupState::Stopped) return;
    // Counter 0 is always fresh, so the first tick fetches a status. With the window shown, ticks
    // 0, 4 and 8 are fresh; with it hidden, ticks 0, 20 and 40 are. Visibility is asked on every
    // tick, so the period follows it at once.
    listener(*app, poll_once(*state, counter % poll_period(main_window_shown(*app)) == 0));
    ++counter;
  }
}

}  // namespace

void spawn_poller(platform::App& app, PollListener listener) {
  try {
    std::thread(poll_loop, &app, std::move(listener)).detach();
  } catch (const std::system_error&) {
    // A poller that cannot start ends the process.
    platform::log_error("quvo_desktop_lib", "spawn poller");
    std::fputs("spawn poller\n", stderr);
    std::abort();
  }
}

bool main_window_shown(platform::App& app) {
  return platform::run_on_main_and_wait([&app] {
    const platform::WebWindow* main = app.window("main");
    return main && main->is_visible() && !main->is_minimized();
  });
}

Json fresh_status_params() { return Json{{"fresh", true}}; }

ChangeKey change_key(const Snapshot& s) {
  ChangeKey key{s.helper, s.paired, s.reachable, s.tray, s.approvals, s.revoked, std::nullopt, viewing_text(s.status)};
  if (s.link.is_object()) {
    const auto state = s.link.find("state");
    if (state != s.link.end() && state->is_string()) key.link_state = state->get<std::string>();
  }
  return key;
}

PollOutcome poll_once(AppState& state, bool fresh) {
  PollOutcome out;
  bool reachable = true;
  if (auto list = node_call(state.node_home, "approvals.list", Json::object(), 3s)) {
    if (list->is_array()) out.approvals = std::move(*list);
  } else {
    // Only NotRunning marks the node unreachable; any other failure still counts as reachable.
    reachable = list.error().kind != NodeErrorKind::NotRunning;
  }

  const Snapshot previous = state.status_cache.copy();
  // Starting from the previous snapshot keeps status, link and revoked from the last fresh tick
  // through the ticks between.
  Snapshot next = previous;
  next.helper = supervisor_state(state);
  next.paired = is_paired(state.node_home);
  next.reachable = reachable;
  next.approvals = out.approvals.size();
  if (!reachable) {
    next.status = nullptr;
    next.link = nullptr;
    // Even an unreachable node's revoked mark is reread from the home, but only on fresh ticks.
    if (fresh) next.revoked = is_revoked(state.node_home);
  } else if (fresh) {
    auto status = node_call(state.node_home, "status", fresh_status_params(), 3s);
    // A failed status call stores null. node_link then finds no link object in it and reads the
    // link from the home's files instead.
    next.status = status ? std::move(*status) : Json(nullptr);
    next.link = node_link(next.status, state.node_home).value_or(nullptr);
    next.revoked = is_revoked(state.node_home);
  }
  next.tray = tray_state(next);

  state.status_cache.swap(next);
  // Only the ChangeKey fields decide this. A status that differs only outside its link state and
  // viewing text is not announced.
  out.changed = change_key(previous) != change_key(next);
  out.snapshot = std::move(next);
  return out;
}

}  // namespace quvo
