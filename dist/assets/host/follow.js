// A page that shows this computer's state follows the host's news of it: each "node-status" (the
// helper started, stopped or lost its link) and each "pairing" step reads the state again.
import { traceFailure } from "./calls.js";

export const COMPUTER_EVENTS = ["node-status", "pairing"];

// Calls `onState(await read())` after each such event until the answered function is called.
export function followComputer(bridge, read, onState) {
  let stopped = false;
  let latest = 0;
  const refresh = async () => {
    const ticket = ++latest;
    const state = await read();
    // Only the newest read is shown, and nothing once the page stopped following.
    if (!stopped && ticket === latest) onState(state);
  };
  const subscriptions = COMPUTER_EVENTS.map((event) => Promise.resolve(bridge.listen(event, () => {
    if (!stopped) refresh().catch((error) => traceFailure(`reading the state after ${event}`, error));
  })).catch((error) => traceFailure(`listening to ${event}`, error)));
  return () => {
    stopped = true;
    for (const subscription of subscriptions) subscription.then((unlisten) => typeof unlisten === "function" && unlisten());
  };
}
