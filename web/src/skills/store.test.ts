import { describe, expect, it } from 'vitest';
import { deepCopy } from '../lib/values';
import { deferred, flush as settle } from '../testing/fakeHost';
import { editSkillDraft, type SkillWorkspace } from './documents';
import { conflictNotice } from './merge';
import { SkillWorkspaceStore } from './store';
import { T0, publishedSkill, run, workspace } from './testRecords';

const CONFLICT = 'SKILL_REVISION_CONFLICT：技能库已在另一处更新，请刷新后重试。';

// The shell's rule: a save names the stored revision and stores it plus one.
function fakeShell(initial: SkillWorkspace | null = null) {
  let stored: SkillWorkspace | null = initial;
  const saves: { revision: number; payload: SkillWorkspace }[] = [];
  let hold: ReturnType<typeof deferred<void>> | null = null;
  let reply: ((payload: SkillWorkspace) => unknown) | null = null;
  const shell = {
    saves,
    stored: () => stored,
    /** Another page saves meanwhile. */
    saveElsewhere(change: (doc: SkillWorkspace) => void) {
      const next = deepCopy(stored ?? workspace({ skills: [], sessions: [], runs: [] }));
      change(next);
      next.revision = (stored?.revision ?? 0) + 1;
      stored = next;
    },
    holdSaves: () => (hold = deferred<void>()),
    replyWith: (fn: typeof reply) => (reply = fn),
    services: {
      load: async () => deepCopy(stored),
      save: async (payload: SkillWorkspace, expectedRevision: number) => {
        saves.push({ revision: expectedRevision, payload: deepCopy(payload) });
        if (hold) await hold.promise;
        if (reply) return reply(payload);
        if ((stored?.revision ?? 0) !== expectedRevision) throw new Error(CONFLICT);
        stored = { ...deepCopy(payload), revision: expectedRevision + 1 };
        return deepCopy(stored);
      },
    },
  };
  return shell;
}

const rename = (name: string) => (doc: SkillWorkspace) => ({ ...doc, skills: doc.skills.map((s) => editSkillDraft(s, { name }, T0)) });

describe('SkillWorkspaceStore', () => {
  it('loads the empty document, then saves revision 0 and holds revision 1', async () => {
    const shell = fakeShell(null);
    const store = new SkillWorkspaceStore(shell.services);
    await store.load();
    expect(store.getSnapshot().workspace).toEqual({ schemaVersion: 1, revision: 0, skills: [], sessions: [], runs: [] });
    await store.update((doc) => ({ ...doc, skills: [publishedSkill()] }));
    expect(shell.saves.map((s) => s.revision)).toEqual([0]);
    expect(store.getSnapshot()).toMatchObject({ dirty: false, saving: false, error: '' });
    expect(store.getSnapshot().workspace!.revision).toBe(1);
  });

  it('never holds a document that fails the check, and refuses updates before a load', async () => {
    const shell = fakeShell({ ...workspace(), schemaVersion: 2 } as unknown as SkillWorkspace);
    const store = new SkillWorkspaceStore(shell.services);
    expect(() => store.update((d) => d)).toThrow('技能工作区尚未加载，已阻止保存');
    await store.load();
    expect(store.getSnapshot()).toMatchObject({ workspace: null, error: '技能工作区版本不受支持，请使用对应版本应用' });
    expect(shell.saves).toHaveLength(0);
  });

  it('refuses an update past the limits and keeps the held document', async () => {
    const shell = fakeShell(workspace());
    const store = new SkillWorkspaceStore(shell.services);
    await store.load();
    const before = store.getSnapshot().workspace;
    expect(() => store.update((doc) => ({ ...doc, runs: Array.from({ length: 5001 }, (_, i) => run(`r${i}`)) }))).toThrow('技能工作区数量超出限制');
    expect(store.getSnapshot().workspace).toBe(before);
    expect(store.getSnapshot().dirty).toBe(false);
  });

  it('sends two updates made during one save in exactly one further save', async () => {
    const shell = fakeShell(workspace());
    const store = new SkillWorkspaceStore(shell.services);
    await store.load();
    const gate = shell.holdSaves();
    const first = store.update(rename('一'));
    const second = store.update(rename('二'));
    const third = store.update((doc) => ({ ...doc, runs: [] }));
    expect(second).toBe(first);
    expect(third).toBe(first);
    gate.resolve();
    await first;
    expect(shell.saves.map((s) => [s.revision, s.payload.skills[0]!.draft.name, s.payload.runs.length])).toEqual([
      [0, '一', 1],
      [1, '二', 0],
    ]);
    expect(store.getSnapshot()).toMatchObject({ dirty: false });
    expect(store.getSnapshot().workspace!.revision).toBe(2);
  });

  it('holds a reply with the sent revision as a sticky error until retry', async () => {
    const shell = fakeShell(workspace());
    const store = new SkillWorkspaceStore(shell.services);
    await store.load();
    shell.replyWith((payload) => payload);
    await expect(store.update(rename('一'))).rejects.toThrow('技能保存回执版本不一致，请重新加载后核对');
    expect(store.getSnapshot()).toMatchObject({ dirty: true, error: '技能保存回执版本不一致，请重新加载后核对' });
    // Changes continue in memory; every flush refuses without sending.
    await expect(store.update(rename('二'))).rejects.toThrow('技能保存回执版本不一致，请重新加载后核对');
    expect(shell.saves).toHaveLength(1);
    expect(store.getSnapshot().workspace!.skills[0]!.draft.name).toBe('二');
    shell.replyWith(null);
    await store.retry();
    expect(shell.saves.map((s) => s.revision)).toEqual([0, 0]);
    expect(shell.stored()!.skills[0]!.draft.name).toBe('二');
  });

  it('after a conflict lays the held changes over the stored document and saves with its revision', async () => {
    const shell = fakeShell(workspace({ skills: [publishedSkill('a', 'A'), publishedSkill('b', 'B')] }));
    const store = new SkillWorkspaceStore(shell.services);
    await store.load();
    // Another page renames both skills and adds a run; this one edits skill a's name and b's instructions.
    shell.saveElsewhere((doc) => {
      doc.skills = doc.skills.map((s) => editSkillDraft(s, { name: `${s.draft.name} 另一处` }, T0));
      doc.runs.unshift(run('elsewhere'));
    });
    await expect(
      store.update((doc) => ({
        ...doc,
        skills: [editSkillDraft(doc.skills[0]!, { name: 'A 本机' }, T0), editSkillDraft(doc.skills[1]!, { instructions: '本机指令' }, T0)],
      })),
    ).rejects.toThrow(CONFLICT);
    expect(store.getSnapshot().error).toBe(CONFLICT);
    await store.retry();
    const stored = shell.stored()!;
    expect(shell.saves.map((s) => s.revision)).toEqual([0, 1]);
    expect(stored.revision).toBe(2);
    expect(stored.skills.map((s) => [s.draft.name, s.draft.instructions])).toEqual([
      ['A 另一处', '按品牌规范写三条卖点。'],
      ['B 另一处', '本机指令'],
    ]);
    expect(stored.runs.map((r) => r.id)).toEqual(['elsewhere', 'run-1']);
    const { conflicts } = store.getSnapshot();
    expect(conflicts).toEqual([{ collection: 'skills', id: 'a', name: 'A 另一处', field: '名称', held: 'A 本机' }]);
    expect(conflictNotice(conflicts)).toContain('「A 另一处」的名称');
    expect(store.getSnapshot()).toMatchObject({ dirty: false, error: '' });
  });

  it('keeps a record deleted elsewhere that was changed here, and a record deleted here that was changed elsewhere', async () => {
    const shell = fakeShell(workspace({ skills: [publishedSkill('a', 'A'), publishedSkill('b', 'B')] }));
    const store = new SkillWorkspaceStore(shell.services);
    await store.load();
    shell.saveElsewhere((doc) => {
      doc.skills = [editSkillDraft(doc.skills[1]!, { name: 'B2' }, T0)];
    });
    await expect(store.update((doc) => ({ ...doc, skills: [editSkillDraft(doc.skills[0]!, { name: 'A2' }, T0)] }))).rejects.toThrow(CONFLICT);
    await store.retry();
    expect(shell.stored()!.skills.map((s) => s.draft.name)).toEqual(['A2', 'B2']);
    expect(store.getSnapshot().conflicts.map((c) => [c.name, c.field])).toEqual([['B2', '删除']]);
  });

  it('keeps changes made while the stored document is read after a conflict', async () => {
    const shell = fakeShell(workspace());
    const store = new SkillWorkspaceStore(shell.services);
    await store.load();
    shell.saveElsewhere((doc) => void doc.sessions.splice(0));
    await expect(store.update(rename('一'))).rejects.toThrow(CONFLICT);
    const retried = store.retry();
    // The error holds until the merge, so this change is not sent on the old revision.
    await expect(store.update(rename('二'))).rejects.toThrow(CONFLICT);
    await retried;
    await settle();
    expect(shell.saves.map((s) => s.revision)).toEqual([0, 1]);
    expect(shell.stored()!.skills[0]!.draft.name).toBe('二');
    expect(shell.stored()!.sessions).toEqual([]);
  });
});
