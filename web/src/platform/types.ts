// The one seam between the interface and whatever hosts it (the GTK shell,
// the loopback test host, or a fake in unit tests). Nothing outside this
// folder touches window.webkit, fetch or host globals.

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

/** A per-call channel: travels as the argument text "__CHANNEL__:{id}". */
export interface HostChannel {
  readonly id: number;
  toJSON(): string;
  /** Called by the host for every message, with its sequence number. */
  onmessage: ((message: unknown) => void) | null;
}

export interface WindowOps {
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  isMaximized(): Promise<boolean>;
  close(): Promise<void>;
  destroy(): Promise<void>;
  show(): Promise<void>;
  /** Resolves to an unsubscribe function. */
  onResized(handler: () => void): Promise<() => void>;
  /** The handler decides; call `preventDefault` to keep the window open. */
  onCloseRequested(handler: (event: { preventDefault(): void }) => void | Promise<void>): Promise<() => void>;
}

export type FileDropEvent =
  | { type: 'enter'; paths: string[]; position: { x: number; y: number } }
  | { type: 'over'; position: { x: number; y: number } }
  | { type: 'drop'; paths: string[]; position: { x: number; y: number } }
  | { type: 'leave' };

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface MessageDialogOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
  okLabel?: string;
  cancelLabel?: string;
}

export interface Dialogs {
  /** Chosen paths, or null when the user cancelled. */
  open(options: OpenDialogOptions): Promise<string[] | null>;
  save(options: SaveDialogOptions): Promise<string | null>;
  message(text: string, options?: MessageDialogOptions): Promise<void>;
  /** The message box with OK and Cancel; true when OK was chosen. */
  confirm(text: string, options?: MessageDialogOptions): Promise<boolean>;
}

export interface HostPlatform {
  readonly kind: 'shell' | 'testhost' | 'none';
  /**
   * Sends one command. Resolves with the reply's JSON value; rejects with
   * the shell's message text (a string, never an Error).
   */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /**
   * The same call with its arguments written now, sent when the returned
   * function is called (once): a long message can be written while an earlier
   * call it must follow is on its way.
   */
  prepare?(command: string, args: Record<string, unknown>): () => Promise<unknown>;
  createChannel(): HostChannel;
  /** A named event of the shell ("app-update-progress"). */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  onFileDrop(handler: (event: FileDropEvent) => void): Promise<() => void>;
  toAssetUrl(path: string, protocol?: string): string;
  /**
   * The address of a local video or audio file for a media element. The
   * window's media player takes only http(s) sources, so the shell serves
   * these from its loopback media endpoint, which allows the page's origin:
   * give the element crossOrigin="anonymous" so its frames can be drawn.
   */
  toMediaUrl(path: string): string;
  readonly window: WindowOps;
  readonly dialogs: Dialogs;
}
