// The skill workspace as the assistant keeps it: loaded once through the
// shell, saved whole with the revision it was read at. The shell answers a
// save with the stored document, whose revision must be the sent one + 1.

import { deepCopy, isObject } from '../lib/values';
import type { SkillWorkspaceLike, WorkspaceChange } from './skillPort';

export interface SkillStorePort {
  load(): Promise<unknown>;
  save(payload: unknown, expectedRevision: number): Promise<unknown>;
}

export class AssistantSkillStore {
  private doc: SkillWorkspaceLike | null = null;
  private loading: Promise<void> | null = null;
  private chain: Promise<void> = Promise.resolve();
  private readonly listeners = new Set<() => void>();
  error = '';

  constructor(private readonly port: SkillStorePort) {}

  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  };

  get = () => this.doc;

  private changed() {
    for (const l of this.listeners) l();
  }

  load(): Promise<void> {
    this.loading ??= this.port.load().then(
      (value) => {
        const doc = isObject(value) ? (value as unknown as SkillWorkspaceLike) : null;
        this.doc = { schemaVersion: 1, revision: 0, skills: [], sessions: [], runs: [], ...(doc ?? {}) };
        this.changed();
      },
      (error) => {
        this.loading = null;
        this.error = error instanceof Error ? error.message : String(error);
        this.changed();
      },
    );
    return this.loading;
  }

  /** Applies the change in memory and saves; the change stays when the save fails. */
  update(change: WorkspaceChange): Promise<void> {
    if (!this.doc) return Promise.reject(new Error('技能工作区还未加载，请稍后重试。'));
    this.doc = change(deepCopy(this.doc));
    this.changed();
    return this.flush();
  }

  flush(): Promise<void> {
    const run = this.chain.then(async () => {
      const sent = this.doc!;
      const reply = await this.port.save(sent, sent.revision);
      const revision = isObject(reply) ? reply.revision : undefined;
      if (revision !== sent.revision + 1) throw new Error('技能保存回执版本不一致，请重新加载后核对');
      this.doc = this.doc === sent ? (reply as unknown as SkillWorkspaceLike) : { ...this.doc!, revision };
      this.error = '';
      this.changed();
    });
    this.chain = run.catch((error) => {
      this.error = error instanceof Error ? error.message : String(error);
      this.changed();
    });
    return run;
  }
}
