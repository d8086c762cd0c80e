// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { systemClock } from './services';
import { createNotificationStore, type NoticeKind } from './notifications';

const texts = (store: ReturnType<typeof createNotificationStore>) => store.list().map((n) => `${n.kind}:${n.text}`);

describe('notifications', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('success and info vanish after 4500 ms; warnings and errors stay', () => {
    const store = createNotificationStore(systemClock);
    const kinds: NoticeKind[] = ['success', 'info', 'warning', 'error'];
    for (const kind of kinds) store.add({ kind, text: kind });
    vi.advanceTimersByTime(4499);
    expect(store.list()).toHaveLength(4);
    vi.advanceTimersByTime(1);
    expect(texts(store)).toEqual(['warning:warning', 'error:error']);
    vi.advanceTimersByTime(10 * 60 * 1000);
    expect(texts(store)).toEqual(['warning:warning', 'error:error']);
  });

  it('each expires 4500 ms after it was added, by one timer', () => {
    const store = createNotificationStore(systemClock);
    store.add({ kind: 'success', text: 'a' });
    vi.advanceTimersByTime(2000);
    store.add({ kind: 'info', text: 'b' });
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(2500);
    expect(texts(store)).toEqual(['info:b']);
    vi.advanceTimersByTime(2000);
    expect(store.list()).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('an equal kind and text is not shown twice', () => {
    const store = createNotificationStore(systemClock);
    store.add({ kind: 'error', text: '保存失败' });
    store.add({ kind: 'error', text: '保存失败' });
    store.add({ kind: 'warning', text: '保存失败' });
    expect(texts(store)).toEqual(['error:保存失败', 'warning:保存失败']);
  });

  it('six successes keep the newest five', () => {
    const store = createNotificationStore(systemClock);
    for (let i = 1; i <= 6; i++) store.add({ kind: 'success', text: `s${i}` });
    expect(store.list().map((n) => n.text)).toEqual(['s2', 's3', 's4', 's5', 's6']);
  });

  it('over five, the oldest transient goes first, else the oldest', () => {
    const store = createNotificationStore(systemClock);
    store.add({ kind: 'error', text: 'e1' });
    store.add({ kind: 'info', text: 'i1' });
    for (let i = 2; i <= 5; i++) store.add({ kind: 'error', text: `e${i}` });
    expect(store.list().map((n) => n.text)).toEqual(['e1', 'e2', 'e3', 'e4', 'e5']);
    store.add({ kind: 'warning', text: 'w1' });
    expect(store.list().map((n) => n.text)).toEqual(['e2', 'e3', 'e4', 'e5', 'w1']);
  });

  it('adding nothing clears the list; dismiss removes one', () => {
    const store = createNotificationStore(systemClock);
    const seen = vi.fn();
    store.subscribe(seen);
    store.add({ kind: 'error', text: 'a' });
    store.add({ kind: 'error', text: 'b' });
    store.dismiss(store.list()[0]!.id);
    expect(texts(store)).toEqual(['error:b']);
    store.add(null);
    expect(store.list()).toEqual([]);
    expect(seen).toHaveBeenCalledTimes(4);
  });
});
