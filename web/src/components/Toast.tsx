import { useLayoutEffect, useRef, useState } from 'react';
import type { Notice } from '../lib/notifications';
import { Icon } from './Icon';

export function Toast({ notice, onClose }: { notice: Notice; onClose: () => void }) {
  const urgent = notice.kind === 'error' || notice.kind === 'warning';
  const icon = notice.kind === 'success' ? 'check' : urgent ? 'warning' : 'spark';
  // Four lines at most; a longer text opens in place on request (a reader hears it whole either way).
  const textRef = useRef<HTMLSpanElement>(null);
  const [clipped, setClipped] = useState(false);
  const [expanded, setExpanded] = useState(false);
  useLayoutEffect(() => {
    const el = textRef.current;
    if (el && !expanded) setClipped(el.scrollHeight > el.clientHeight + 1);
  }, [notice.text, expanded]);
  return (
    <div
      className={`toast ${notice.kind}`}
      role={urgent ? 'alert' : 'status'}
      aria-live={urgent ? 'assertive' : 'polite'}
      data-kind={notice.kind}
    >
      <Icon name={icon} size={17} />
      <span ref={textRef} className="toast-text" data-expanded={expanded || undefined} title={clipped ? notice.text : undefined}>
        {notice.text}
      </span>
      {clipped ? (
        <button type="button" className="toast-more" aria-expanded={expanded} onClick={() => setExpanded((was) => !was)}>
          {expanded ? '收起' : '展开全文'}
        </button>
      ) : null}
      <button type="button" className="toast-close" aria-label="关闭通知" onClick={onClose}>
        <Icon name="close" size={12} />
      </button>
    </div>
  );
}

export function NotificationStack({ notices, onClose }: { notices: readonly Notice[]; onClose: (id: number) => void }) {
  if (notices.length === 0) return null;
  return (
    <div className="notification-stack">
      {notices.map((notice) => (
        <Toast key={notice.id} notice={notice} onClose={() => onClose(notice.id)} />
      ))}
    </div>
  );
}
