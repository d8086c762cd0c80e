// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { StandardAutoPublisher } from './autoPublisher';
import {
  addStandardImage,
  autoSaveStandard,
  deleteStandardFromList,
  editStandard,
  enabledStandardImages,
  moveStandardImage,
  normalizeStandard,
  normalizeStandardImages,
  publishStandard,
  renameStandard,
  restorableVersions,
  rollbackStandard,
  searchStandards,
  setStandardImageEnabled,
  standardUsageCounts,
  type StandardRecord,
} from './records';

const T0 = '2026-01-01T00:00:00.000Z';
const snap = (version: number, rules: string[] = [`v${version}`], source = '人工编辑', createdAt = T0) => ({ version, rules, source, createdAt });

describe('normalizeStandard', () => {
  it.each([
    [
      'an active standard with version 2 and a snapshot of version 5 reads as version 6 with a snapshot of its rules',
      { id: 's', name: 'n', status: 'active', version: 2, rules: ['a'], versions: [snap(5)], updatedAt: T0 },
      { version: 6, snapshots: [[6, ['a'], '正式发布'], [5, ['v5'], '人工编辑']] },
    ],
    [
      'an active standard keeps the time and source of an existing snapshot of its version, and at most 3 snapshots',
      { status: 'active', version: 4, rules: ['now'], versions: [snap(1), snap(2), snap(3), snap(4, ['old'], 'AI 修改')] },
      { version: 4, snapshots: [[4, ['now'], 'AI 修改'], [3, ['v3'], '人工编辑'], [2, ['v2'], '人工编辑']] },
    ],
    [
      'an unknown status is a draft whose version is the larger of stored and snapshots',
      { status: 'published', version: 1, rules: [' x ', '', 3], versions: [snap(3), { version: 0 }, { version: 2.5 }] },
      { version: 3, status: 'draft', rules: ['x'], snapshots: [[3, ['v3'], '人工编辑']] },
    ],
    [
      'of equal versions the one that sorts first wins; a missing source reads as "历史发布"',
      { status: 'draft', versions: [{ version: 2, createdAt: '2026-01-01', rules: [] }, { version: 2, createdAt: '2026-02-01', rules: [] }] },
      { version: 2, snapshots: [[2, [], '历史发布']], updatedAt: '2026-02-01' },
    ],
    ['nothing stored', null, { version: 0, status: 'draft', updatedAt: '刚刚', snapshots: [] }],
  ])('%s', (_name, stored, want) => {
    const n = normalizeStandard(stored);
    const got: Record<string, unknown> = { version: n.version, snapshots: n.versions.map((v) => [v.version, v.rules, v.source]) };
    if ('status' in want) got.status = n.status;
    if ('rules' in want) got.rules = n.rules;
    if ('updatedAt' in want) got.updatedAt = n.updatedAt;
    expect(got).toEqual(want);
  });

  it('tags are trimmed and unique; images normalised; summary carried', () => {
    const n = normalizeStandard({ tags: [' a', 'a', '', 2, 'b'], images: [{ id: 'i', localPath: '/p', role: 'odd' }, { id: ' ', localPath: '/q' }], summary: { x: 1 } });
    expect([n.tags, n.images.map((i) => [i.id, i.role, i.enabled, i.sortOrder]), n.summary]).toEqual([['a', 'b'], [['i', 'subject', true, 0]], { x: 1 }]);
  });
});

describe('versions', () => {
  const v4: StandardRecord = normalizeStandard({ id: 's', name: '规范', status: 'active', version: 4, rules: ['r4'], versions: [snap(4, ['r4'])] });

  it('three edits in one session of version 4 give version 5 once; a later session gives version 6', () => {
    let record = v4;
    let published = false;
    for (const rules of [['a'], ['a', 'b'], ['a', 'b', 'c']]) {
      record = autoSaveStandard(editStandard(record, rules, '人工编辑'), published, `2026-02-0${rules.length}T00:00:00Z`);
      published = true;
    }
    expect([record.version, record.status, record.rules]).toEqual([5, 'active', ['a', 'b', 'c']]);
    expect(record.versions.map((v) => [v.version, v.rules])).toEqual([[5, ['a', 'b', 'c']], [4, ['r4']]]);
    const later = autoSaveStandard(editStandard(record, ['z'], ''), false, '2026-03-01T00:00:00Z');
    expect([later.version, later.versions.map((v) => v.version), later.pendingSource]).toEqual([6, [6, 5, 4], undefined]);
  });

  it('restoring version 3 of a version-5 standard gives a draft on 5 whose next save creates 6 "回滚自 v3"', () => {
    const v5 = normalizeStandard({ status: 'active', version: 5, rules: ['r5'], versions: [snap(5, ['r5']), snap(4, ['r4']), snap(3, ['r3'])] });
    expect(restorableVersions(v5).map((v) => v.version)).toEqual([4, 3]);
    const draft = rollbackStandard(v5, 3)!;
    expect([draft.status, draft.version, draft.rules, draft.pendingSource]).toEqual(['draft', 5, ['r3'], '回滚自 v3']);
    const saved = autoSaveStandard(draft, false, '2026-04-01T00:00:00Z');
    expect([saved.version, saved.versions[0]!.source, saved.versions[0]!.rules]).toEqual([6, '回滚自 v3', ['r3']]);
    expect(rollbackStandard(v5, 5)).toBeNull();
  });

  it('a new standard is a draft of version 0 and becomes version 1 at its first save', () => {
    const saved = publishStandard({ id: 'n', name: 'new', rules: ['x'] }, undefined, T0);
    expect([saved.version, saved.status, saved.updatedAt, saved.versions[0]!.source]).toEqual([1, 'active', T0, '人工编辑']);
  });
});

describe('lists', () => {
  const list = ['甲', '乙', '丙'].map((name, i) => normalizeStandard({ id: `s${i}`, name, tags: i === 2 ? ['Outdoor'] : [] }));

  it.each([
    ['  ', '规范名称不能为空'],
    [' 乙 ', '规范名称已存在'],
  ])('renaming to %j is refused: %s', (name, message) => {
    expect(renameStandard(list, 's0', name)).toEqual({ ok: false, message });
  });

  it('renaming is a draft with the new name; deleting selects the next, else the one before', () => {
    const renamed = renameStandard(list, 's0', ' 丁 ');
    expect(renamed.ok && [renamed.standard.name, renamed.standard.status, renamed.standard.pendingSource]).toEqual(['丁', 'draft', '人工编辑']);
    expect(deleteStandardFromList(list, 's1').selectedId).toBe('s2');
    expect(deleteStandardFromList(list, 's2').selectedId).toBe('s1');
    expect(deleteStandardFromList([list[0]!], 's0').selectedId).toBeNull();
    expect(searchStandards(list, ' outdoor ').map((s) => s.id)).toEqual(['s2']);
  });

  it('two standards of the same name give no usage count to records naming it without an id', () => {
    const twins = [normalizeStandard({ id: 'a', name: '同名' }), normalizeStandard({ id: 'b', name: '同名' }), normalizeStandard({ id: 'c', name: '独有' })];
    const counts = standardUsageCounts(twins, [{ standardName: '同名' }, { standardName: '独有' }, { standardId: 'a', standardName: 'x' }]);
    expect(Object.fromEntries(counts)).toEqual({ a: 1, b: 0, c: 1 });
  });
});

describe('standard images', () => {
  const eight = normalizeStandardImages(Array.from({ length: 8 }, (_, i) => ({ id: `i${i}`, localPath: `/p${i}` })));

  it.each([
    ['enabling a ninth image is refused', () => addStandardImage(eight, { id: 'x', localPath: '/x' }), false],
    ['adding a disabled image to eight enabled ones is accepted', () => addStandardImage(eight, { id: 'x', localPath: '/x' }, { enabled: false }), true],
    ['an image without a path is refused', () => addStandardImage([], { id: 'x', localPath: ' ' }), false],
  ])('%s', (_name, run, ok) => {
    expect(run().ok).toBe(ok);
  });

  it('enabling past the limit is refused with the message; moving swaps within the role group', () => {
    const withOff = addStandardImage(eight, { id: 'x', localPath: '/x', role: 'style' }, { enabled: false });
    if (!withOff.ok) throw new Error('add');
    expect(setStandardImageEnabled(withOff.images, 'x', true)).toEqual({ ok: false, message: '每个规范最多启用 8 张参考图，请先停用或删除一张后再继续。' });
    expect(withOff.images.at(-1)!.sortOrder).toBe(8);
    const moved = moveStandardImage(eight, 'i3', 'up');
    expect(enabledStandardImages(moved).map((i) => i.id).slice(0, 5)).toEqual(['i0', 'i1', 'i3', 'i2', 'i4']);
    expect(moveStandardImage(eight, 'i0', 'up')).toEqual(eight);
  });
});

describe('StandardAutoPublisher', () => {
  function harness(initial: StandardRecord[], persist: (list: StandardRecord[]) => Promise<void> = async () => undefined) {
    let list = initial;
    const persisted: StandardRecord[][] = [];
    let tick = 0;
    const publisher = new StandardAutoPublisher({
      read: () => list,
      change: (next) => (list = next),
      persist: async (next) => {
        await persist(next);
        persisted.push(next);
        list = next;
      },
      now: () => `2026-05-0${++tick}T00:00:00Z`,
    });
    return { publisher, persisted, get list() { return list; }, set: (next: StandardRecord[]) => (list = next) };
  }
  const v4 = normalizeStandard({ id: 's', name: '规范', status: 'active', version: 4, rules: ['r'], versions: [snap(4, ['r'])], updatedAt: T0 });

  it('editing a rule and editing it back before the save publishes nothing', async () => {
    const h = harness([v4]);
    const session = h.publisher.openSession(v4);
    h.set([editStandard(v4, ['r', 'x'], '人工编辑')]);
    h.set([editStandard(h.list[0]!, ['r'], '人工编辑')]);
    await h.publisher.flush(session);
    expect(h.list[0]).toMatchObject({ version: 4, status: 'active', rules: ['r'], updatedAt: T0 });
  });

  it('edits of one session end in one new version; a failed persist keeps the draft pending', async () => {
    let fail = true;
    const h = harness([v4], async () => {
      if (fail) throw new Error('保存失败');
    });
    const session = h.publisher.openSession(v4);
    h.set([editStandard(v4, ['a'], '人工编辑')]);
    await expect(h.publisher.flush(session)).rejects.toThrow('保存失败');
    expect(session.pending?.rules).toEqual(['a']);
    fail = false;
    await h.publisher.flush(session);
    h.set([editStandard(h.list[0]!, ['a', 'b'], '人工编辑')]);
    await h.publisher.flush(session);
    expect(h.list[0]).toMatchObject({ version: 5, status: 'active', rules: ['a', 'b'] });
    expect(h.list[0]!.versions.map((v) => v.version)).toEqual([5, 4]);
  });
});
