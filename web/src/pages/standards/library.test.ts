// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { normalizeStandard } from './records';
import { addTags, droppedImportPath, importNotice, newStandardName, rulesFromText, saveStateText, versionDetail, TAG_LIMIT_MESSAGE } from './library';

const named = (...names: string[]) => names.map((name, i) => normalizeStandard({ id: `s${i}`, name, version: 1, status: 'active', rules: [] }));

describe('standards library rules', () => {
  it.each([
    [[], '未命名规范'],
    [['未命名规范'], '未命名规范（2）'],
    [['未命名规范', '未命名规范（2）', '未命名规范（4）'], '未命名规范（3）'],
    [['未命名规范（2）'], '未命名规范'],
  ])('names a new standard among %j as %s', (names, expected) => {
    expect(newStandardName(named(...(names as string[])))).toBe(expected);
  });

  it('reads one rule per line, trimmed and without blanks', () => {
    expect(rulesFromText('  主体清晰 \r\n\n\t\n保留材质\r留白')).toEqual(['主体清晰', '保留材质', '留白']);
  });

  it.each([
    { existing: ['a'], typed: 'b，c,a\nd', result: { ok: true, tags: ['a', 'b', 'c', 'd'], changed: true } },
    { existing: ['a', 'b'], typed: ' a ', result: { ok: true, tags: ['a', 'b'], changed: false } },
    { existing: Array.from({ length: 20 }, (_, i) => `t${i}`), typed: 't20', result: { ok: false, message: TAG_LIMIT_MESSAGE } },
    { existing: Array.from({ length: 20 }, (_, i) => `t${i}`), typed: 't3', result: { ok: true, tags: Array.from({ length: 20 }, (_, i) => `t${i}`), changed: false } },
    { existing: [], typed: 'x'.repeat(33), result: { ok: false, message: TAG_LIMIT_MESSAGE } },
    { existing: [], typed: 'x'.repeat(32), result: { ok: true, tags: ['x'.repeat(32)], changed: true } },
  ])('adds tags $typed to $existing', ({ existing, typed, result }) => {
    expect(addTags(existing, typed)).toEqual(result);
  });

  it.each([
    [{ status: 'draft', version: 0 }, 'saved', '新规范 · 未保存'],
    [{ status: 'draft', version: 2 }, 'saving', '保存中…'],
    [{ status: 'active', version: 3 }, 'saved', '已保存 · v3'],
    [{ status: 'archived', version: 3 }, 'saving', '已归档 · v3'],
    [{ status: 'active', version: 3 }, 'error', '保存失败 · '],
  ] as const)('shows the save state of %j while %s', (record, state, text) => {
    expect(saveStateText(normalizeStandard({ id: 'a', name: 'A', rules: ['r'], ...record }), state)).toBe(text);
  });

  it.each([
    ['正式发布', '1 条规则 · 人工编辑'],
    ['历史发布', '1 条规则 · 人工编辑'],
    ['回滚自 v2', '1 条规则 · 回滚自 v2'],
  ])('reads the version source %s', (source, text) => {
    expect(versionDetail({ version: 1, createdAt: '', rules: ['r'], source })).toBe(text);
  });

  it.each([
    [['/a/b.LUMIDRA-STANDARD'], { path: '/a/b.LUMIDRA-STANDARD' }],
    [['/a/b.lumidra-standard-pack', '/a/c.lumidra-standard'], { path: '/a/b.lumidra-standard-pack', note: '本次仅导入第一个文件，请逐个导入其余文件。' }],
    [['/a/b.json'], { path: null, error: '请拖入 .lumidra-standard 或 .lumidra-standard-pack 文件。' }],
  ])('takes the dropped paths %j', (paths, expected) => {
    expect(droppedImportPath(paths)).toEqual(expected);
  });

  it.each([
    [{ added: 2 }, false, '新增 2。'],
    [{ merged: 1, replaced: 1, renamed: 2 }, true, '合并 1，替换 1；备份已保存；2 个名称已自动调整。'],
    [{}, false, '导入完成。'],
  ])('tells the import result %j', (counts, backedUp, text) => {
    expect(importNotice(counts, backedUp)).toBe(text);
  });
});
