import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { DropRouter } from '../../components/dropRouter';
import type { FileDropEvent } from '../../platform/types';
import { exportSkillText } from '../../skills/fileFormats';
import { SkillWorkspaceStore } from '../../skills/store';
import { publishedSkill } from '../../skills/testRecords';
import { useSkillWorkspace } from '../../skills/useSkillWorkspace';
import { panelRectBelow } from './SkillAssistant';
import { SkillsPage } from './SkillsPage';

afterEach(cleanup);

function setup(files: Record<string, string> = {}) {
  let drop: ((event: FileDropEvent) => void) | null = null;
  const drops = { register: async (target: { run: (e: FileDropEvent) => void }) => ((drop = target.run), () => undefined) } as unknown as DropRouter;
  const store = new SkillWorkspaceStore({
    load: async () => ({ schemaVersion: 1, revision: 0, skills: [publishedSkill()], sessions: [], runs: [] }),
    save: async (payload) => ({ ...payload, revision: payload.revision + 1 }),
  });
  let n = 0;
  function Harness() {
    const view = useSkillWorkspace(store);
    if (!view.workspace) return null;
    return (
      <SkillsPage
        workspace={view.workspace}
        onUpdate={view.update}
        standards={[]}
        selectedId=""
        onSelectedIdChange={() => undefined}
        saving={view.saving}
        dirty={view.dirty}
        saveError={view.error}
        conflicts={view.conflicts}
        onRetrySave={() => undefined}
        onDismissConflicts={() => undefined}
        onTestSkill={async () => ({ content: '' })}
        readDroppedFile={async (path) => {
          if (!(path in files)) throw new Error('文件未完整读取');
          return files[path]!;
        }}
        drops={drops}
        now={() => '2026-03-01T00:00:00.000Z'}
        uuid={() => `00000000-0000-4000-8000-00000000000${n++}`}
      />
    );
  }
  return { store, Harness, drop: (paths: string[]) => act(async () => drop!({ type: 'drop', paths, position: { x: 0, y: 0 } })) };
}

describe('SkillsPage', () => {
  it('refuses a picked file over 100 KB before reading it', async () => {
    const { store, Harness } = setup();
    await store.load();
    render(<Harness />);
    const big = new File(['x'.repeat(120_000)], 'big.md');
    fireEvent.change(screen.getByLabelText('选择技能文件'), { target: { files: [big] } });
    expect(await screen.findByText('技能文件不能超过 100 KB')).toBeTruthy();
    expect(store.getSnapshot().workspace!.skills).toHaveLength(1);
  });

  it('imports the good files of a drop, lists the failures and counts both', async () => {
    const text = exportSkillText(publishedSkill('x', '海报'));
    const { store, Harness, drop } = setup({ '/d/海报.md': text, '/d/坏.json': '{' });
    await store.load();
    render(<Harness />);
    await drop(['/d/海报.md', '/d/坏.json', '/d/图.png']);
    const notice = await screen.findByText(/导入成功 1 个，失败 1 个。/);
    expect(notice.textContent).toContain('坏.json：技能文件不是有效 JSON');
    expect(store.getSnapshot().workspace!.skills.map((s) => [s.draft.name, s.publishedVersion])).toEqual([
      ['海报', 1],
      ['商品主图', 1],
    ]);
  });

  it('shows unpublished changes and publishes them as a new version', async () => {
    const { store, Harness } = setup();
    await store.load();
    render(<Harness />);
    expect(screen.getByRole('button', { name: '添加到画布' })).toBeTruthy();
    fireEvent.change(screen.getByLabelText('用途'), { target: { value: '新用途' } });
    expect(await screen.findByText('v1 · 有未发布修改')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '保存为新版本' }));
    expect(await screen.findByText('新版本已保存，可在画布调用。')).toBeTruthy();
    expect(store.getSnapshot().workspace!.skills[0]!.publishedVersion).toBe(2);
  });
});

describe('the skill assistant\'s first place', () => {
  it.each([
    ['a tall window keeps the default', 170, 1440, 900, { x: 1044, y: 284, width: 380, height: 600 }],
    ['a short one starts below the tabs', 196, 960, 640, { x: 564, y: 204, width: 380, height: 420 }],
    ['one too short moves up only as far as the least height needs', 230, 960, 640, { x: 564, y: 204, width: 380, height: 420 }],
    ['a page without such controls keeps the default', null, 960, 640, { x: 564, y: 72, width: 380, height: 552 }],
  ] as const)('%s', (_, top, w, h, expected) => {
    expect(panelRectBelow(top, w, h)).toEqual(expected);
  });
});
