// Publishes the drafts of editing sessions one at a time, so that all
// changes made while one standard stays selected become a single new version.
//
//   const publisher = new StandardAutoPublisher({ read, change, persist, now });
//   const session = publisher.openSession(standard);   // when a standard is selected
//   publisher.mark(session, draft);                     // after each edit
//   await publisher.flush(session);                     // 1 s after the last change, and on leaving

import { autoSaveStandard, contentFingerprint, type StandardRecord } from './records';

export interface StandardPublisherPorts {
  /** The interface's current standards list. */
  read(): readonly StandardRecord[];
  /** Sets the list in the interface. */
  change(list: StandardRecord[]): void;
  /** Saves a list in the workspace document at once; rejects when that fails. */
  persist(list: StandardRecord[]): Promise<void>;
  /** RFC 3339 time of a publish. */
  now(): string;
}

export interface EditingSession {
  readonly id: string;
  published: boolean;
  official: StandardRecord | null;
  pending: StandardRecord | null;
}

export class StandardAutoPublisher {
  private chain: Promise<void> = Promise.resolve();

  constructor(private readonly ports: StandardPublisherPorts) {}

  openSession(official: StandardRecord): EditingSession {
    return { id: official.id, published: false, official, pending: null };
  }

  mark(session: EditingSession, record: StandardRecord | undefined): void {
    if (record && record.status === 'draft') session.pending = record;
  }

  private current(session: EditingSession): StandardRecord | undefined {
    return this.ports.read().find((s) => s.id === session.id);
  }

  private replaced(record: StandardRecord): StandardRecord[] {
    return this.ports.read().map((s) => (s.id === record.id ? record : s));
  }

  flush(session: EditingSession): Promise<void> {
    this.mark(session, this.current(session));
    const step = this.chain.then(() => this.run(session));
    this.chain = step.catch(() => undefined);
    return step;
  }

  private async run(session: EditingSession): Promise<void> {
    const { ports } = this;
    for (;;) {
      const draft = session.pending;
      if (!draft) return;
      const now = this.current(session);
      if (!now || now.status !== 'draft') {
        session.pending = null;
        if (now) session.official = now;
        session.published = false;
        return;
      }
      if (now !== draft) {
        this.mark(session, now);
        continue;
      }
      const official = session.official;
      if (official && official.version < draft.version) session.published = false;
      const dropped =
        official !== null &&
        official.status === 'active' &&
        official.version === draft.version &&
        contentFingerprint(official) === contentFingerprint(draft);
      const result: StandardRecord = dropped
        ? withFolder(official!, draft.folderId)
        : autoSaveStandard(draft, session.published, ports.now());
      try {
        await ports.persist(this.replaced(result));
      } catch (error) {
        ports.change([...ports.read()]);
        throw error;
      }
      if (!session.published && !dropped) session.published = true;
      session.official = result;
      if (session.pending === draft) session.pending = null;

      const after = this.current(session);
      if (!after) {
        session.pending = null;
        session.official = null;
        session.published = false;
        await ports.persist([...ports.read()]);
        return;
      }
      // The persist port may itself put the result into the list: that is not a change by the user.
      const unchanged = after === draft || after === result;
      if (!unchanged && after.status !== 'draft') {
        session.official = after;
        session.published = false;
        await ports.persist([...ports.read()]);
        return;
      }
      if (after.version > result.version) {
        this.mark(session, after);
        session.published = false;
        continue;
      }
      const shown = unchanged ? result : { ...after, version: result.version, versions: result.versions };
      ports.change(this.replaced(shown));
      if (shown.status === 'draft') {
        this.mark(session, shown);
        continue;
      }
      return;
    }
  }
}

function withFolder(record: StandardRecord, folderId: string | undefined): StandardRecord {
  const { folderId: _old, ...rest } = record;
  return folderId === undefined ? rest : { ...rest, folderId };
}
