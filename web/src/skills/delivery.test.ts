import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildDeliveryItems, deliveryFileName, deliveryRequest, manualDeliveryEntries, deliveryLabel, importDeliveredFiles, jsonToMarkdown, runDeliveryEntries, type DeliveryEntry } from './delivery';
import { checkFolderAsInput, folderMaterials, frameSize, frameTimes, newFolderData, readRunMaterials, withAddedMaterials, withNewVersion, withTargetDir, type SkillMaterial } from './materials';
import { run } from './testRecords';

const material = (id: string, extra: Partial<SkillMaterial> = {}): SkillMaterial => ({
  id,
  name: `${id}.docx`,
  relativePath: `${id}.docx`,
  localPath: `/data/materials/${id}.docx`,
  kind: 'document',
  sizeBytes: 10,
  status: 'ready',
  note: '',
  ...extra,
});

describe('delivery names', () => {
  it.each([
    ['最终方案 markdown', '最终方案'],
    ['a.b.c.png', 'a-b-c'],
    ['???', '交付物'],
    ['报告.md', '报告'],
    ['海报文案 plan_v2.DOCX', 'plan_v2'],
    ['  - a:b|c. ', 'a-b-c'],
    ['x'.repeat(90), 'x'.repeat(80)],
  ])('%s → %s', (name, stem) => {
    expect(deliveryFileName(name)).toBe(stem);
  });

  it('makes names unique per folder, case-insensitively, with Word and readable copies', () => {
    const entries: DeliveryEntry[] = [
      { kind: 'text', id: 'a', name: '报告.md', text: '# 一' },
      { kind: 'text', id: 'b', name: '报告', text: '# 二' },
      { kind: 'image', id: 'c', name: 'Hero', localPath: '/r/x.PNG' },
      { kind: 'image', id: 'd', name: 'hero', localPath: '/r/y.png' },
      { kind: 'text', id: 'e', name: '数据', text: '{"a":1}', format: 'json' },
      { kind: 'text', id: 'f', name: '数据', text: '{"a":1}', format: 'json', handover: true },
      { kind: 'text', id: 'g', name: '说明', text: 't', format: 'txt' },
    ];
    expect(buildDeliveryItems(entries).map((i) => [i.id, i.name, i.folder ?? ''])).toEqual([
      ['a', '报告.md', ''],
      ['a#word', '报告.docx', ''],
      ['b', '报告（2）.md', ''],
      ['b#word', '报告（2）.docx', ''],
      ['c', 'Hero.png', ''],
      ['d', 'hero（2）.png', ''],
      ['e', '数据.json', ''],
      ['e#word', '数据（阅读版）.docx', ''],
      ['f', '数据.json', '交接文件'],
      ['g', '说明.txt', ''],
    ]);
  });

  it('delivers terminal results, and intermediate JSON only as hand-over', () => {
    const r = run('r', {
      steps: [
        { id: 's1', status: 'succeeded', artifacts: [{ id: 'j', name: '卖点', kind: 'text', sourceStepId: 's1', text: '[]', format: 'json' }, { id: 'm', name: '草稿', kind: 'text', sourceStepId: 's1', text: 'x' }] },
        { id: 's2', status: 'succeeded', artifacts: [{ id: 'i', name: '主图-1', kind: 'image', sourceStepId: 's2', localPath: '/r/1.png' }] },
      ],
    });
    expect(runDeliveryEntries(r).map((e) => [e.id, e.kind === 'text' && e.handover === true])).toEqual([
      ['j', true],
      ['i', false],
    ]);
  });
});

describe('jsonToMarkdown', () => {
  it('renders an array of flat objects as a table with every key', () => {
    expect(jsonToMarkdown('[{"a":1},{"b":[1,2]}]', '数据')).toBe('# 数据\n\n| a | b |\n| --- | --- |\n| 1 | — |\n| — | 1、2 |\n');
  });

  it('renders objects, nested arrays, escapes and deep headings', () => {
    const value = { 名称: 'a|b\nc', 标签: ['x', null], 详情: { 层: { 层: { 层: { 层: { 层: { v: 1 } } } } } }, 列表: [{ a: { b: 1 } }] };
    expect(jsonToMarkdown(JSON.stringify(value), 'T')).toBe(
      [
        '# T',
        '',
        '- **名称**：a|b\nc',
        '- **标签**：x、—',
        '',
        '## 详情',
        '',
        '### 层',
        '',
        '#### 层',
        '',
        '##### 层',
        '',
        '###### 层',
        '',
        '###### 层',
        '',
        '- **v**：1',
        '',
        '## 列表',
        '',
        '### 第 1 项',
        '',
        '#### a',
        '',
        '- **b**：1',
        '',
      ].join('\n'),
    );
    expect(jsonToMarkdown('[{"a":"x|y\\nz"}]', 'T')).toContain('| x\\|y<br>z |');
    expect(jsonToMarkdown('not json', 'T')).toBe('not json');
    expect(jsonToMarkdown('[]', 'T')).toBe('# T\n\n（空）\n');
    expect(jsonToMarkdown('null', 'T')).toBe('# T\n\n—\n');
  });
});

describe('deliveryLabel', () => {
  const zone = process.env.TZ;
  beforeAll(() => void (process.env.TZ = 'Asia/Shanghai'));
  afterAll(() => void (process.env.TZ = zone));

  it('writes the local time and a cleaned name', () => {
    expect(deliveryLabel('2026-03-01T16:05:00.000Z', '  主图:方案 \t 二.. ')).toBe('2026-03-02 0005 主图-方案 - 二');
    expect(deliveryLabel('not a time', 'n')).toBe('n');
    expect(deliveryLabel('', ' ')).toBe('技能交付');
    expect(deliveryLabel('2026-03-01T00:00:00.000Z', '名'.repeat(70)).length).toBe(16 + 60);
  });
});

describe('folders as input', () => {
  it.each<[string, Partial<ReturnType<typeof newFolderData>>, string | null]>([
    ['a fresh folder', {}, null],
    ['while saving', { status: 'saving', inputErrorText: 'x' }, '文件夹正在更新，请等待文件准备完成后再运行。'],
    ['a run without output', { runId: 'r' }, '上游技能尚未输出文件，请等待完成后再运行下一技能。'],
    ['an input error', { runId: 'r', outputMaterials: [material('o')], inputErrorText: '断开' }, '文件夹输出尚未准备为输入：断开'],
    ['a failed item', { items: [{ id: 'a', name: 'a', status: 'failed' }] }, '上游文件夹还有未保存的结果，请先重试保存。'],
    ['saved but not prepared', { items: [{ id: 'a', name: 'a', status: 'saved' }] }, '请在文件夹详情中准备输出文件，再运行下一技能。'],
  ])('%s', (_name, data, message) => {
    expect(checkFolderAsInput({ ...newFolderData(), ...data })).toBe(message);
  });

  it('lists own materials, then outputs, a later duplicate replacing in place', () => {
    const data = { ...newFolderData(), materials: [material('a'), material('b')], outputMaterials: [material('a', { note: 'new' }), material('c')] };
    expect(folderMaterials(data).map((m) => [m.id, m.note])).toEqual([
      ['a', 'new'],
      ['b', ''],
      ['c', ''],
    ]);
    expect(folderMaterials({ kind: 'materials', items: [material('x')] })).toHaveLength(1);
    expect(folderMaterials({ kind: 'text' })).toEqual([]);
  });
});

describe('reading materials', () => {
  it('reads in chunks of 100 with a shared character budget, with notes and video frames', async () => {
    const list = [...Array.from({ length: 150 }, (_, i) => material(`m${i}`)), material('v', { kind: 'video', name: '开箱.mp4' }), material('w', { kind: 'video', name: '坏.mp4' })];
    const calls: [number, number][] = [];
    const result = await readRunMaterials([...list, material('m0')], {
      readSkillMaterials: async (items, maxChars) => {
        calls.push([items.length, maxChars]);
        return {
          text: `chunk ${calls.length}`,
          referencePaths: ['/p/a.png'],
          items: items[0]!.id === 'm0' ? [{ id: 'm1', status: 'unsupported', note: '暂不支持' }] : [],
          truncated: calls.length === 2,
        };
      },
      extractVideoFrames: async (m) => {
        if (m.id === 'w') throw new Error('无法读取视频「坏.mp4」，请使用可播放的 MP4/MOV 文件。');
        return { text: '视频帧', paths: ['/p/f1.png', '/p/a.png'] };
      },
    });
    expect(calls).toEqual([
      [100, 8000],
      [52, 8000],
    ]);
    expect(result).toEqual({
      text: 'chunk 1\n\nchunk 2\n\n视频帧',
      referencePaths: ['/p/a.png', '/p/f1.png'],
      notes: ['m1.docx：暂不支持', '第 101–152 项材料超过读取范围，当前只包含已标明的节选。', '无法读取视频「坏.mp4」，请使用可播放的 MP4/MOV 文件。'],
    });
  });

  it('takes frames at 10, 50 and 90 % within the video and scales to 1024', () => {
    expect(frameTimes(0.04)).toEqual([0, 0, 0]);
    expect(frameTimes(10)).toEqual([1, 5, 9]);
    expect(frameSize(3840, 2160)).toEqual({ width: 1024, height: 576 });
    expect(frameSize(640, 360)).toEqual({ width: 640, height: 360 });
    expect(frameSize(5000, 1)).toEqual({ width: 1024, height: 1 });
  });

  it('imports saved outputs but not Word copies, in chunks, refusing more than 500', async () => {
    const saved = Array.from({ length: 150 }, (_, i) => ({ id: `i${i}`, name: 'n', status: 'saved' as const, path: `/out/${i}.md` }));
    const guards: number[] = [];
    const chunks: number[] = [];
    const items = [...saved, { id: 'i0#word', name: 'n', status: 'saved' as const, path: '/out/0.docx' }, { id: 'x', name: 'n', status: 'failed' as const }];
    const materials = await importDeliveredFiles(items, () => guards.push(1), {
      importSkillMaterials: async (paths) => (chunks.push(paths.length), paths.map((p) => material(p, { localPath: p }))),
    });
    expect([chunks, guards.length, materials.length]).toEqual([[100, 50], 3, 150]);
    const many = Array.from({ length: 501 }, (_, i) => ({ id: `i${i}`, name: 'n', status: 'saved' as const, path: `/o/${i}` }));
    await expect(importDeliveredFiles(many, () => undefined, { importSkillMaterials: async () => [] })).rejects.toThrow('输出超过 500 个文件，请分批整理后作为下一技能的输入。');
  });
});

describe('deliveryRequest', () => {
  it('drops repeated artifacts and labels a single run', () => {
    const r = run('r', { createdAt: 'x' });
    const entry: DeliveryEntry = { kind: 'text', id: 'a', name: '报告', text: 't', format: 'txt' };
    expect(deliveryRequest({ targetDir: '/out', version: 2 }, 'r', [entry, entry], r)).toEqual({
      targetDir: '/out',
      runId: 'r',
      version: 2,
      label: '商品主图',
      items: [{ id: 'a', name: '报告.txt', kind: 'text', text: 't', format: 'txt' }],
    });
    expect(deliveryRequest({ targetDir: '/out', version: 1 }, 'r', [], null).label).toBeUndefined();
  });
});

describe('folder changes', () => {
  it('adds materials after the own ones, keeps a saved folder saved, and refuses a 501st', () => {
    const full = { ...newFolderData(), status: 'saved' as const, materials: Array.from({ length: 500 }, (_, i) => material(`m${i}`)) };
    expect(() => withAddedMaterials(full, [material('extra')])).toThrow('一个文件夹最多保留 500 个输入文件。');
    expect(withAddedMaterials(full, [material('m0', { note: 'again' })]).materials).toHaveLength(500);
    expect(withAddedMaterials({ ...newFolderData(), status: 'failed', errorText: 'x' }, [material('a')])).toMatchObject({ status: 'ready', errorText: '' });
  });

  it('a new target or version starts the folder over', () => {
    const delivered = { ...newFolderData(), targetDir: '/a', directory: '/a/v1', runId: 'r', status: 'saved' as const, items: [{ id: 'i', name: 'n', status: 'saved' as const }] };
    expect(withTargetDir(delivered, '/b')).toMatchObject({ targetDir: '/b', directory: '', runId: '', items: [], status: 'idle', version: 1 });
    expect(withNewVersion(delivered)).toMatchObject({ targetDir: '/a', runId: 'r', directory: '', version: 2, status: 'idle' });
  });
});

describe('manualDeliveryEntries', () => {
  const edge = (source: string) => ({ source, target: 'f', data: { kind: 'artifact' } });
  it('takes texts, downloaded pictures and finished runs, and refuses a run still running', () => {
    const done = run('r', { projectId: 'p', status: 'succeeded' });
    done.steps[1]!.artifacts = [{ id: 'a', name: '主图', kind: 'image', sourceStepId: 's2', localPath: '/r/1.png' }];
    const nodes = [
      { id: 't', data: { kind: 'text', text: '说明' } },
      { id: 'i', data: { kind: 'image', localPath: '/p/a.webp' } },
      { id: 'g', data: { kind: 'generate', localPath: '' } },
      { id: 's', data: { kind: 'skill', runId: 'r' } },
    ];
    const result = manualDeliveryEntries('f', nodes, ['t', 'i', 'g', 's'].map(edge), new Map([['r', done]]), 'p');
    expect(result.entries.map((e) => [e.id, e.name])).toEqual([
      ['t', '文档'],
      ['i', '图片'],
      ['a', '主图'],
    ]);
    expect(result.runs.map((r) => r.id)).toEqual(['r']);
    const running = new Map([['r', { ...done, status: 'running' as const }]]);
    expect(() => manualDeliveryEntries('f', nodes, [edge('s')], running, 'p')).toThrow('请先完成当前项目的上游技能，再保存输出。');
    expect(() => manualDeliveryEntries('f', nodes, [edge('g')], running, 'p')).toThrow('还没有可保存的内容，请连接已完成的技能或素材。');
  });
});
