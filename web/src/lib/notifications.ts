import type { Clock, TimerId } from './services';

export type NoticeKind = 'success' | 'info' | 'warning' | 'error';

export interface Notice {
  id: number;
  kind: NoticeKind;
  text: string;
  /** Milliseconds since the epoch, or null for notices that stay until closed. */
  expiresAt: number | null;
}

export const NOTICE_LIFETIME_MS = 4500;
export const MAX_NOTICES = 5;

const sticky = (kind: NoticeKind) => kind === 'warning' || kind === 'error';

export interface NotificationStore {
  list(): readonly Notice[];
  /** Adds a notice; `null` clears the list. */
  add(notice: { kind: NoticeKind; text: string } | null): void;
  dismiss(id: number): void;
  subscribe(listener: () => void): () => void;
  dispose(): void;
}

export function createNotificationStore(clock: Clock): NotificationStore {
  let notices: readonly Notice[] = [];
  let counter = 0;
  let timer: TimerId | null = null;
  const listeners = new Set<() => void>();

  const emit = () => {
    for (const listener of [...listeners]) listener();
  };

  const schedule = () => {
    if (timer !== null) {
      clock.clearTimeout(timer);
      timer = null;
    }
    const expiries = notices.map((n) => n.expiresAt).filter((at): at is number => at !== null);
    if (expiries.length === 0) return;
    const earliest = Math.min(...expiries);
    timer = clock.setTimeout(() => {
      timer = null;
      const now = clock.now();
      const kept = notices.filter((n) => n.expiresAt === null || n.expiresAt > now);
      if (kept.length !== notices.length) {
        notices = kept;
        emit();
      }
      schedule();
    }, Math.max(0, earliest - clock.now()));
  };

  const set = (next: readonly Notice[]) => {
    notices = next;
    schedule();
    emit();
  };

  return {
    list: () => notices,
    add(notice) {
      if (notice === null) {
        set([]);
        return;
      }
      if (notices.some((n) => n.kind === notice.kind && n.text === notice.text)) return;
      counter += 1;
      const next: Notice[] = [
        ...notices,
        {
          id: counter,
          kind: notice.kind,
          text: notice.text,
          expiresAt: sticky(notice.kind) ? null : clock.now() + NOTICE_LIFETIME_MS,
        },
      ];
      while (next.length > MAX_NOTICES) {
        const transient = next.findIndex((n) => !sticky(n.kind));
        next.splice(transient >= 0 ? transient : 0, 1);
      }
      set(next);
    },
    dismiss(id) {
      if (notices.some((n) => n.id === id)) set(notices.filter((n) => n.id !== id));
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    dispose() {
      if (timer !== null) clock.clearTimeout(timer);
      timer = null;
      listeners.clear();
    },
  };
}
