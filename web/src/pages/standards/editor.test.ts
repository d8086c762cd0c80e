// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { StandardsEditor, type StandardsEditorPorts } from './editor';
import { normalizeStandard, type StandardRecord } from './records';
import type { Clock, TimerId } from '../../lib/services';
import type { StandardFolder } from './folders';

function manualClock() {
  let t = 0;
  const timers = new Map<number, { at: number; fn: () => void }>();
  let next = 1;
  const clock: Clock = {
    now: () => t,
    setTimeout: (fn, ms) => {
      timers.set(next, { at: t + ms, fn });
      return next++ as unknown as TimerId;
    },
    clearTimeout: (id) => void timers.delete(id as unknown as number),
    setInterval: () => 0 as unknown as TimerId,
    clearInterval: () => undefined,
  };
  const advance = async (ms: number) => {
    t += ms;
    for (const [id, timer] of [...timers]) {
      if (timer.at <= t) {
        timers.delete(id);
        timer.fn();
      }
    }
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
  };
  return { clock, advance };
}

function setup(initial: unknown[], commands: Partial<StandardsEditorPorts['commands']> = {}, options: { folders?: StandardFolder[]; images?: readonly string[] | null } = {}) {
  let list: StandardRecord[] = initial.map((s) => normalizeStandard(s));
  let folders: StandardFolder[] = options.folders ?? [];
  let ids = 0;
  const saved: StandardRecord[][] = [];
  const notices: string[] = [];
  const { clock, advance } = manualClock();
  const ports: StandardsEditorPorts = {
    commands: {
      modifyStandard: vi.fn(),
      exportStandard: vi.fn(),
      exportStandardsPack: vi.fn(),
      readStandardImport: vi.fn(),
      backupWorkspaceBeforeStandardImport: vi.fn(async () => ({})),
      backupWorkspaceBeforeStandardDelete: vi.fn(async () => ({})),
      importReferencePaths: vi.fn(async (paths: string[]) => paths.map((p) => ({ id: `asset:${p}`, localPath: p, name: p.slice(1) }))),
      applyStandardImport: vi.fn(),
      ...commands,
    },
    read: () => list,
    change: (next) => void (list = next),
    persist: async (next) => {
      list = next;
      saved.push(next);
    },
    readFolders: () => folders,
    changeFolders: (next) => void (folders = next),
    openImages: async () => (options.images === undefined ? ['/a.png'] : options.images === null ? null : [...options.images]),
    notify: (_kind, text) => void notices.push(text),
    confirm: async () => true,
    openFile: async () => '/in/a.lumidra-standard-pack',
    saveFile: async (name) => `/out/${name}`,
    uuid: () => (ids++ === 0 ? 'new-id' : `new-id-${ids}`),
    clock,
    now: () => '2026-12-17T00:00:00.000Z',
    assistant: () => true,
  };
  return { editor: new StandardsEditor(ports), get list() { return list; }, get folders() { return folders; }, saved, notices, advance };
}

const active = { id: 'a', name: '电商主图', version: 1, status: 'active', rules: ['主体清晰'], versions: [{ version: 1, createdAt: '2026-01-01T00:00:00Z', rules: ['主体清晰'], source: '人工编辑' }] };

describe('StandardsEditor', () => {
  it('a standard edited several times while it stays selected gains one version', async () => {
    const t = setup([active]);
    await t.editor.select('a');
    t.editor.setRules(['主体清晰', '一']);
    await t.advance(500);
    t.editor.setRules(['主体清晰', '一', '二']);
    await t.advance(1000);
    t.editor.setRules(['主体清晰', '一', '二', '三']);
    await t.advance(1000);
    expect(t.list[0]).toMatchObject({ version: 2, status: 'active', rules: ['主体清晰', '一', '二', '三'] });
    expect(t.editor.getState().saveState).toBe('saved');
  });

  it('a version restore adds one version whose source names the restored one', async () => {
    const t = setup([active]);
    await t.editor.select('a');
    t.editor.setRules(['新规则']);
    await t.advance(1000);
    await t.editor.restoreVersion(1);
    await t.advance(1000);
    expect(t.list[0]).toMatchObject({ version: 3, rules: ['主体清晰'] });
    expect(t.list[0]!.versions[0]).toMatchObject({ version: 3, source: '回滚自 v1' });
  });

  it('a delete whose backup fails leaves the standard and saves nothing', async () => {
    const t = setup([active], { backupWorkspaceBeforeStandardDelete: vi.fn(async () => Promise.reject('备份目录不可写')) });
    await t.editor.remove('a', 0);
    expect(t.list.map((s) => s.id)).toEqual(['a']);
    expect(t.saved).toEqual([]);
    expect(t.notices).toEqual(['删除失败：备份目录不可写']);
  });

  it('a pack imported in "new" mode selects the last standard of the result', async () => {
    const t = setup([active], {
      readStandardImport: vi.fn(async () => ({ kind: 'pack', contentHash: 'h1' })),
      applyStandardImport: vi.fn(async () => ({ standards: [active, { ...active, id: 'b', name: '乙' }, { ...active, id: 'c', name: '丙' }], added: 2 })),
    });
    await t.editor.chooseImport();
    await t.editor.applyImport('new', null);
    expect(t.editor.getState()).toMatchObject({ selectedId: 'c', importing: null });
    expect(t.notices).toEqual(['新增 2。']);
  });

  it('a stale AI reply does not overwrite rules changed meanwhile', async () => {
    let answer: (rules: string[]) => void = () => undefined;
    const t = setup([active], { modifyStandard: vi.fn(() => new Promise((resolve) => (answer = resolve))) });
    await t.editor.select('a');
    const running = t.editor.aiModify('更简洁');
    t.editor.getState().aiRunning && t.list.splice(0, 1, { ...t.list[0]!, rules: ['别人改的'] });
    answer(['AI 规则']);
    expect(await running).toBe(false);
    expect(t.list[0]!.rules).toEqual(['别人改的']);
    expect(t.notices[0]).toBe('修改规范失败：规则内容已改变，本次回复未覆盖新修改，请基于当前规则重试。');
  });

  describe('rename (the heading, F2, the menu)', () => {
    const two = [active, { ...active, id: 'b', name: '户外海报' }];

    it.each([
      ['  ', '规范名称不能为空'],
      ['户外海报', '规范名称已存在'],
      [' 户外海报 ', '规范名称已存在'],
    ])('renaming to %j keeps the input open with %s', async (name, message) => {
      const t = setup(two);
      await t.editor.startRename('a');
      t.editor.setRenameText(name);
      t.editor.applyRename();
      expect(t.editor.getState().renaming).toEqual({ id: 'a', text: name, error: message });
      expect(t.list.map((s) => s.name)).toEqual(['电商主图', '户外海报']);
    });

    it('renaming another row selects it first, and the new name is saved as one new version', async () => {
      const t = setup(two);
      await t.editor.select('a');
      await t.editor.startRename('b');
      expect(t.editor.getState()).toMatchObject({ selectedId: 'b', renaming: { id: 'b', text: '户外海报' } });
      t.editor.setRenameText(' 户外主图 ');
      t.editor.applyRename();
      expect(t.editor.getState().renaming).toBeNull();
      expect(t.notices).toEqual(['规范已重命名为“户外主图”，将自动保存。']);
      await t.advance(1000);
      expect(t.list[1]).toMatchObject({ name: '户外主图', version: 2, status: 'active' });
    });

    it('an archived standard is not renamed; selecting another row closes the input', async () => {
      const t = setup([{ ...active, status: 'archived' }, { ...active, id: 'b', name: '乙' }]);
      await t.editor.startRename('a');
      expect(t.editor.getState().renaming).toBeNull();
      await t.editor.startRename('b');
      await t.editor.select('a');
      expect(t.editor.getState().renaming).toBeNull();
    });
  });

  describe('folders', () => {
    const folder = (id: string, name: string): StandardFolder => ({ id, name, collapsed: false });

    it.each([
      ['新文件夹', [], { close: true }, ['新文件夹']],
      ['  ', [], { close: true }, []],
      [' 主图 ', ['主图'], { close: false, message: '文件夹名称已存在' }, ['主图']],
      ['ABC', ['abc'], { close: false, message: '文件夹名称已存在' }, ['abc']],
    ] as const)('creating %j beside %j gives %j', (name, existing, outcome, names) => {
      const t = setup([active], {}, { folders: existing.map((n, i) => folder(`f${i}`, n)) });
      expect(t.editor.createFolder(name)).toEqual(outcome);
      expect(t.folders.map((f) => f.name)).toEqual(names);
    });

    it('the move submenu\'s new folder takes the standard; moving back leaves it unfiled', async () => {
      const t = setup([active]);
      t.editor.createFolder('季节', 'a');
      await t.advance(0);
      expect(t.folders).toEqual([{ id: 'new-id', name: '季节', collapsed: false }]);
      expect(t.saved.at(-1)![0]).toMatchObject({ folderId: 'new-id', version: 1, status: 'active' });
      await t.editor.moveToFolder('a', null);
      expect('folderId' in t.saved.at(-1)![0]!).toBe(false);
    });

    it('renaming refuses a taken name with a notice; deleting sends its standards back unfiled', async () => {
      const t = setup([{ ...active, folderId: 'f1' }, { ...active, id: 'b', name: '乙', folderId: 'f2' }], {}, { folders: [folder('f1', '主图'), folder('f2', '海报')] });
      expect(t.editor.renameFolder('f1', '海报')).toBe('文件夹名称已存在。');
      expect(t.notices).toEqual(['文件夹名称已存在。']);
      expect(t.editor.renameFolder('f1', ' ')).toBe('请填写名称');
      expect(t.editor.renameFolder('f1', ' 电商 ')).toBeNull();
      await t.editor.deleteFolder('f1');
      expect(t.folders).toEqual([folder('f2', '海报')]);
      expect(t.saved.at(-1)!.map((s) => s.folderId)).toEqual([undefined, 'f2']);
    });
  });

  describe('reference images', () => {
    const withImages = (n: number) => ({
      ...active,
      images: Array.from({ length: n }, (_, i) => ({ id: `i${i}`, localPath: `/i${i}.png`, role: 'style' })),
    });

    it('adds the chosen files as enabled subject images up to the limit of 8, then says so', async () => {
      const t = setup([withImages(6)], {}, { images: ['/a.png', '/b.png', '/c.png'] });
      await t.editor.select('a');
      await t.editor.addImages();
      expect(t.list[0]!.images.filter((i) => i.role === 'subject').map((i) => [i.id, i.title, i.enabled])).toEqual([
        ['asset:/a.png', 'a.png', true],
        ['asset:/b.png', 'b.png', true],
      ]);
      expect(t.notices).toEqual(['每个规范最多启用 8 张参考图，请先停用或删除一张后再继续。', '已添加 2 张参考图，保存后会随规范一起保留。']);
      expect(t.list[0]).toMatchObject({ status: 'draft', pendingSource: '图片规范' });
      await t.advance(1000);
      expect(t.list[0]).toMatchObject({ status: 'active', version: 2 });
    });

    it.each([
      ['a cancelled dialog changes nothing', { images: null }, undefined, []],
      ['a failed import is reported', { images: ['/a.png'] }, () => Promise.reject('不是图片'), ['添加参考图失败：不是图片']],
    ] as const)('%s', async (_name, options, failing, notices) => {
      const t = setup([active], failing ? { importReferencePaths: vi.fn(failing) } : {}, options);
      await t.editor.addImages();
      expect(t.list[0]!.images).toEqual([]);
      expect(t.notices).toEqual(notices);
      expect(t.editor.getState().addingImages).toBe(false);
    });

    it('a ninth enabled image is refused; moves and removals are announced; archived standards stay as they are', async () => {
      const t = setup([{ ...withImages(8), images: [...withImages(8).images, { id: 'off', localPath: '/off.png', enabled: false }] }]);
      t.editor.setImageEnabled('off', true);
      expect(t.notices).toEqual(['每个规范最多启用 8 张参考图，请先停用或删除一张后再继续。']);
      expect(t.list[0]!.status).toBe('active');
      t.editor.moveImage('i0', 'up');
      expect(t.list[0]!.status).toBe('active');
      t.editor.moveImage('i0', 'down');
      t.editor.removeImage('i7');
      t.editor.setImageField('i1', 'note', ' 保留木纹 ');
      expect(t.notices.slice(1)).toEqual(['参考图顺序已更新，将自动保存。', '参考图已移除，将自动保存；历史引用仍保留。']);
      expect(t.list[0]!.images.find((i) => i.id === 'i1')!.note).toBe('保留木纹');

      const archived = setup([{ ...withImages(1), status: 'archived' }]);
      archived.editor.removeImage('i0');
      await archived.editor.addImages();
      expect(archived.list[0]!.images).toHaveLength(1);
    });
  });
});
