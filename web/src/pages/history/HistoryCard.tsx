import { memo, useEffect, useRef, useState, type ReactNode } from 'react';
import { mediaCrossOrigin, safeMediaSource } from '../../components/ResultMedia';
import type { HistoryRecord } from '../../app/workspace/document';
import { ACTION_LABELS, cardActions, cardLine, deliverySummary, thumbnailFor, type AddressOf, type CardAction, type Thumbnail } from './cards';
import { historyBadge, recordMediaType } from './records';
import type { ThumbMemory, ThumbState } from './thumbMemory';

const text = (v: unknown) => (typeof v === 'string' ? v : '');

/** A card's place in the whole list (the grid holds only some cards at a time). */
export interface ListPosition {
  index: number;
  size: number;
}

export interface HistoryCardProps {
  record: HistoryRecord;
  position?: ListPosition;
  now: number;
  /** Addresses of local files (stable, so cards that did not change are not drawn again). */
  address: AddressOf;
  /** Changes when the filters change: thumbnail failures are forgotten. */
  generation: number;
  running?: CardAction;
  /** With a label the card carries a check box (the selection, or another mode's choice). */
  choiceLabel?: string;
  chosen?: boolean;
  choiceDisabled?: boolean;
  onChoose?(id: string): void;
  /** false: no overlay (the delivery lines and buttons); `footer` shows instead. */
  overlay?: boolean;
  footer?: ReactNode;
  /** Actions the page offers; others are left off the card. */
  offered?: ReadonlySet<CardAction>;
  /** Where the thumbnail's load state outlives the card (the grid holds only the rows in view). */
  thumbs?: ThumbMemory;
  onAction(id: string, action: CardAction): void;
  onView(id: string): void;
}

function Thumb({ id, thumb, generation, alt, memory }: { id: string; thumb: Thumbnail; generation: number; alt: string; memory?: ThumbMemory }) {
  const primary = safeMediaSource(thumb.src);
  const fallback = safeMediaSource(thumb.fallback);
  const [left] = useState(() => memory?.read(id, generation, primary, fallback) ?? null);
  const [current, setCurrent] = useState(left?.current ?? (primary || fallback));
  const [state, setState] = useState<ThumbState>(left?.state ?? (primary || fallback ? 'loading' : 'failed'));
  // The sources this state belongs to: a card coming back keeps what it had.
  const sources = useRef(`${primary}\n${fallback}\n${generation}`);
  useEffect(() => {
    const key = `${primary}\n${fallback}\n${generation}`;
    if (sources.current === key) return;
    sources.current = key;
    setCurrent(primary || fallback);
    setState(primary || fallback ? 'loading' : 'failed');
  }, [primary, fallback, generation]);
  useEffect(() => {
    if (sources.current === `${primary}\n${fallback}\n${generation}`) memory?.write(id, generation, primary, fallback, { current, state });
  }, [memory, id, primary, fallback, generation, current, state]);
  const failed = () => {
    if (fallback && current !== fallback) setCurrent(fallback);
    else setState('failed');
  };
  if (state === 'failed' || thumb.kind === 'none') return <div className="history-thumb-empty">{thumb.failure}</div>;
  return (
    <>
      {state === 'loading' ? <div className="history-thumb-placeholder" aria-hidden="true" /> : null}
      {thumb.kind === 'video' ? (
        <video src={current} crossOrigin={mediaCrossOrigin(current)} muted preload="metadata" onLoadedData={() => setState('ready')} onError={failed} />
      ) : (
        <img src={current} alt={alt} loading="lazy" decoding="async" data-ready={state === 'ready'} onLoad={() => setState('ready')} onError={failed} />
      )}
    </>
  );
}

function HistoryCardView({ record, position, now, address, generation, running, choiceLabel, chosen = false, choiceDisabled, onChoose, overlay = true, footer, offered, thumbs, onAction, onView }: HistoryCardProps) {
  const video = recordMediaType(record) === 'video';
  const thumb = thumbnailFor(record, address);
  const summary = text(record.brief) || text(record.prompt);
  return (
    <div
      role="listitem"
      className={`history-card${chosen ? ' is-chosen' : ''}`}
      data-id={record.id}
      aria-posinset={position ? position.index + 1 : undefined}
      aria-setsize={position?.size}
    >
      {choiceLabel ? (
        <label className="history-card-choice">
          <input type="checkbox" checked={chosen} disabled={choiceDisabled} onChange={() => onChoose?.(record.id)} />
          {choiceLabel}
        </label>
      ) : null}
      <div className="history-thumb">
        <Thumb id={record.id} thumb={thumb} generation={generation} alt={summary} memory={thumbs} />
        {thumb.kind !== 'none' ? (
          <button type="button" className="button ghost history-zoom" onClick={() => onView(record.id)}>
            {video ? '播放历史视频' : '放大查看'}
          </button>
        ) : null}
      </div>
      <div className="history-card-tags">
        <span className="status">{historyBadge(record)}</span>
        {record.excellent === true ? <span className="status success">已入选</span> : null}
      </div>
      <p className="history-card-text">{summary}</p>
      {overlay ? (
        <>
          <p className="history-card-meta">{cardLine(record, now)}</p>
          <p className="history-card-delivery">{deliverySummary(record).join(' · ')}</p>
          <div className="history-card-actions">
            {cardActions(record).filter((a) => !offered || offered.has(a)).map((action, i) => {
              const label = ACTION_LABELS[action];
              const busy = running === action;
              return (
                <button
                  key={action}
                  type="button"
                  className={`button ${i === 0 && action === 'reuse' ? 'primary' : 'secondary'}`}
                  disabled={running !== undefined}
                  aria-busy={busy || undefined}
                  onClick={() => onAction(record.id, action)}
                >
                  {busy && label.running ? label.running : label.idle}
                </button>
              );
            })}
          </div>
        </>
      ) : (
        footer
      )}
    </div>
  );
}

export const HistoryCard = memo(HistoryCardView);

/** The first frame's stand-ins for the real grid. */
export function PlaceholderCards({ count }: { count: number }) {
  return (
    <div className="history-grid" aria-hidden="true">
      {Array.from({ length: count }, (_, i) => (
        <div key={i} className="history-card is-placeholder" />
      ))}
    </div>
  );
}
