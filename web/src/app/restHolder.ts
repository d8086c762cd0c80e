// The root's services that arrive after its first frame: built once, on the first ask, and the
// canvas runs' work that comes before them kept in order until they are there.
import type { CanvasRuns } from '../canvas/runs/executor';
import type { AppServices, RestServices } from './services';

export function restServices(build: () => Promise<AppServices>): RestServices {
  let built: AppServices | null = null;
  let arriving: Promise<AppServices> | null = null;
  const listeners = new Set<() => void>();
  return {
    get: () => built,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    // a chunk that failed to arrive is asked for again at the next load
    load: () =>
      (arriving ??= build().then(
        (services) => {
          built = services;
          for (const listener of [...listeners]) listener();
          return services;
        },
        (error: unknown) => {
          arriving = null;
          throw error;
        },
      )),
  };
}

/**
 * Runs work on the canvas runs at once while they are there and no earlier work waits for them;
 * otherwise once they have arrived, in the order asked.
 */
export function canvasRunsQueue(rest: RestServices) {
  let waiting = 0;
  return <T,>(work: (runs: CanvasRuns) => T | Promise<T>): T | Promise<T | undefined> => {
    const runs = rest.get()?.runs;
    if (runs && waiting === 0) return work(runs);
    waiting += 1;
    return rest.load().then(
      (services) => {
        waiting -= 1;
        return services.runs ? work(services.runs) : undefined;
      },
      (error: unknown) => {
        waiting -= 1;
        throw error;
      },
    );
  };
}
