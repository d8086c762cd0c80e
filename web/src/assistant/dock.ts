import type { ReactNode } from 'react';

export interface AssistantSessionEntry {
  id: string;
  title: string;
  scopeLabel: string;
}

/** The assistant as the frame shows it: the rail's entry and the floating dock. */
export interface AssistantDock {
  /** Whether the dock is shown. */
  open: boolean;
  /** No argument: a new conversation; an id: that conversation. Without it the entry is disabled. */
  onOpen?: (sessionId?: string) => void;
  /** At most 30, newest first. */
  sessions: readonly AssistantSessionEntry[];
  /** The panel shown in the dock; the last one given stays while the dock is hidden. */
  content?: ReactNode;
  title?: ReactNode;
}
