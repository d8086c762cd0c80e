// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { groupStandards, normalizeFolders, renameFolder, type StandardFolder } from './folders';
import { normalizeStandard } from './records';

const folders: StandardFolder[] = [
  { id: 'f1', name: '主图', collapsed: true },
  { id: 'f2', name: '海报', collapsed: false },
];
const standards = [
  normalizeStandard({ id: 'a', name: '甲', folderId: 'f1' }),
  normalizeStandard({ id: 'b', name: '乙', folderId: 'gone' }),
  normalizeStandard({ id: 'c', name: '丙' }),
];
const shape = (r: ReturnType<typeof groupStandards>) => ({
  groups: r.groups.map((g) => [g.folder.id, g.standards.map((s) => s.id), g.expanded]),
  unfiled: r.unfiled.map((s) => s.id),
});

describe('standards folders', () => {
  it('reads stored folders: a text id is needed, the first of a repeated id wins, collapsed only when true', () => {
    expect(normalizeFolders([{ id: 'f1', name: 'A', collapsed: 1 }, { id: ' ', name: 'B' }, 'x', { id: 'f1', name: 'C' }, { id: 'f2' }])).toEqual([
      { id: 'f1', name: 'A', collapsed: false },
      { id: 'f2', name: '', collapsed: false },
    ]);
    expect(normalizeFolders(null)).toEqual([]);
  });

  it.each([
    ['without a search every folder shows with its stored state', standards, false, [], {
      groups: [['f1', ['a'], false], ['f2', [], true]],
      unfiled: ['b', 'c'],
    }],
    ['with a search, folders without matches hide and the temporary expansion counts', standards, true, [], {
      groups: [['f1', ['a'], true]],
      unfiled: ['b', 'c'],
    }],
    ['a folder collapsed during a search stays collapsed for that search', standards.slice(0, 1), true, ['f1'], {
      groups: [['f1', ['a'], false]],
      unfiled: [],
    }],
  ] as const)('%s', (_name, shown, narrowed, collapsed, expected) => {
    expect(shape(groupStandards(shown, folders, narrowed, new Set(collapsed)))).toEqual(expected);
  });

  it.each([
    [' 海报 ', { ok: false, message: '文件夹名称已存在。' }],
    ['', { ok: false, message: '请填写名称' }],
    [' 主图 ', { ok: true, folders }],
  ] as const)('renaming the first folder to %j gives %j', (name, result) => {
    expect(renameFolder(folders, 'f1', name)).toEqual(result);
  });
});
