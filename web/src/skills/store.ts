// The interface's one copy of the skill workspace. Saves go to the shell one
// at a time with the revision it last acknowledged; the reply must carry that
// revision plus one. A failure is held until `retry`, and changes made
// meanwhile stay in memory.

import { deepCopy } from '../lib/values';
import { messageOf } from '../platform/errors';
import { SkillDocumentError, type SkillWorkspace } from './documents';
import { checkSkillWorkspace } from './workspaceCheck';
import { mergeSkillWorkspace, type SkillConflict } from './merge';

export const REVISION_CONFLICT_PREFIX = 'SKILL_REVISION_CONFLICT：';

export interface SkillWorkspaceServices {
  load(): Promise<unknown>;
  save(payload: SkillWorkspace, expectedRevision: number): Promise<unknown>;
}

export interface SkillWorkspaceSnapshot {
  workspace: SkillWorkspace | null;
  loading: boolean;
  saving: boolean;
  dirty: boolean;
  error: string;
  /** Fields changed both here and elsewhere at the last conflict: the stored value was kept, these are the held ones. */
  conflicts: readonly SkillConflict[];
}

export type SkillWorkspaceChange = (copy: SkillWorkspace) => SkillWorkspace;

export class SkillWorkspaceStore {
  private snapshot: SkillWorkspaceSnapshot = { workspace: null, loading: false, saving: false, dirty: false, error: '', conflicts: [] };
  /** The last document the shell acknowledged, the base of a merge after a conflict. */
  private acknowledged: SkillWorkspace | null = null;
  private generation = 0;
  private savedGeneration = 0;
  private loading: Promise<void> | null = null;
  private saving: Promise<void> | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly services: SkillWorkspaceServices) {}

  getSnapshot = (): SkillWorkspaceSnapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(change: Partial<SkillWorkspaceSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...change };
    for (const listener of [...this.listeners]) listener();
  }

  load(): Promise<void> {
    if (this.loading) return this.loading;
    if (this.snapshot.workspace) return Promise.resolve();
    this.set({ loading: true, error: '' });
    this.loading = (async () => {
      try {
        const workspace = checkSkillWorkspace(await this.services.load());
        this.acknowledged = workspace;
        this.set({ workspace: deepCopy(workspace), loading: false });
      } catch (error) {
        this.set({ loading: false, error: messageOf(error) });
      } finally {
        this.loading = null;
      }
    })();
    return this.loading;
  }

  /** Applies a change; a refused change throws at once and leaves the document as it was. */
  update(change: SkillWorkspaceChange): Promise<void> {
    const held = this.snapshot.workspace;
    if (!held) throw new SkillDocumentError('技能工作区尚未加载，已阻止保存');
    const next = checkSkillWorkspace(change(deepCopy(held)));
    next.revision = held.revision;
    this.generation += 1;
    this.set({ workspace: next, dirty: true });
    return this.flush();
  }

  flush(): Promise<void> {
    if (this.saving) return this.saving;
    // Without a document (a failed load) nothing can be lost: closing the window is not held up.
    if (!this.snapshot.workspace) return Promise.resolve();
    if (this.snapshot.error) return Promise.reject(new Error(this.snapshot.error));
    if (!this.snapshot.dirty) return Promise.resolve();
    this.set({ saving: true });
    this.saving = this.saveLoop().finally(() => {
      this.saving = null;
      this.set({ saving: false });
    });
    return this.saving;
  }

  private async saveLoop(): Promise<void> {
    try {
      while (this.savedGeneration !== this.generation) {
        const noted = this.generation;
        const sent = deepCopy(this.snapshot.workspace!);
        const reply = checkSkillWorkspace(await this.services.save(sent, sent.revision));
        if (reply.revision !== sent.revision + 1) throw new SkillDocumentError('技能保存回执版本不一致，请重新加载后核对');
        this.savedGeneration = noted;
        this.acknowledged = reply;
        this.set({ workspace: { ...this.snapshot.workspace!, revision: reply.revision }, dirty: this.savedGeneration !== this.generation });
      }
    } catch (error) {
      this.set({ error: messageOf(error), dirty: true });
      throw error;
    }
  }

  /**
   * Clears the held error and saves again. After a revision conflict the
   * stored document is read first and the held changes are laid over it, so
   * that the next save carries the stored revision.
   */
  async retry(): Promise<void> {
    if (!this.snapshot.workspace) return this.load();
    if (this.saving) return this.saving;
    if (this.snapshot.error.startsWith(REVISION_CONFLICT_PREFIX)) {
      // The error stays set while the stored document is read, so no save
      // starts with the old revision meanwhile.
      try {
        const stored = checkSkillWorkspace(await this.services.load());
        const held = this.snapshot.workspace!;
        const { workspace, conflicts } = mergeSkillWorkspace(this.acknowledged ?? stored, held, stored);
        const merged = checkSkillWorkspace(workspace);
        merged.revision = stored.revision;
        this.acknowledged = stored;
        this.generation += 1;
        this.set({ workspace: merged, dirty: true, conflicts });
      } catch (error) {
        this.set({ error: messageOf(error) });
        throw error;
      }
    }
    this.set({ error: '' });
    return this.flush();
  }

  /** Forgets the conflicts once the user has seen them. */
  dismissConflicts(): void {
    if (this.snapshot.conflicts.length) this.set({ conflicts: [] });
  }
}
