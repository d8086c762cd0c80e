// The generate node: its result preview (zoomable while it is the one
// selected node), its status line, the result strip and its composer.

import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { elapsedSeconds } from '../../generation/status';
import { Icon } from '../../components/Icon';
import { constrain, zoomAt, type PanZoomState } from '../../components/proofing/panZoom';
import type { JsonObject } from '../../lib/values';
import { canRemoveResult, displayOrder, readResults, type LedgerResult } from '../ledger';
import type { ViewerSource } from '../nodeActions/CanvasActions';
import type { NodeActions } from '../nodeActions/NodeActionsCache';
import type { CanvasNode } from '../nodes';
import { generateStatus, generateStatusLine, stripResults } from '../page/generateView';
import { ComposerDock } from './ComposerDock';
import { ZOOM_MAX, ZOOM_MIN, ZOOM_STEP } from './composerLogic';
import { GenerateComposer } from './GenerateComposer';
import { GenerationProgress, useOnScreen } from './GenerationProgress';
import { NodePicture } from './NodePicture';

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const BUSY = new Set(['queued', 'running', 'pending_confirmation']);
const UNZOOMED: PanZoomState = { s: 1, x: 0, y: 0 };

const resultSource = (r: LedgerResult, label: string, actions: NodeActions): ViewerSource | null =>
  r.localPath || r.url ? { src: r.localPath ? actions.toAssetUrl(r.localPath) : r.url, label, fallbackSrc: r.url || undefined } : null;

/** Ticks once a second while `on`, for elapsed times. */
function useNow(on: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!on) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [on]);
  return now;
}

export function ResultStrip({ id, data, actions, onScreen }: { id: string; data: JsonObject; actions: NodeActions; onScreen: boolean }) {
  const { shown, hidden, total } = stripResults(data);
  const order = displayOrder(readResults(data));
  const [focusId, setFocusId] = useState<string | null>(null);
  const buttons = useRef(new Map<string, HTMLButtonElement>());
  if (total <= 1 || actions.lowDetail) return null;
  const selectedId = str(data.selectedResultId);
  const tabStop = shown.some((r) => r.id === focusId) ? focusId : selectedId && shown.some((r) => r.id === selectedId) ? selectedId : shown[0]?.id;
  const succeeded = shown.filter((r) => r.state === 'succeeded');
  const onKeyDown = (e: ReactKeyboardEvent, r: LedgerResult, index: number) => {
    if (e.key === 'Delete' && canRemoveResult(data, r.id)) {
      e.preventDefault();
      e.stopPropagation();
      actions.removeGenerateResult(id, index);
      return;
    }
    if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
    e.preventDefault();
    const at = succeeded.indexOf(r);
    const next = succeeded[(at + (e.key === 'ArrowRight' ? 1 : -1) + succeeded.length) % succeeded.length];
    if (!next) return;
    setFocusId(next.id);
    buttons.current.get(next.id)?.focus();
  };
  return (
    <div className="canvas-node__results nodrag" aria-label={`生成结果，共 ${total} 张`}>
      {shown.map((r, i) => {
        const index = order.findIndex((x) => x.id === r.id);
        const selected = r.id === selectedId;
        const batchStart = i > 0 && shown[i - 1]!.batch !== r.batch;
        return (
          <span key={r.id} className={`canvas-result${batchStart ? ' is-batch-start' : ''}`}>
            <button
              ref={(el) => {
                if (el) buttons.current.set(r.id, el);
                else buttons.current.delete(r.id);
              }}
              type="button"
              className={`canvas-result__pick is-${r.state}`}
              aria-pressed={selected}
              disabled={r.state !== 'succeeded'}
              tabIndex={r.id === tabStop ? 0 : -1}
              title={r.errorText || `第 ${r.batch} 轮`}
              aria-label={`结果 ${index + 1}/${total}，设为当前图`}
              onFocus={() => setFocusId(r.id)}
              onClick={() => actions.selectGenerateResult(id, index)}
              onKeyDown={(e) => onKeyDown(e, r, index)}
            >
              {r.state === 'succeeded' ? (
                <>
                  {r.localPath ? <NodePicture path={r.localPath} alt={`结果 ${index + 1}`} side={48} actions={actions} small /> : null}
                  {selected ? <span className="canvas-result__check">✓</span> : null}
                </>
              ) : r.state === 'pending' ? (
                '排队'
              ) : r.state === 'running' ? (
                <GenerationProgress label="生成中" animated={onScreen} />
              ) : r.state === 'unknown' ? (
                '待确认'
              ) : (
                '失败'
              )}
            </button>
            {canRemoveResult(data, r.id) ? (
              <button type="button" className="canvas-result__remove" aria-label={`删除结果 ${index + 1}`} tabIndex={-1} onClick={() => actions.removeGenerateResult(id, index)}>
                ×
              </button>
            ) : null}
          </span>
        );
      })}
      {total > 6 ? (
        <button type="button" className="canvas-result__more" aria-label={data.resultsExpanded ? '收起生成结果' : `展开剩余 ${hidden} 张结果`} onClick={() => actions.toggleGenerateResults(id)}>
          {data.resultsExpanded ? '收起' : `+${hidden}`}
        </button>
      ) : null}
    </div>
  );
}

export function ResultPreview({ id, data, node, actions, onScreen = true }: { id: string; data: JsonObject; node: CanvasNode; actions: NodeActions; onScreen?: boolean }) {
  const area = useRef<HTMLDivElement>(null);
  const [zoom, setZoom] = useState<PanZoomState>(UNZOOMED);
  const [fullFailed, setFullFailed] = useState(false);
  const drag = useRef<{ x: number; y: number; sx: number; sy: number; moved: boolean } | null>(null);
  const suppressClick = useRef(false);
  const picture = str(data.localPath);
  const url = str(data.url);
  const has = Boolean(picture || url);
  const enabled = actions.singleSelectedNodeId === id && has && !actions.lowDetail;
  const zoomed = zoom.s > 1;
  const resultKey = str(data.selectedResultId) || picture || url;

  useEffect(() => {
    setZoom(UNZOOMED);
    setFullFailed(false);
  }, [resultKey, enabled]);

  const size = () => ({ width: area.current?.clientWidth ?? 0, height: area.current?.clientHeight ?? 0 });
  const apply = (factor: number, point = { x: 0, y: 0 }) => setZoom((z) => constrain(zoomAt(z, factor, point, ZOOM_MIN, ZOOM_MAX), size(), size()));
  const pan = (dx: number, dy: number) => setZoom((z) => constrain({ ...z, x: z.x + dx, y: z.y + dy }, size(), size()));

  // the wheel is taken (not passive) only while zooming is possible, else it zooms the canvas
  useEffect(() => {
    const el = area.current;
    if (!el || !enabled) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const r = el.getBoundingClientRect();
      apply(Math.exp(-e.deltaY * 0.002), { x: e.clientX - r.left - r.width / 2, y: e.clientY - r.top - r.height / 2 });
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, [enabled]);

  const openViewer = () => {
    const results = displayOrder(readResults(data));
    const selected = results.find((r) => r.id === data.selectedResultId);
    const current = selected ? resultSource(selected, '当前结果', actions) : has ? { src: picture ? actions.toAssetUrl(picture) : url, label: '当前结果', fallbackSrc: url || undefined } : null;
    const others = results.filter((r) => r.state === 'succeeded' && r !== selected).map((r) => resultSource(r, '生成结果', actions));
    const refs = actions.getReferencePreviews(id).map((r): ViewerSource => ({ src: r.original, label: r.label, mediaType: r.mediaType, fallbackSrc: r.fallbackSrc }));
    const sources = [current, ...others, ...refs].filter((s): s is ViewerSource => s !== null);
    if (sources[0]) actions.openViewer(sources[0].src, sources[0].label, 'image', sources, area.current);
  };

  const onKeyDown = (e: ReactKeyboardEvent) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      if (has) openViewer();
      return;
    }
    if (!enabled) return;
    const steps: Record<string, () => void> = {
      '+': () => apply(ZOOM_STEP),
      '=': () => apply(ZOOM_STEP),
      '-': () => apply(1 / ZOOM_STEP),
      '0': () => setZoom(UNZOOMED),
      ArrowLeft: () => pan(20, 0),
      ArrowRight: () => pan(-20, 0),
      ArrowUp: () => pan(0, 20),
      ArrowDown: () => pan(0, -20),
    };
    const step = steps[e.key];
    if (!step || (e.key.startsWith('Arrow') && !zoomed)) return;
    e.preventDefault();
    e.stopPropagation();
    step();
  };

  const side = Math.max(node.width ?? 320, node.height ?? 320);
  return (
    <div className="canvas-result-preview">
      <div
        ref={area}
        className={`canvas-result-preview__area${zoomed ? ' is-zoomed nodrag' : ''}${enabled ? ' nowheel' : ''}`}
        role="button"
        tabIndex={0}
        aria-label="放大查看生成结果"
        title={has ? '滚轮缩放细节；双击放大查看' : '等待生成'}
        onKeyDown={onKeyDown}
        onDoubleClick={() => {
          if (zoomed) setZoom(UNZOOMED);
          else if (has) openViewer();
        }}
        onPointerDown={(e) => {
          if (!zoomed) return;
          drag.current = { x: e.clientX, y: e.clientY, sx: zoom.x, sy: zoom.y, moved: false };
          e.currentTarget.setPointerCapture?.(e.pointerId);
        }}
        onPointerMove={(e) => {
          const d = drag.current;
          if (!d) return;
          const dx = e.clientX - d.x;
          const dy = e.clientY - d.y;
          if (!d.moved && Math.hypot(dx, dy) <= 3) return;
          d.moved = true;
          setZoom((z) => constrain({ ...z, x: d.sx + dx, y: d.sy + dy }, size(), size()));
        }}
        onPointerUp={() => {
          suppressClick.current = drag.current?.moved === true;
          drag.current = null;
        }}
        onClickCapture={(e) => {
          if (!suppressClick.current) return;
          suppressClick.current = false;
          e.stopPropagation();
        }}
      >
        {has ? (
          <div className="canvas-result-preview__picture" style={zoomed ? { transform: `translate(${zoom.x}px, ${zoom.y}px) scale(${zoom.s})` } : undefined}>
            {zoomed && picture && !fullFailed ? (
              <img className="canvas-node__picture" alt="生成结果" src={actions.toAssetUrl(picture)} draggable={false} onError={() => setFullFailed(true)} />
            ) : picture ? (
              <NodePicture path={picture} alt="生成结果" side={side} actions={actions} onScreen={onScreen} />
            ) : (
              <img className="canvas-node__picture" alt="生成结果" src={url} draggable={false} />
            )}
          </div>
        ) : (
          <div className="canvas-result-preview__empty" title="等待生成">
            <Icon name="spark" size={22} />
            <span>等待生成</span>
          </div>
        )}
      </div>
      {enabled ? (
        <div className="canvas-result-hud nodrag">
          <button type="button" className="button ghost" aria-label="缩小图片" onClick={() => apply(1 / ZOOM_STEP)} disabled={!zoomed}>
            −
          </button>
          <span>{Math.round(zoom.s * 100)}%</span>
          <button type="button" className="button ghost" aria-label="放大图片" onClick={() => apply(ZOOM_STEP)} disabled={zoom.s >= ZOOM_MAX}>
            +
          </button>
          <button type="button" className="button ghost" onClick={() => setZoom(UNZOOMED)} disabled={!zoomed}>
            复位
          </button>
        </div>
      ) : null}
    </div>
  );
}

export function GenerateNode({ node, actions }: { node: CanvasNode; actions: NodeActions }) {
  const { id, data } = node;
  const ref = useRef<HTMLDivElement>(null);
  const onScreen = useOnScreen(ref);
  const taskId = str(data.taskId);
  const task = taskId ? (actions.taskStates.get(taskId) as { status?: string; createdAt?: string; completedAt?: string; updatedAt?: string } | undefined) : undefined;
  const retry = taskId ? (actions.downloadRetries.get(taskId) as { paused?: boolean } | undefined) : undefined;
  const line = generateStatusLine(data, task?.status, retry);
  const status = generateStatus(data, task?.status);
  const running = status === 'queued' || status === 'running';
  const showTime = running && onScreen && !actions.lowDetail && task !== undefined;
  const now = useNow(showTime);
  const seconds = showTime && task ? elapsedSeconds({ status, createdAt: task.createdAt ?? '', completedAt: task.completedAt ?? '', updatedAt: task.updatedAt ?? '' }, now) : null;
  // an error text or a failure, not a paused download, folds away behind its reason
  const errorLine = line.tone === 'error' && !retry?.paused;
  return (
    <div ref={ref} className="canvas-generate">
      <ResultPreview id={id} data={data} node={node} actions={actions} onScreen={onScreen} />
      {line.text && !errorLine ? (
        <div className={`canvas-node__status is-${line.tone}`}>
          {running ? (
            <GenerationProgress label={actions.taskPollError || line.text} paused={Boolean(actions.taskPollError)} animated={onScreen && !actions.lowDetail}>
              {seconds !== null ? <span className="canvas-node__elapsed">{seconds} 秒</span> : null}
            </GenerationProgress>
          ) : (
            line.text
          )}
        </div>
      ) : null}
      {errorLine ? (
        <details className="canvas-node__error nodrag">
          <summary>生成未完成 · 查看原因</summary>
          {line.text}
        </details>
      ) : null}
      {status === 'pending_confirmation' ? (
        <div className="canvas-node__doubt nodrag">
          {str(data.errorText) ? <span>{str(data.errorText)}</span> : null}
          <button type="button" className="button secondary" onClick={() => actions.queryOriginalTask()}>
            查询原任务
          </button>
        </div>
      ) : null}
      {retry?.paused ? (
        <button type="button" className="button secondary nodrag" onClick={() => actions.retryDownload(taskId)}>
          重试下载
        </button>
      ) : null}
      {node.selected && str(data.localPath) && !actions.lowDetail ? (
        <div className="canvas-node__tools nodrag">
          <button type="button" className="button secondary" onClick={() => actions.splitImage(id)}>
            切分图片
          </button>
        </div>
      ) : null}
      <ResultStrip id={id} data={data} actions={actions} onScreen={onScreen} />
      {actions.activeComposerNodeId === id && !actions.lowDetail ? (
        <ComposerDock nodeId={id} label="图片创作坞" onClose={actions.closeComposer}>
          <GenerateComposer id={id} data={data} actions={actions} busy={BUSY.has(status)} />
        </ComposerDock>
      ) : null}
    </div>
  );
}
