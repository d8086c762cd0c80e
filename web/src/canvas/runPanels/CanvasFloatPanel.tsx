// The shape every run panel of the canvas shares: a head with the tone's
// icon, title, status badge and tools, a progress meter, and optional meta
// line, body and footer. It sits above the canvas, not part of its pan/zoom.
import type { ReactNode } from 'react';
import { Icon } from '../../components/Icon';
import type { IconName } from '../../components/icons';

export type FloatTone = 'run' | 'ok' | 'idle' | 'warn' | 'danger';

export interface CanvasFloatPanelProps {
  title: string;
  status: string;
  tone: FloatTone;
  label: string;
  className?: string;
  tools?: ReactNode;
  completed?: number;
  total?: number;
  meta?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
}

const TONE_ICONS: Record<string, IconName> = { run: 'loading', ok: 'check', idle: 'minus' };

/** Completed ÷ total as a width, held to 0..100 %. */
export function meterPercent(completed: number | undefined, total: number): number {
  return Math.min(100, Math.max(0, ((completed ?? 0) / total) * 100));
}

export function CanvasFloatPanel(p: CanvasFloatPanelProps) {
  const determinate = typeof p.total === 'number' && p.total > 0;
  return (
    <section className={`canvas-float nodrag nowheel${p.className ? ` ${p.className}` : ''}`} aria-label={p.label} data-tone={p.tone}>
      <div className="canvas-float__head">
        <span className="canvas-float__icon" aria-hidden="true">
          <Icon name={TONE_ICONS[p.tone] ?? 'warning'} size={15} />
        </span>
        <b className="canvas-float__title" title={p.title}>
          {p.title}
        </b>
        <span className="canvas-float__badge" aria-live="polite" aria-atomic="true">
          {p.status}
        </span>
        {p.tools ? <span className="canvas-float__tools">{p.tools}</span> : null}
      </div>
      <div
        className="canvas-float__meter"
        role="progressbar"
        aria-label="运行进度"
        {...(determinate
          ? { 'aria-valuemin': 0, 'aria-valuemax': p.total, 'aria-valuenow': p.completed ?? 0 }
          : { 'data-indeterminate': 'true' })}
      >
        <span style={determinate ? { width: `${meterPercent(p.completed, p.total!)}%` } : undefined} />
      </div>
      {p.meta === null || p.meta === false || p.meta === undefined ? null : <div className="canvas-float__meta">{p.meta}</div>}
      {p.children ? <div className="canvas-float__body">{p.children}</div> : null}
      {p.footer ? <div className="canvas-float__footer">{p.footer}</div> : null}
    </section>
  );
}
