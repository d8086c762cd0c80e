// One polling round with 200 tasks tracked, beside the same round with one
// task tracked: list answered at once, every status flipping each round so
// every task's state is replaced (the worst case for the page's subscribers).
import { bench, describe } from 'vitest';
import { trackerFixture } from '../app/tasks/testTracker';

const id = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;

async function round(count: number) {
  const ids = Array.from({ length: count }, (_, i) => id(i + 1));
  let flip = false;
  const fx = await trackerFixture({
    listTasks: async () => ids.map((t) => ({ id: t, status: flip ? 'running' : 'queued', model: 'm', createdAt: '2026-06-01T00:00:00Z' })),
  });
  for (const t of ids) fx.tracker.pollingSet.add(t);
  let listeners = 0;
  for (const t of ids) fx.tracker.subscribeTask(t, () => void listeners++);
  return async () => {
    flip = !flip;
    await fx.tracker.tick();
    return listeners;
  };
}

const many = await round(200);
const one = await round(1);

describe('a polling round', () => {
  bench('200 tasks tracked', async () => {
    await many();
  });
  bench('reference: 1 task tracked', async () => {
    await one();
  });
});
