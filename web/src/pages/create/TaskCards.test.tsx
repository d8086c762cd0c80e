import { act, render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { trackerFixture } from '../../app/tasks/testTracker';
import { TaskCard, type TaskCardContext } from './TaskCards';

const id = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;

describe('task cards', () => {
  it('one task changing re-renders its own card only, among 200', async () => {
    const fx = await trackerFixture({});
    const ids = Array.from({ length: 200 }, (_, i) => id(i + 1));
    for (const t of ids) fx.tracker.setState(t, { id: t, status: 'queued', model: 'm', prompt: 'p', items: [], reservedCents: 0, createdAt: '' });
    const renders = new Map<string, number>();
    const ctx: TaskCardContext = {
      tracker: fx.tracker,
      total: ids.length,
      pollMessage: '',
      retries: new Map(),
      record: () => undefined,
      toAssetUrl: (p) => p,
      onOpen: () => undefined,
      onRetryDownload: () => undefined,
      onRender: (t) => renders.set(t, (renders.get(t) ?? 0) + 1),
    };
    const view = render(
      <div>
        {ids.map((t, i) => (
          <TaskCard key={t} id={t} index={i} ctx={ctx} />
        ))}
      </div>,
    );
    renders.clear();
    act(() => fx.tracker.setState(ids[7]!, { id: ids[7]!, status: 'running', model: 'm', prompt: 'p', items: [], reservedCents: 0, createdAt: '' }));
    expect([...renders.entries()]).toEqual([[ids[7], 1]]);
    expect(view.container.querySelector(`[data-task-id="${ids[7]}"]`)?.getAttribute('data-status')).toBe('running');
    view.unmount();
    fx.tracker.dispose();
  });
});
