// Repeats a task with one request in flight at most: the next round is armed
// only after the previous answer (or failure) has come back, and nothing is
// armed after stop().

export function createPoller(task, intervalMs, { onError } = {}) {
  let timer = null;
  let stopped = true;
  let generation = 0;

  async function round(gen) {
    timer = null;
    if (stopped || gen !== generation) return;
    let again = true;
    try {
      again = (await task()) !== false;
    } catch (err) {
      again = onError ? onError(err) !== false : false;
    }
    if (stopped || gen !== generation || !again) return;
    timer = setTimeout(() => round(gen), intervalMs);
  }

  return {
    start({ immediate = true } = {}) {
      if (!stopped) return;
      stopped = false;
      generation += 1;
      const gen = generation;
      if (immediate) round(gen);
      else timer = setTimeout(() => round(gen), intervalMs);
    },
    stop() {
      stopped = true;
      generation += 1;
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
    get running() {
      return !stopped;
    },
  };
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
