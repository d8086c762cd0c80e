import { describe, expect, it } from 'vitest';
import type { CanvasRuns } from '../canvas/runs/executor';
import { deferred } from '../testing/fakeHost';
import { canvasRunsQueue, restServices } from './restHolder';
import type { AppServices } from './services';

const withRuns = (runs: Partial<CanvasRuns>) => ({ runs }) as unknown as AppServices;

describe('the services after the first frame', () => {
  it('are built once, however often they are asked for, and tell their listeners when they are there', async () => {
    let builds = 0;
    const arrival = deferred<AppServices>();
    const rest = restServices(() => {
      builds += 1;
      return arrival.promise;
    });
    let told = 0;
    rest.subscribe(() => (told += 1));
    const first = rest.load();
    const second = rest.load();
    expect(rest.get()).toBeNull();
    const services = withRuns({});
    arrival.resolve(services);
    expect(await first).toBe(services);
    expect(await second).toBe(services);
    expect([builds, told, rest.get()]).toEqual([1, 1, services]);
  });

  it('are asked for again after a build that failed', async () => {
    const answers = [Promise.reject(new Error('chunk missing')), Promise.resolve(withRuns({}))];
    const rest = restServices(() => answers.shift()!);
    await expect(rest.load()).rejects.toThrow('chunk missing');
    expect(rest.get()).toBeNull();
    await expect(rest.load()).resolves.toBeTruthy();
  });
});

describe('canvas work asked for before the canvas runs', () => {
  it('waits for them and runs in the order asked, also behind work still waiting when they arrive', async () => {
    const order: string[] = [];
    const arrival = deferred<AppServices>();
    const rest = restServices(() => arrival.promise);
    const toRuns = canvasRunsQueue(rest);
    const runs = { saveTaskProject: async (id: string) => void order.push(id) } as unknown as CanvasRuns;
    const early = [toRuns((r) => r.saveTaskProject('a')), toRuns((r) => r.saveTaskProject('b'))];
    expect(order).toEqual([]);
    // asked for once the runs are there, while the earlier work has not run yet: after it
    let late: unknown = null;
    rest.subscribe(() => (late = toRuns((r) => r.saveTaskProject('c'))));
    arrival.resolve(withRuns(runs));
    await Promise.all(early);
    await late;
    expect(order).toEqual(['a', 'b', 'c']);
    // with nothing waiting, at once
    void toRuns((r) => r.saveTaskProject('d'));
    expect(order).toEqual(['a', 'b', 'c', 'd']);
  });

  it('fails with the build when the runs cannot arrive', async () => {
    const rest = restServices(() => Promise.reject(new Error('chunk missing')));
    const toRuns = canvasRunsQueue(rest);
    await expect(toRuns(() => 'done')).rejects.toThrow('chunk missing');
  });
});
