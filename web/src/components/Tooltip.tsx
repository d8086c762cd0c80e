import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { Icon } from './Icon';
import { placeTooltip } from './placement';

export function Tooltip({ text, label = '查看说明' }: { text: ReactNode; label?: string }) {
  const [open, setOpen] = useState(false);
  const [pos, setPos] = useState<{ left: number; top: number; width: number } | null>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const tipRef = useRef<HTMLDivElement>(null);
  const hovered = useRef(false);
  const id = useId();

  const place = useCallback(() => {
    const button = buttonRef.current;
    const tip = tipRef.current;
    if (!button || !tip) return;
    const r = button.getBoundingClientRect();
    const t = tip.getBoundingClientRect();
    const placed = placeTooltip({ left: r.left, top: r.top, width: r.width, height: r.height }, { width: t.width || 320, height: t.height }, {
      width: window.innerWidth,
      height: window.innerHeight,
    });
    setPos({ left: placed.left, top: placed.top, width: placed.width });
  }, []);

  useLayoutEffect(() => {
    if (open) place();
  }, [open, place]);

  useEffect(() => {
    if (!open) return;
    window.addEventListener('resize', place);
    window.addEventListener('scroll', place, true);
    return () => {
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
    };
  }, [open, place]);

  return (
    <span className="tooltip">
      <button
        ref={buttonRef}
        type="button"
        aria-label={label}
        aria-describedby={open ? id : undefined}
        onMouseEnter={() => {
          hovered.current = true;
          setOpen(true);
        }}
        onMouseLeave={() => {
          hovered.current = false;
          setOpen(false);
        }}
        onFocus={() => setOpen(true)}
        onBlur={() => {
          if (!hovered.current) setOpen(false);
        }}
        onClick={() => setOpen(true)}
      >
        <Icon name="help" size={13} />
      </button>
      {open
        ? createPortal(
            <div
              ref={tipRef}
              id={id}
              role="tooltip"
              className="tooltip-portal"
              style={pos ? { left: pos.left, top: pos.top, maxWidth: pos.width } : { visibility: 'hidden', left: 0, top: 0 }}
            >
              {text}
            </div>,
            document.body,
          )
        : null}
    </span>
  );
}

export function Field({ label, hint, note, children }: { label: string; hint?: ReactNode; note?: ReactNode; children: ReactNode }) {
  return (
    <label className="field">
      <span className="field-label">
        <strong>{label}</strong>
        {note ? <Tooltip text={note} label={`${label}说明`} /> : null}
      </span>
      {hint ? <small className="field-hint">{hint}</small> : null}
      {children}
    </label>
  );
}
