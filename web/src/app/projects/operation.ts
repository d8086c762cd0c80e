// Waiting on a project's save, open or export with a time limit and a way
// to stop waiting. Stopping only ends the wait: a save or an export the
// shell has begun may still complete.
//
//   const op = operations.start(id, '正在打开项目');           // null: another one runs
//   if (!op) return;
//   try { await op.step(() => runner.persist()); } finally { op.end(); }

import { systemClock, type Clock, type TimerId } from '../../lib/services';

export const OPERATION_LIMIT_MS = 30000;
export const EXPORT_LIMIT_MS = 120000;
export const TIMEOUT_TEXT = '等待超时，可以重试。已开始的保存或导出仍可能完成。';
export const CANCELLED_TEXT = '已取消等待。已开始的保存或导出仍可能完成。';

export type StopReason = 'timeout' | 'cancelled';

export class ProjectOperationStopped extends Error {
  constructor(readonly reason: StopReason) {
    super(reason === 'timeout' ? TIMEOUT_TEXT : CANCELLED_TEXT);
  }
}

export class ProjectOperation {
  stopped: ProjectOperationStopped | null = null;
  ended = false;
  private timer: TimerId | null;
  private readonly waits = new Set<(error: ProjectOperationStopped) => void>();

  constructor(
    readonly projectId: string,
    readonly label: string,
    limitMs: number,
    private readonly clock: Clock,
    private readonly onEnd: (op: ProjectOperation) => void,
  ) {
    this.timer = clock.setTimeout(() => this.stop('timeout'), limitMs);
  }

  /** Runs a step and waits for it; rejects as soon as the operation stops. */
  step<T>(run: () => Promise<T>): Promise<T> {
    if (this.stopped) return Promise.reject(this.stopped);
    return new Promise<T>((resolve, reject) => {
      const onStop = (error: ProjectOperationStopped) => reject(error);
      this.waits.add(onStop);
      run().then(
        (value) => {
          this.waits.delete(onStop);
          if (this.stopped) reject(this.stopped);
          else resolve(value);
        },
        (error: unknown) => {
          this.waits.delete(onStop);
          reject(this.stopped ?? error);
        },
      );
    });
  }

  stop(reason: StopReason): void {
    if (this.stopped || this.ended) return;
    this.stopped = new ProjectOperationStopped(reason);
    for (const wait of [...this.waits]) wait(this.stopped);
    this.waits.clear();
    if (reason === 'cancelled') this.end();
  }

  end(): void {
    if (this.ended) return;
    this.ended = true;
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
    this.onEnd(this);
  }
}

/** At most one shown operation at a time; the busy marker is the root's. */
export class ProjectOperations {
  current: ProjectOperation | null = null;

  constructor(
    private readonly clock: Clock = systemClock,
    private readonly changed: () => void = () => undefined,
    private readonly busy: () => string | null = () => null,
  ) {}

  /** A new operation, or null when one runs or a project is busy (the caller returns quietly). */
  start(projectId: string, label: string, limitMs = OPERATION_LIMIT_MS): ProjectOperation | null {
    if (this.current || this.busy() !== null) return null;
    const op = new ProjectOperation(projectId, label, limitMs, this.clock, (ended) => {
      if (this.current === ended) {
        this.current = null;
        this.changed();
      }
    });
    this.current = op;
    this.changed();
    return op;
  }

  cancel(): void {
    this.current?.stop('cancelled');
  }

  /** Stops the operation running on a project (a forced deletion). */
  stopFor(projectId: string): void {
    if (this.current?.projectId === projectId) {
      this.current.stop('cancelled');
    }
  }
}
