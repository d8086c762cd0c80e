import { describe, expect, it, vi } from 'vitest';
import { StandardsEditor, type StandardsEditorPorts } from './editor';
import { normalizeStandard, type StandardRecord } from './records';
import type { Clock, TimerId } from '../../lib/services';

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

function setup(initial: unknown[], commands: Partial<StandardsEditorPorts['commands']> = {}) {
  let list: StandardRecord[] = initial.map((s) => normalizeStandard(s));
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
      applyStandardImport: vi.fn(),
      ...commands,
    },
    read: () => list,
    change: (next) => void (list = next),
    persist: async (next) => {
      list = next;
      saved.push(next);
    },
    notify: (_kind, text) => void notices.push(text),
    confirm: async () => true,
    openFile: async () => '/in/a.lumidra-standard-pack',
    saveFile: async (name) => `/out/${name}`,
    uuid: () => 'new-id',
    clock,
    now: () => '2026-12-17T00:00:00.000Z',
    assistant: () => true,
  };
  return { editor: new StandardsEditor(ports), get list() { return list; }, saved, notices, advance };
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
});
