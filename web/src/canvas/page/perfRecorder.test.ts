import { describe, expect, it } from 'vitest';
import { buildReport, classifyFrame, frameLine, longTaskLines, type LongFrame } from './perfRecorder';

describe('performance recorder', () => {
  it.each([
    [1000, 16, { pan: 0, wheel: 0, drag: 950 }, 'node-drag'],
    [1000, 16, { pan: 900, wheel: 0, drag: 0 }, 'pan'],
    [1000, 16, { pan: 0, wheel: 850, drag: 0 }, 'wheel'],
    [1000, 16, { pan: 0, wheel: 700, drag: 0 }, null],
    [5000, 3000, { pan: 4990, wheel: 0, drag: 0 }, null],
  ] as const)('a frame at %i (%i ms) with marks %o is %s', (now, frame, marks, category) => {
    expect(classifyFrame(now, frame, marks)).toBe(category);
  });
  it('states frame times with percentiles and long frames', () => {
    expect(frameLine('pan', [10, 20, 30, 40, 60])).toBe('拖动画布：5 帧，平均 31 帧/秒；单帧耗时 中位 30.0ms / 95% 60.0ms / 最长 60.0ms；超过 33ms 的 2 帧（40%），超过 50ms 的 1 帧');
  });
  it('reports three empty categories when nothing was done, and lists the six slowest long frames', () => {
    const frames: LongFrame[] = Array.from({ length: 8 }, (_, i) => ({ start: i * 1000, duration: 60 + i, blocking: 10, script: 30, render: 5, layout: 5, longestScript: i === 7 ? 'user-callback f app.js' : '' }));
    const text = buildReport({
      startedAt: '2026/12/17 12:00:00', seconds: 12.4, startLines: ['a', 'b', 'c', 'd', 'e'], endLines: ['A', 'B', 'C'],
      frames: { pan: [], wheel: [], 'node-drag': [] }, longFrames: frames, longTasks: { count: 2, total: 140.4 },
    });
    expect(text.split('\n').filter((l) => l.endsWith('没有采集到（这段时间没有操作）'))).toHaveLength(3);
    expect(text).toContain('【画布规模（结束时）】\nA\nC\n');
    const slow = text.split('\n').filter((l) => l.startsWith('  最慢长帧'));
    expect(slow).toHaveLength(6);
    expect(slow[0]).toBe('  最慢长帧：第 7.0 秒，耗时 67ms（脚本 30 / 渲染 5 / 样式布局 5） · user-callback f app.js');
    expect(longTaskLines(null, { count: 0, total: 0 })).toEqual(['【浏览器长任务】', '该内核不支持长帧明细', '长任务 0 个，合计 0ms']);
  });
});
