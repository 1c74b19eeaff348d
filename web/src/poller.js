// Repeats a task with one request in flight at most: the next round is armed
// only after the previous answer (or failure) has come back, and nothing is
// armed after stop().

export function createPoller(task, intervalMs, { onError } = {}) {
  let timer = null;
  let stopped = true;
  let inFlight = false;
  let rerun = false; // a round was asked for while one was in flight

  async function round() {
    timer = null;
    if (stopped || inFlight) return;
    inFlight = true;
    let again;
    try {
      again = (await task()) !== false;
    } catch (err) {
      again = onError ? onError(err) !== false : false;
    }
    inFlight = false;
    if (stopped) return;
    if (rerun) {
      rerun = false;
      round();
      return;
    }
    if (!again) {
      stopped = true;
      return;
    }
    timer = setTimeout(round, intervalMs);
  }

  // A round now, or right after the answer that is still awaited.
  function now() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (inFlight) rerun = true;
    else round();
  }

  const poller = {
    start({ immediate = true } = {}) {
      if (!stopped) return;
      stopped = false;
      rerun = false;
      if (immediate) now();
      else timer = setTimeout(round, intervalMs);
    },
    // Asks for a round now (starting the poller again if it had ended),
    // still never with two requests in flight.
    refresh() {
      if (stopped) poller.start();
      else now();
    },
    stop() {
      stopped = true;
      rerun = false;
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
    get running() {
      return !stopped;
    },
  };
  return poller;
}

// What a view owns while it is shown: its pollers and other clean-ups, ended
// together when the view is left.
export class Scope {
  constructor() {
    this.alive = true;
    this.cleanups = [];
  }

  poller(task, intervalMs, options) {
    const p = createPoller(task, intervalMs, options);
    this.cleanups.push(() => p.stop());
    return p;
  }

  onDispose(fn) {
    this.cleanups.push(fn);
  }

  dispose() {
    this.alive = false;
    for (const fn of this.cleanups.splice(0)) fn();
  }
}
