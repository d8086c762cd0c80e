// The canvas performance recorder's arithmetic: which interaction a frame
// belongs to, and the plain-text report the user sends to support.

export type Category = 'pan' | 'wheel' | 'node-drag';
export const CATEGORY_LABELS: Record<Category, string> = { pan: '拖动画布', wheel: '滚轮/触控板（缩放或平移）', 'node-drag': '拖动节点' };
export const GAP_IGNORED_MS = 2000;

export interface Marks {
  pan: number;
  wheel: number;
  drag: number;
}

/** The category of a frame ending at `now`, or null (no recent interaction, or a pause of 2 s or more). */
export function classifyFrame(now: number, frameMs: number, marks: Marks): Category | null {
  if (frameMs >= GAP_IGNORED_MS) return null;
  if (now - marks.drag < 120) return 'node-drag';
  if (now - marks.pan < 120) return 'pan';
  if (now - marks.wheel < 200) return 'wheel';
  return null;
}

const percentile = (sorted: number[], q: number) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))]!;

export function frameLine(category: Category, frames: readonly number[]): string {
  const label = CATEGORY_LABELS[category];
  if (frames.length === 0) return `${label}：没有采集到（这段时间没有操作）`;
  const sorted = [...frames].sort((a, b) => a - b);
  const mean = frames.reduce((a, b) => a + b, 0) / frames.length;
  const over33 = frames.filter((f) => f > 33.4).length;
  const over50 = frames.filter((f) => f > 50).length;
  return (
    `${label}：${frames.length} 帧，平均 ${Math.round(1000 / mean)} 帧/秒；单帧耗时 中位 ${percentile(sorted, 0.5).toFixed(1)}ms / 95% ${percentile(sorted, 0.95).toFixed(1)}ms / 最长 ${sorted.at(-1)!.toFixed(1)}ms；` +
    `超过 33ms 的 ${over33} 帧（${Math.round((over33 / frames.length) * 100)}%），超过 50ms 的 ${over50} 帧`
  );
}

export interface LongFrame {
  start: number;
  duration: number;
  blocking: number;
  script: number;
  render: number;
  layout: number;
  longestScript: string;
}

export function longTaskLines(frames: readonly LongFrame[] | null, tasks: { count: number; total: number }): string[] {
  const round = Math.round;
  const lines = ['【浏览器长任务】'];
  if (frames) {
    const sum = (k: keyof Pick<LongFrame, 'duration' | 'script' | 'render' | 'layout'>) => frames.reduce((a, f) => a + f[k], 0);
    lines.push(`超过 50ms 的“长帧” ${frames.length} 个，合计 ${round(sum('duration'))}ms；其中脚本 ${round(sum('script'))}ms、渲染 ${round(sum('render'))}ms、样式与布局 ${round(sum('layout'))}ms`);
  } else lines.push('该内核不支持长帧明细');
  lines.push(`长任务 ${tasks.count} 个，合计 ${round(tasks.total)}ms`);
  for (const f of [...(frames ?? [])].sort((a, b) => b.duration - a.duration).slice(0, 6)) {
    lines.push(
      `  最慢长帧：第 ${(f.start / 1000).toFixed(1)} 秒，耗时 ${round(f.duration)}ms（脚本 ${round(f.script)} / 渲染 ${round(f.render)} / 样式布局 ${round(f.layout)}）${f.longestScript ? ` · ${f.longestScript}` : ''}`,
    );
  }
  return lines;
}

export interface ReportInput {
  startedAt: string;
  seconds: number;
  startLines: string[];
  endLines: string[];
  frames: Record<Category, number[]>;
  longFrames: LongFrame[] | null;
  longTasks: { count: number; total: number };
}

export function buildReport(r: ReportInput): string {
  return [
    `Lumidra 画布性能记录（${r.startedAt}，记录时长 ${Math.round(r.seconds)} 秒）`,
    '',
    '【画布规模（开始时）】',
    ...r.startLines,
    '',
    '【画布规模（结束时）】',
    r.endLines[0] ?? '',
    r.endLines[2] ?? '',
    '',
    '【帧率】',
    ...(['pan', 'wheel', 'node-drag'] as const).map((c) => frameLine(c, r.frames[c])),
    '',
    ...longTaskLines(r.longFrames, r.longTasks),
  ].join('\n');
}

/** The longest script of a long animation frame: invoker, function name and the last path segment of its source. */
export function describeScript(script: { invoker?: string; sourceFunctionName?: string; sourceURL?: string } | undefined): string {
  if (!script) return '';
  const file = (script.sourceURL ?? '').split('/').pop() ?? '';
  return [script.invoker ?? '', script.sourceFunctionName ?? '', file].join(' ').trim();
}
