// One ordered chain for every workspace save: steps reach the shell one at a
// time, in the order requested, each with a deep copy of the latest document
// taken when the step starts. A failed step does not stop later ones.
//
//   const queue = new WorkspaceSaveQueue();
//   queue.setSave((doc) => client.saveWorkspace(doc));
//   queue.sync(buildWorkspaceDocument(held));
//   await queue.saveLatest();            // rejects when this step's save fails

import { deepCopy, type JsonObject } from '../../lib/values';

export type SaveFunction = (document: JsonObject) => Promise<void>;

export class WorkspaceSaveQueue {
  private latest: JsonObject | null = null;
  private chain: Promise<void> = Promise.resolve();
  /** Steps appended and not yet settled. */
  private queued = 0;
  private save: SaveFunction = async () => {
    throw new Error('本地工作区尚未成功读取，已阻止覆盖保存。请重试读取。');
  };

  setSave(save: SaveFunction): void {
    this.save = save;
  }

  /**
   * Takes the latest document as built from the held state: it is not copied
   * here (a long history would be copied at every change), since the held
   * state is replaced, never changed in place, and every save copies it when
   * its step starts.
   */
  sync(document: JsonObject): void {
    this.latest = document;
  }

  latestDocument(): JsonObject | null {
    return this.latest;
  }

  private append(step: () => Promise<void>): Promise<void> {
    // With nothing ahead of it a step starts at once: the shell has the
    // document before the page gets to render the change that asked for it.
    const previous = this.chain;
    const idle = this.queued === 0;
    let settle!: () => void;
    // Taken before the step starts, so a save asked for from inside it still waits its turn.
    this.chain = new Promise<void>((resolve) => (settle = resolve));
    this.queued += 1;
    const run = idle ? startNow(step) : previous.then(step);
    void run
      .catch(() => undefined)
      .then(() => {
        this.queued -= 1;
        settle();
      });
    return run;
  }

  private saveCopy = async () => {
    if (this.latest === null) return;
    await this.save(deepCopy(this.latest));
  };

  saveLatest(): Promise<void> {
    return this.append(this.saveCopy);
  }

  forcePersist(): Promise<void> {
    return this.append(this.saveCopy);
  }

  /** Removes a task id from the latest document's known ids and saves. */
  prune(taskId: string): Promise<void> {
    return this.append(async () => {
      if (this.latest && Array.isArray(this.latest.knownTaskIds)) {
        this.latest.knownTaskIds = this.latest.knownTaskIds.filter((id) => id !== taskId);
      }
      await this.saveCopy();
    });
  }

  /** Resolves once every step appended so far has run. */
  settled(): Promise<void> {
    return this.chain;
  }
}

function startNow(step: () => Promise<void>): Promise<void> {
  try {
    return step();
  } catch (error) {
    return Promise.reject(error);
  }
}
