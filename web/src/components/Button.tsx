import type { ButtonHTMLAttributes, ReactNode } from 'react';
import { Icon } from './Icon';
import type { IconName } from './icons';

export function Spinner({ className }: { className?: string }) {
  return <span className={className ? `spinner ${className}` : 'spinner'} aria-hidden="true" />;
}

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  kind?: 'primary' | 'secondary' | 'ghost';
  icon?: IconName;
  loading?: boolean;
  children?: ReactNode;
}

export function Button({ kind = 'primary', icon, loading = false, disabled, className, children, type = 'button', ...rest }: ButtonProps) {
  return (
    <button
      {...rest}
      type={type}
      className={`button ${kind}${className ? ` ${className}` : ''}`}
      disabled={disabled || loading}
      aria-busy={loading || undefined}
    >
      {loading ? <Spinner className="button-spinner" /> : icon ? <Icon name={icon} size={17} /> : null}
      {children}
    </button>
  );
}

export function EmptyState({
  icon = 'image',
  title,
  text,
  action,
}: {
  icon?: IconName;
  title: ReactNode;
  text?: ReactNode;
  action?: ReactNode;
}) {
  return (
    <div className="empty-state">
      <span className="empty-state-badge">
        <Icon name={icon} size={24} />
      </span>
      <h3 className="empty-state-title">{title}</h3>
      {text ? <p className="empty-state-text">{text}</p> : null}
      {action ? <div className="empty-state-action">{action}</div> : null}
    </div>
  );
}

export function StatusBadge({ kind, children }: { kind: string; children: ReactNode }) {
  const icon: IconName = kind === 'success' ? 'check' : kind === 'warning' ? 'warning' : 'spark';
  return (
    <span className={`status ${kind}`}>
      <Icon name={icon} size={11} />
      {children}
    </span>
  );
}
