// The content of the image composer: the reference cards in the order the
// request uses (drag or Alt + arrow keys to reorder), the prompt, and the
// tool bar with model, parameters, estimate and the generate button.

import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { imagePrice } from '../../components/catalog';
import { formatCredits } from '../../components/format';
import { PromptEditor } from '../../components/PromptEditor';
import type { JsonObject } from '../../lib/values';
import type { ReferencePreview, ViewerSource } from '../nodeActions/CanvasActions';
import type { NodeActions } from '../nodeActions/NodeActionsCache';
import { parametersLabel } from '../page/generateView';
import { dropSlot, moveToSlot } from './composerLogic';
import { NodePicture } from './NodePicture';

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const DRAG_START_PX = 4;

const viewerSource = (r: ReferencePreview): ViewerSource => ({ src: r.original, label: r.label, mediaType: r.mediaType, fallbackSrc: r.fallbackSrc });

export function ReferenceThumb({ entry, actions }: { entry: ReferencePreview; actions: NodeActions }) {
  if (entry.mediaType === 'video') return <video className="canvas-reference-card__video" src={`${entry.src}#t=0.1`} muted preload="metadata" />;
  if (entry.localPath) return <NodePicture path={entry.localPath} alt={entry.label} side={64} actions={actions} small />;
  return <img className="canvas-node__picture" src={entry.src} alt={entry.label} draggable={false} />;
}

interface Drag {
  edgeId: string;
  from: number;
  x: number;
  y: number;
  dx: number;
  dy: number;
  moving: boolean;
  slot: number;
  /** Middles of the movable cards when the drag began (only the dragged card moves meanwhile). */
  middles: number[];
}

export function ReferenceCards({ nodeId, refs, actions, current }: { nodeId: string; refs: ReferencePreview[]; actions: NodeActions; current: ViewerSource | null }) {
  const [drag, setDrag] = useState<Drag | null>(null);
  const [announcement, setAnnouncement] = useState('');
  const cards = useRef(new Map<string, HTMLElement>());
  const moved = useRef(false);
  const dragging = drag?.moving === true;
  useEffect(() => {
    if (!dragging) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      setDrag(null);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [dragging]);
  const fixed = refs.filter((r) => r.readOnly);
  const movable = refs.filter((r) => !r.readOnly);
  const ordered = [...fixed, ...movable];

  const openViewer = () => {
    const sources = [...(current ? [current] : []), ...ordered.map(viewerSource)];
    const first = sources[0];
    if (first) actions.openViewer(first.src, first.label, first.mediaType, sources);
  };
  const onPointerDown = (e: ReactPointerEvent, entry: ReferencePreview, from: number) => {
    if (entry.readOnly || e.button !== 0 || (e.target as Element).closest('.canvas-reference-card__locate, .canvas-reference-card__remove')) return;
    moved.current = false;
    const middles = movable.map((r) => {
      const b = cards.current.get(r.edgeId)?.getBoundingClientRect();
      return b ? b.left + b.width / 2 : Infinity;
    });
    setDrag({ edgeId: entry.edgeId, from, x: e.clientX, y: e.clientY, dx: 0, dy: 0, moving: false, slot: from, middles });
  };
  const onPointerMove = (e: ReactPointerEvent) => {
    if (!drag) return;
    const dx = e.clientX - drag.x;
    const dy = e.clientY - drag.y;
    const moving = drag.moving || Math.hypot(dx, dy) > DRAG_START_PX;
    if (moving && !drag.moving) {
      moved.current = true;
      // captured only once it is a drag, so that a plain click still reaches the card's buttons
      (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    }
    setDrag({ ...drag, dx, dy, moving, slot: moving ? dropSlot(drag.middles, e.clientX) : drag.slot });
  };
  const onPointerUp = () => {
    if (!drag) return;
    setDrag(null);
    if (!drag.moving) return;
    // the click that ends a drag is swallowed; later ones (also from the keyboard) are not
    setTimeout(() => (moved.current = false), 0);
    const ids = movable.map((r) => r.edgeId);
    const next = moveToSlot(ids, drag.from, drag.slot);
    if (next.some((id, i) => id !== ids[i])) actions.reorderReferences(nodeId, next);
  };
  const swap = (from: number, to: number) => {
    if (to < 0 || to >= movable.length) return;
    const ids = movable.map((r) => r.edgeId);
    [ids[from], ids[to]] = [ids[to]!, ids[from]!];
    actions.reorderReferences(nodeId, ids);
    setAnnouncement(`参考图 ${fixed.length + from + 1} 已移到第 ${fixed.length + to + 1} 位，共 ${ordered.length} 张`);
  };

  return (
    <section className="canvas-composer__references">
      <div className="canvas-composer__section-head">
        <span>参考素材</span>
        <small>拖动缩略图调整顺序</small>
      </div>
      <ol className="canvas-reference-cards">
        {ordered.map((entry, i) => {
          const from = i - fixed.length;
          const isDragged = drag?.moving && drag.edgeId === entry.edgeId;
          const before = drag?.moving && !entry.readOnly && drag.slot === from && drag.edgeId !== entry.edgeId;
          return (
            <li
              key={entry.edgeId}
              ref={(el) => {
                if (el) cards.current.set(entry.edgeId, el);
                else cards.current.delete(entry.edgeId);
              }}
              className={`canvas-reference-card${entry.readOnly ? ' is-readonly' : ''}${isDragged ? ' is-dragging' : ''}${before ? ' is-drop-before' : ''}`}
              data-edge-id={entry.edgeId}
              style={isDragged && drag ? { transform: `translate(${drag.dx}px, ${drag.dy}px)`, zIndex: 2 } : undefined}
              onPointerDown={(e) => onPointerDown(e, entry, from)}
              onPointerMove={onPointerMove}
              onPointerUp={onPointerUp}
              onPointerCancel={() => setDrag(null)}
            >
              <span className="canvas-reference-card__index">{i + 1}</span>
              <button
                type="button"
                className="canvas-reference-card__preview"
                aria-label={`查看参考图 ${i + 1}：${entry.label}`}
                title={entry.label}
                onClick={() => {
                  if (moved.current) {
                    moved.current = false;
                    return;
                  }
                  openViewer();
                }}
                onKeyDown={(e) => {
                  if (!e.altKey || entry.readOnly || (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight')) return;
                  e.preventDefault();
                  swap(from, e.key === 'ArrowLeft' ? from - 1 : from + 1);
                }}
              >
                <ReferenceThumb entry={entry} actions={actions} />
              </button>
              <button type="button" className="canvas-reference-card__locate" title="定位来源" onClick={() => actions.locateNodes([entry.sourceNodeId])}>
                定位
              </button>
              {entry.readOnly ? null : (
                <button type="button" className="canvas-reference-card__remove" aria-label="删除这张引用" title="删除这张引用" onClick={() => actions.removeReference(nodeId, entry.edgeId)}>
                  ×
                </button>
              )}
            </li>
          );
        })}
      </ol>
      <div className="canvas-live-region" aria-live="polite">
        {announcement}
      </div>
    </section>
  );
}

/** The model and parameter buttons that open the node's settings overlay. */
export function SettingsTriggers(p: { id: string; actions: NodeActions; modelText: string; modelTitle?: string; paramsLabel: string; paramsText: string }) {
  const trigger = (kind: 'model' | 'parameters', text: string, extra: { className?: string; title?: string; 'aria-label'?: string }) => (
    <button
      type="button"
      data-canvas-settings-trigger={`${p.id}:${kind}`}
      aria-haspopup="menu"
      aria-expanded={p.actions.settings?.kind === kind}
      onClick={() => p.actions.openGenerateSettings(p.id, kind)}
      {...extra}
    >
      {text}
    </button>
  );
  return (
    <>
      {trigger('model', p.modelText, { className: 'button secondary canvas-composer__model', title: p.modelTitle })}
      {trigger('parameters', p.paramsText, { className: 'button secondary', 'aria-label': p.paramsLabel })}
    </>
  );
}

export function firstLine(text: string): string {
  return text.split('\n').find((l) => l.trim())?.trim() ?? '';
}

export function GenerateComposer({ id, data, actions, busy }: { id: string; data: JsonObject; actions: NodeActions; busy: boolean }) {
  const refs = actions.getReferencePreviews(id);
  const info = actions.getPromptInfo(id);
  const readiness = actions.getReadiness(id);
  const model = actions.catalogModels.find((m) => m.id === data.model);
  const count = typeof data.count === 'number' ? data.count : 1;
  const credits = imagePrice(model, (model?.imageSizes ?? []).length === 0 ? 'default' : str(data.resolution)) * count;
  const picture = str(data.localPath);
  const current: ViewerSource | null = picture || str(data.url) ? { src: picture ? actions.toAssetUrl(picture) : str(data.url), label: '生成结果', fallbackSrc: str(data.url) || undefined } : null;
  const collapsed = actions.linkedPromptCollapsed(id);
  return (
    <>
      {refs.length > 0 ? <ReferenceCards nodeId={id} refs={refs} actions={actions} current={current} /> : null}
      {info.viaHelpWriteNode ? (
        <section className="canvas-composer__linked-prompt">
          <button type="button" className="button ghost canvas-composer__linked-toggle" aria-expanded={!collapsed} onClick={() => actions.toggleLinkedPrompt(id)}>
            帮写提示词
          </button>
          {collapsed ? <span className="canvas-composer__linked-line">{firstLine(info.text) || '等待帮写'}</span> : <p className="canvas-composer__linked-text">{info.text}</p>}
          <button type="button" className="button ghost" onClick={() => info.sourceNodeId && actions.locateNodes([info.sourceNodeId])}>
            定位上游
          </button>
        </section>
      ) : (
        <section className="canvas-composer__prompt">
          <PromptEditor name="画面描述" value={info.text} placeholder="描述你想创作的画面…" onChange={(text) => actions.updatePrompt(id, text)} />
          {info.viaTextNode && info.sourceNodeId ? (
            <button type="button" className="button ghost" onClick={() => actions.locateNodes([info.sourceNodeId!])}>
              定位来源
            </button>
          ) : null}
        </section>
      )}
      <div className="canvas-composer__toolbar">
        <SettingsTriggers id={id} actions={actions} modelText={model?.shortName || model?.name || '选择模型'} paramsLabel="设置比例、画质和数量" paramsText={parametersLabel(data)} />
        <span className="canvas-composer__estimate" title={`${credits} 图币`}>
          约 {formatCredits(credits)} 图币
        </span>
        <button type="button" className="button primary canvas-composer__run" aria-label="生成图片" title={readiness.reason} disabled={busy || !readiness.ready} onClick={() => actions.generate(id)}>
          {busy ? '生成中' : '生成'}
        </button>
      </div>
    </>
  );
}
