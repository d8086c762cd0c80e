import { describe, expect, it, vi } from 'vitest';
import {
  applyLens,
  CAMERA_DAMAGED_MESSAGE,
  checkModel3dCamera,
  createViewSaveQueue,
  defaultModel3dCamera,
  filmSize,
  fitFrame,
  fovForFocalLength,
  listedFrameRatio,
  type Model3dCamera,
} from './camera';

const distance = (c: Model3dCamera) => Math.hypot(...c.position.map((p, i) => p - c.target[i]!));

describe('lens rules', () => {
  it('sizes film and field of view', () => {
    expect(filmSize([16, 9])).toEqual([36, 20.25]);
    expect(filmSize([9, 16])).toEqual([20.25, 36]);
    expect(fovForFocalLength(50, [3, 2])).toBeCloseTo((2 * Math.atan(24 / 100) * 180) / Math.PI, 10);
  });

  it('refuses a stored fov that does not match its lens', () => {
    const record = defaultModel3dCamera();
    expect(() => checkModel3dCamera(record)).not.toThrow();
    expect(() => checkModel3dCamera({ ...record, fov: record.fov + 0.001 })).toThrow(CAMERA_DAMAGED_MESSAGE);
  });

  it('halves the distance from 50 mm to 25 mm when the subject keeps its size, else changes only fov', () => {
    const record = defaultModel3dCamera();
    const kept = applyLens(record, 25, true);
    expect(distance(kept) / distance(record)).toBeCloseTo(0.5, 10);
    const free = applyLens(record, 25, false);
    expect(free.position).toEqual(record.position);
    expect(free.fov).toBeCloseTo(fovForFocalLength(25, [3, 2]));
    expect(free.keepSubjectSize).toBe(false);
  });

  it('fits a frame into an area and knows the listed ratios', () => {
    expect(fitFrame(1000, 400, [3, 2])).toEqual({ width: 600, height: 400 });
    expect(fitFrame(300, 1000, [3, 2])).toEqual({ width: 300, height: 200 });
    expect(() => fitFrame(0, 10, [1, 1])).toThrow('取景区域尺寸无效。');
    expect(() => fitFrame(10, 10, [1, 9])).toThrow('取景区域尺寸无效。');
    expect(listedFrameRatio([1920, 1080])).toEqual([16, 9]);
    expect(listedFrameRatio([5, 4])).toBeNull();
  });
});

describe('view save queue', () => {
  const record = (x: number): Model3dCamera => ({ ...defaultModel3dCamera(), position: [x, 1, 1] });

  it('saves only the latest record after a quiet time, one save at a time', async () => {
    vi.useFakeTimers();
    const saved: number[] = [];
    let release: () => void = () => undefined;
    const save = vi.fn((r: Model3dCamera) => {
      saved.push(r.position[0]);
      return new Promise<void>((resolve) => (release = resolve));
    });
    const queue = createViewSaveQueue(save, () => undefined, globalThis);
    queue.enqueue(record(1));
    queue.enqueue(record(2));
    await vi.advanceTimersByTimeAsync(250);
    expect(saved).toEqual([2]);
    queue.enqueue(record(3));
    queue.enqueue(record(4));
    await vi.advanceTimersByTimeAsync(250);
    expect(saved).toEqual([2]);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(saved).toEqual([2, 4]);
    release();
    vi.useRealTimers();
  });

  it('reports a failed save and still saves what came later; close flushes, discard drops', async () => {
    const errors: unknown[] = [];
    const saved: number[] = [];
    const queue = createViewSaveQueue(async (r) => {
      if (r.position[0] === 1) throw new Error('disk');
      saved.push(r.position[0]);
    }, (e) => errors.push(e));
    queue.enqueue(record(1));
    await queue.flush();
    expect(errors).toHaveLength(1);
    queue.enqueue(record(5));
    await queue.close();
    expect(saved).toEqual([5]);
    queue.enqueue(record(6));
    await queue.flush();
    expect(saved).toEqual([5]);
    const other = createViewSaveQueue(async (r) => void saved.push(r.position[0]), () => undefined);
    other.enqueue(record(7));
    other.discard();
    await other.flush();
    expect(saved).toEqual([5]);
  });
});
