import type { Notice } from '../app/notifications';
import { Icon } from './Icon';

export function Toast({ notice, onClose }: { notice: Notice; onClose: () => void }) {
  const urgent = notice.kind === 'error' || notice.kind === 'warning';
  const icon = notice.kind === 'success' ? 'check' : urgent ? 'warning' : 'spark';
  return (
    <div
      className={`toast ${notice.kind}`}
      role={urgent ? 'alert' : 'status'}
      aria-live={urgent ? 'assertive' : 'polite'}
      data-kind={notice.kind}
    >
      <Icon name={icon} size={17} />
      <span className="toast-text">{notice.text}</span>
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
