// The tray's next event: the earliest calendar event still to come in the next day, sent to the
// host only when it changed.
import { firstChars } from "./text.js";
import { hostCall, traceFailure } from "../host/calls.js";

export const TRAY_PERIOD_MS = 300_000;

// { title, url } of the next event, both null without one. Events are
// { title, start, end (ms since the epoch), allDay, cancelled, declined, conferenceUrl }.
export function nextEvent(events, now, locale) {
  const next = (Array.isArray(events) ? events : [])
    .filter((e) => !e.allDay && !e.cancelled && !e.declined && e.end > now)
    .sort((a, b) => a.start - b.start)[0];
  if (!next) return { title: null, url: null };
  const time = new Date(next.start).toLocaleTimeString(locale, { hour: "numeric", minute: "2-digit" });
  const title = firstChars(`${time} ${next.title || "(no title)"}`, 80);
  return { title, url: typeof next.conferenceUrl === "string" && next.conferenceUrl ? next.conferenceUrl : null };
}

// One page's feed: each run works out the next event and calls set_tray_next when it differs
// from what this page sent last (the first run always sends).
export class TrayFeed {
  #last = undefined;

  constructor({ bridge, signedIn, events, now = () => Date.now(), locale }) {
    this.bridge = bridge;
    this.signedIn = signedIn;
    this.events = events;
    this.now = now;
    this.locale = locale;
  }

  async run() {
    let next = { title: null, url: null };
    if (this.signedIn()) {
      const now = this.now();
      let events;
      try {
        events = await this.events(now, now + 24 * 3600 * 1000);
      } catch (error) {
        return traceFailure("the calendar query of the tray feed", error);
      }
      next = nextEvent(events, now, this.locale);
    }
    const key = JSON.stringify(next);
    if (key === this.#last) return;
    this.#last = key;
    await hostCall(this.bridge, "set_tray_next", next);
  }
}
