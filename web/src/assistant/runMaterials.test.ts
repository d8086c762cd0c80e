import { describe, expect, test, vi } from 'vitest';
import { newFolderData, type SkillMaterial } from '../skills/materials';
import { folderRunMaterials } from './runMaterials';
import { node } from './testFixtures';
import { workflowSkill } from './useAssistantDock';

const material = (id: string, extra: Partial<SkillMaterial> = {}): SkillMaterial => ({
  id, name: `${id}.docx`, relativePath: `${id}.docx`, localPath: `/data/materials/${id}.docx`, kind: 'document', sizeBytes: 10, status: 'ready', note: '', ...extra,
});

function commands() {
  return {
    readSkillMaterials: vi.fn(async (items: SkillMaterial[]) => ({
      text: items.map((m) => m.name).join('、'),
      referencePaths: ['/data/materials/p.png'],
      items: items.map((m) => ({ id: m.id, status: m.id === 'bad' ? 'error' : 'ready', note: m.id === 'bad' ? '无法读取' : '' })),
    })),
    saveSkillMaterialFrame: vi.fn(),
    toAssetUrl: (p: string) => p,
  };
}

describe('the materials of the folders a request works on', () => {
  test('folders and legacy material nodes are read together; their pictures become the images, unreadable items notes', async () => {
    const c = commands();
    const folder = node('f', 'folder', { ...newFolderData(), materials: [material('a'), material('bad')] });
    const legacy = node('m', 'materials', { kind: 'materials', items: [material('b')] });
    const read = await folderRunMaterials(c)([folder, legacy]);
    expect(c.readSkillMaterials).toHaveBeenCalledTimes(1);
    expect(read).toEqual({ text: 'a.docx、bad.docx、b.docx', notes: ['bad.docx：无法读取'], images: ['/data/materials/p.png'] });
  });

  test('a folder that cannot serve as an input yet refuses with its message, and nothing is read', async () => {
    const c = commands();
    const ready = node('f1', 'folder', { ...newFolderData(), materials: [material('a')] });
    const saving = node('f2', 'folder', { ...newFolderData(), status: 'saving' });
    await expect(folderRunMaterials(c)([ready, saving])).rejects.toThrow('文件夹正在更新，请等待文件准备完成后再运行。');
    expect(c.readSkillMaterials).not.toHaveBeenCalled();
  });
});

describe('the skill a workflow plan is placed with', () => {
  test.each([
    ['the summary as its method', { title: '主图工作流', summary: '先写文案再出图', steps: [] }, '主图工作流', '先写文案再出图'],
    ['the title when there is no summary', { title: '主图工作流', summary: '  ', steps: [] }, '主图工作流', '主图工作流'],
  ])('named after the plan, published at v1, %s', (_name, plan, name, instructions) => {
    const skill = workflowSkill(plan, 'id-1', '2026-03-01T08:00:00.000Z');
    expect(skill).toMatchObject({ id: 'id-1', status: 'published', publishedVersion: 1, draft: { name, instructions } });
    expect(skill.revisions).toEqual([expect.objectContaining({ version: 1, name, instructions })]);
  });
});
