// Measures how smoothly the canvas pans, zooms and drags on this machine and
// gives a plain-text report to send to support. Invisible until Ctrl+Alt+R;
// it only reads what the page and the engine expose.

import { useEffect, useRef, useState } from 'react';
import type { CanvasEdge, CanvasNode } from '../nodes';
import { buildReport, classifyFrame, describeScript, type Category, type LongFrame, type Marks } from './perfRecorder';

export interface CanvasPerfRecorderProps {
  active: boolean;
  canvas: () => HTMLElement | null;
  graph: () => { nodes: CanvasNode[]; edges: CanvasEdge[]; viewport: { x: number; y: number; zoom: number } };
  writeClipboardText(text: string): Promise<void>;
}

interface Session {
  started: number;
  startedAt: string;
  startLines: string[];
  frames: Record<Category, number[]>;
  longFrames: LongFrame[] | null;
  longTasks: { count: number; total: number };
  stop(): void;
}

function scaleLines(p: CanvasPerfRecorderProps): string[] {
  const { nodes, edges, viewport } = p.graph();
  const kinds = new Map<string, number>();
  for (const n of nodes) kinds.set(n.type, (kinds.get(n.type) ?? 0) + 1);
  const root = p.canvas();
  const images = [...(root?.querySelectorAll('img') ?? [])].filter((i) => i.complete && i.naturalWidth > 0);
  const bytes = images.reduce((a, i) => a + i.naturalWidth * i.naturalHeight * 4, 0);
  const busy = root?.querySelectorAll('.canvas-state--running, .canvas-state--queued').length ?? 0;
  const rect = root?.getBoundingClientRect();
  const nav = navigator as Navigator & { deviceMemory?: number };
  const heap = (performance as Performance & { memory?: { usedJSHeapSize: number } }).memory;
  return [
    `节点 ${nodes.length} 个（${[...kinds].map(([k, c]) => `${k} ${c}`).join('，')}），连线 ${edges.length} 条`,
    `页面里的节点元素 ${root?.querySelectorAll('.react-flow__node').length ?? 0} 个；已加载图片 ${images.length} 张（解码后约 ${Math.round(bytes / 1048576)}MB），视频元素 ${root?.querySelectorAll('video').length ?? 0} 个；正在运行/排队的任务节点 ${busy} 个`,
    `视野：缩放 ${Math.round(viewport.zoom * 100)}%，位置 (${Math.round(viewport.x)}, ${Math.round(viewport.y)})，画布显示区域 ${Math.round(rect?.width ?? 0)}×${Math.round(rect?.height ?? 0)}`,
    `屏幕缩放 ${window.devicePixelRatio}，屏幕 ${screen.width}×${screen.height}，CPU 线程 ${navigator.hardwareConcurrency ?? '未知'}，内存约 ${nav.deviceMemory ?? '未知'}GB${heap ? `，脚本内存 ${Math.round(heap.usedJSHeapSize / 1048576)}MB` : ''}`,
    `内核：${navigator.userAgent}`,
  ];
}

function observe(type: string, onEntry: (entry: PerformanceEntry) => void): (() => void) | null {
  if (!PerformanceObserver.supportedEntryTypes?.includes(type)) return null;
  const observer = new PerformanceObserver((list) => list.getEntries().forEach(onEntry));
  observer.observe({ type, buffered: false });
  return () => observer.disconnect();
}

function startSession(p: CanvasPerfRecorderProps): Session {
  const started = performance.now();
  const marks: Marks = { pan: -Infinity, wheel: -Infinity, drag: -Infinity };
  const frames: Record<Category, number[]> = { pan: [], wheel: [], 'node-drag': [] };
  const onPointer = (e: PointerEvent) => {
    const root = p.canvas();
    const target = e.target as Element | null;
    if (e.buttons === 0 || !root || !target || !root.contains(target)) return;
    if (target.closest('.react-flow__node')) marks.drag = performance.now();
    else marks.pan = performance.now();
  };
  const onWheel = () => (marks.wheel = performance.now());
  window.addEventListener('pointermove', onPointer, { capture: true, passive: true });
  window.addEventListener('wheel', onWheel, { capture: true, passive: true });
  const session: Session = { started, startedAt: new Date().toLocaleString('zh-CN'), startLines: scaleLines(p), frames, longFrames: null, longTasks: { count: 0, total: 0 }, stop: () => undefined };
  const stopFrames = observe('long-animation-frame', (entry) => {
    const e = entry as PerformanceEntry & { blockingDuration?: number; renderStart?: number; styleAndLayoutStart?: number; scripts?: { duration: number; invoker?: string; sourceFunctionName?: string; sourceURL?: string }[] };
    const end = e.startTime + e.duration;
    const scripts = e.scripts ?? [];
    const longest = [...scripts].sort((a, b) => b.duration - a.duration)[0];
    session.longFrames!.push({
      start: e.startTime - started,
      duration: e.duration,
      blocking: e.blockingDuration ?? 0,
      script: scripts.reduce((a, s) => a + s.duration, 0),
      render: e.renderStart ? end - e.renderStart : 0,
      layout: e.styleAndLayoutStart ? end - e.styleAndLayoutStart : 0,
      longestScript: describeScript(longest),
    });
  });
  if (stopFrames) session.longFrames = [];
  const stopTasks = observe('longtask', (entry) => {
    session.longTasks.count += 1;
    session.longTasks.total += entry.duration;
  });
  let last = performance.now();
  let frame = requestAnimationFrame(function step(now) {
    const category = classifyFrame(now, now - last, marks);
    if (category) frames[category].push(now - last);
    last = now;
    frame = requestAnimationFrame(step);
  });
  session.stop = () => {
    cancelAnimationFrame(frame);
    window.removeEventListener('pointermove', onPointer, { capture: true });
    window.removeEventListener('wheel', onWheel, { capture: true });
    stopFrames?.();
    stopTasks?.();
  };
  return session;
}

export function CanvasPerfRecorder(props: CanvasPerfRecorderProps) {
  const [state, setState] = useState<'idle' | 'recording' | 'done'>('idle');
  const [report, setReport] = useState({ text: '', copied: false });
  const session = useRef<Session | null>(null);
  const latest = useRef(props);
  latest.current = props;

  const stop = () => {
    const s = session.current;
    if (!s) return;
    session.current = null;
    s.stop();
    const end = scaleLines(latest.current);
    const text = buildReport({ ...s, seconds: (performance.now() - s.started) / 1000, endLines: end });
    setState('done');
    setReport({ text, copied: false });
    latest.current.writeClipboardText(text).then(() => setReport({ text, copied: true }), () => undefined);
  };
  const toggle = () => {
    if (session.current) stop();
    else {
      session.current = startSession(latest.current);
      setState('recording');
    }
  };
  const toggleRef = useRef(toggle);
  toggleRef.current = toggle;

  useEffect(() => {
    if (!props.active) {
      if (session.current) stop();
      return;
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && e.altKey && e.code === 'KeyR') {
        e.preventDefault();
        e.stopPropagation();
        toggleRef.current();
      }
    };
    const onEvent = () => toggleRef.current();
    window.addEventListener('keydown', onKey, { capture: true });
    window.addEventListener('lumidra:perf-toggle', onEvent);
    return () => {
      window.removeEventListener('keydown', onKey, { capture: true });
      window.removeEventListener('lumidra:perf-toggle', onEvent);
    };
  }, [props.active]);
  useEffect(() => () => session.current?.stop(), []);

  if (state === 'idle') return null;
  return (
    <div className="canvas-perf-recorder nodrag nopan nowheel" role="status">
      {state === 'recording' ? (
        <>
          <strong>● 性能记录中</strong>
          <p>请在画布上像平时那样拖动、缩放 15～30 秒，感觉卡的地方多试几次。</p>
          <button type="button" className="button primary" onClick={stop}>
            结束并复制结果
          </button>
        </>
      ) : (
        <>
          <p>{report.copied ? '记录完成，结果已复制，直接粘贴发给我即可' : '记录完成（自动复制失败，请手动复制下面的文字）'}</p>
          <textarea className="text-input" readOnly value={report.text} aria-label="性能记录" onFocus={(e) => e.currentTarget.select()} />
          <button
            type="button"
            className="button secondary"
            onClick={() => props.writeClipboardText(report.text).then(() => setReport((r) => ({ ...r, copied: true })), () => setReport((r) => ({ ...r, copied: false })))}
          >
            再复制一次
          </button>
          <button type="button" className="button secondary" onClick={() => setState('idle')}>
            关闭
          </button>
        </>
      )}
    </div>
  );
}
