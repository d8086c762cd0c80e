import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { newFolderData, type SkillMaterial } from '../materials';
import { FolderDetailsDialog } from './SkillCanvasHost';

afterEach(cleanup);

const material = (id: string, status: SkillMaterial['status'], note = ''): SkillMaterial => ({ id, name: `${id}.docx`, relativePath: `资料/${id}.docx`, localPath: `/m/${id}.docx`, kind: 'document', sizeBytes: 1, status, note });

function actions(output: boolean) {
  return {
    folderRole: () => ({ input: true, output }),
    addMaterials: vi.fn(async () => undefined),
    removeMaterial: vi.fn(),
    chooseFolder: vi.fn(async () => undefined),
    deliver: vi.fn(async () => undefined),
    deliverNewVersion: vi.fn(async () => undefined),
    prepareFolderInput: vi.fn(async () => undefined),
  };
}

describe('FolderDetailsDialog', () => {
  it('lists own and upstream files with their readability, and removes only own ones', () => {
    const runner = actions(false);
    const data = { ...newFolderData(), materials: [material('a', 'ready'), material('b', 'partial', '只读取了前 3 页')], outputMaterials: [material('c', 'unsupported')] };
    render(<FolderDetailsDialog id="f" data={data} busy={false} runner={runner} onClose={() => undefined} />);
    expect(screen.getByText('资料/b.docx').parentElement!.textContent).toContain('部分可读取 · 只读取了前 3 页');
    expect(screen.getByText('上游输出 · 资料/c.docx').parentElement!.textContent).toContain('暂不支持');
    expect(screen.getAllByRole('button', { name: '移除' })).toHaveLength(2);
    fireEvent.click(screen.getAllByRole('button', { name: '移除' })[0]!);
    expect(runner.removeMaterial).toHaveBeenCalledWith('f', 'a');
    expect(screen.queryByText('输出位置')).toBeNull();
  });

  it('for an output folder shows the place, the saved items, and offers to prepare them for the next skill', () => {
    const runner = actions(true);
    const data = {
      ...newFolderData(),
      targetDir: '/out',
      directory: '/out/交付 v1',
      status: 'failed' as const,
      items: [
        { id: '1', name: '卖点.md', status: 'saved' as const, path: '/out/交付 v1/卖点.md' },
        { id: '2', name: '主图.png', status: 'failed' as const, error: '文件不存在' },
      ],
    };
    render(<FolderDetailsDialog id="f" data={data} busy={false} runner={runner} onClose={() => undefined} />);
    expect(screen.getByText('/out/交付 v1')).toBeTruthy();
    expect(screen.getByText('主图.png').parentElement!.textContent).toContain('文件不存在保存失败');
    fireEvent.click(screen.getByRole('button', { name: '重试保存' }));
    expect(runner.deliver).toHaveBeenCalledWith('f');
    fireEvent.click(screen.getByRole('button', { name: '准备输出文件供下一技能使用' }));
    expect(runner.prepareFolderInput).toHaveBeenCalledWith('f');
    fireEvent.click(screen.getByRole('button', { name: '新建保存版本' }));
    expect(runner.deliverNewVersion).toHaveBeenCalledWith('f');
  });
});
