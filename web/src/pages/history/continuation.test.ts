// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { HistoryRecord } from '../../app/workspace/document';
import type { CatalogModel } from '../../components/catalog';
import type { IdSource } from '../../canvas/nodes';
import { buildContinuationPlan, historyToPlan, LAST_WARNING, NO_SNAPSHOT_WARNING, REFERENCES_REFUSED, VIDEO_REFERENCES_REFUSED } from './continuation';

let counter = 0;
const ids: IdSource = { v4: () => `00000000-0000-4000-8000-${String(++counter).padStart(12, '0')}`, now: () => 0, random: () => 0.5 };

const record = (extra: Partial<HistoryRecord> = {}): HistoryRecord => ({
  id: 'r1',
  createdAt: '2026-01-01T00:00:00Z',
  prompt: '原提示词',
  brief: '海报',
  standardName: '未指定',
  standardVersion: 1,
  mediaType: 'image',
  ...extra,
});

const snapshot = (extra: Record<string, unknown> = {}) => ({
  model: 'img-a',
  prompt: '快照提示词',
  brief: '海报',
  negative: '模糊',
  aspect: '3:4',
  resolution: '2K',
  standardName: '未指定',
  standardVersion: 1,
  mediaType: 'image',
  referencePaths: ['/refs/a.png', '/refs/b.png'],
  useReferenceImages: true,
  count: 2,
  ...extra,
});

const imageA: CatalogModel = { id: 'img-a', name: '模型 A', mediaType: 'image', status: 'enabled', aspects: ['1:1', '3:4'], imageSizes: ['1K', '2K'] };
const imageB: CatalogModel = { id: 'img-b', name: '模型 B', mediaType: 'image', status: 'enabled', aspects: ['16:9'], imageSizes: ['1k'], capabilities: { maxImageReferences: 1 } };
const twoRefVideo: CatalogModel = {
  id: 'vid-2',
  mediaType: 'video',
  status: 'enabled',
  capabilities: { supportedMethods: ['text', 'i2v'], supportsTextToVideo: true, supportsImageReferences: true, aspectRatios: ['16:9'], resolutions: ['720p'], durationsSeconds: [5] },
};

describe('historyToPlan', () => {
  it('a record without a snapshot and standard "未指定" gives only the prompt and exactly two warnings', () => {
    const plan = historyToPlan(record(), { x: 420, y: 180 }, ids);
    expect(plan.nodes).toHaveLength(1);
    expect(plan.nodes[0]).toMatchObject({ type: 'generate', position: { x: 420, y: 180 }, data: { prompt: '原提示词', model: '', aspect: '' } });
    expect(plan.warnings).toEqual([NO_SNAPSHOT_WARNING, LAST_WARNING]);
  });

  it('without a prompt the brief stands in', () => {
    expect(historyToPlan(record({ prompt: '' }), { x: 0, y: 0 }, ids).nodes[0]!.data.prompt).toBe('海报');
  });

  it('restores the snapshot, one image node per reference below each other, linked to the generator', () => {
    const plan = historyToPlan(record({ generation: snapshot({ standardName: '电商主图', standardVersion: 3, standardRules: ['a'.repeat(130), '留白', '无水印', '第四条'] }) }), { x: 420, y: 180 }, ids);
    const [gen, a, b] = plan.nodes;
    expect(gen).toMatchObject({ type: 'generate', data: { model: 'img-a', prompt: '快照提示词', aspect: '3:4', resolution: '2K', count: 2, negative: '模糊' } });
    expect(a).toMatchObject({ type: 'image', position: { x: 100, y: 180 }, data: { localPath: '/refs/a.png' } });
    expect(b).toMatchObject({ type: 'image', position: { x: 100, y: 460 }, data: { localPath: '/refs/b.png' } });
    expect(plan.edges.map((e) => [e.source, e.target, e.data?.kind])).toEqual([
      [a!.id, gen!.id, 'reference'],
      [b!.id, gen!.id, 'reference'],
    ]);
    expect(plan.warnings).toEqual([
      '将恢复原参考路径，建立前会检查本地文件；请核对素材内容是否仍符合当前方案。',
      '原规范：电商主图 v3。规范信息仅供追溯，未重新套用当前版本。',
      `当时规范摘要：${'a'.repeat(120)}；留白；无水印（共 4 条）`,
      LAST_WARNING,
    ]);
  });

  it.each([
    ['missing size and reference settings', snapshot({ resolution: '', useReferenceImages: undefined }), ['历史中的模型或尺寸参数缺失，请在生成前补全。', '历史参考配置未保存完整，未推断或补用结果图；请检查参考素材。', LAST_WARNING]],
    ['a video without parameters and with a negative prompt', snapshot({ mediaType: 'video', useReferenceImages: false }), ['历史视频参数未保存完整，请重新确认生成方式、时长和音频。', '视频节点不支持独立负向提示词，历史负向内容仍保留在记录中，请自行复核。', LAST_WARNING]],
  ])('%s', (_name, generation, warnings) => {
    expect(historyToPlan(record({ generation }), { x: 0, y: 0 }, ids).warnings).toEqual(warnings);
  });

  it('a video record connects its first two references as first and last frame', () => {
    const plan = historyToPlan(
      record({ mediaType: 'video', generation: snapshot({ mediaType: 'video', negative: '', videoParameters: { method: 'first_last', durationSeconds: 5, generateAudio: false, catalogMode: '' } }) }),
      { x: 0, y: 0 },
      ids,
    );
    expect(plan.nodes[0]).toMatchObject({ type: 'video', data: { method: 'first_last', durationSeconds: 5 } });
    expect(plan.edges.map((e) => e.data?.frameRole)).toEqual(['first', 'last']);
  });
});

describe('buildContinuationPlan', () => {
  const threeRefVideo = record({
    mediaType: 'video',
    generation: snapshot({ mediaType: 'video', negative: '', aspect: '16:9', resolution: '720p', model: 'vid-2', referencePaths: ['/r/1.png', '/r/2.png', '/r/3.png'], videoParameters: { method: 'omni', durationSeconds: 5, generateAudio: false, catalogMode: '' } }),
  });

  it('a model that is not offered fails', () => {
    expect(() => buildContinuationPlan(record(), [imageA], 'gone', true, ids)).toThrow('请选择可用模型后继续。');
  });

  it('a video with three references on a model that allows two fails; unticking the restore makes it possible', () => {
    expect(() => buildContinuationPlan(threeRefVideo, [twoRefVideo], 'vid-2', true, ids)).toThrow(VIDEO_REFERENCES_REFUSED);
    const plan = buildContinuationPlan(threeRefVideo, [twoRefVideo], 'vid-2', false, ids);
    expect(plan.nodes).toHaveLength(1);
    expect(plan.nodes[0]!.data).toMatchObject({ model: 'vid-2', method: 'text' });
    expect(plan.warnings).toContain('本次未恢复原参考素材，将使用文字方案继续。');
    expect(plan.warnings).toContain('生成方式调整：omni → text。');
  });

  it('more references than an image model takes fail with the reference message', () => {
    expect(() => buildContinuationPlan(record({ generation: snapshot() }), [imageB], 'img-b', true, ids)).toThrow(REFERENCES_REFUSED);
  });

  it('another model lists the model change and one warning per adjusted aspect and resolution', () => {
    const plan = buildContinuationPlan(record({ generation: snapshot() }), [imageA, imageB], 'img-b', false, ids);
    const added = plan.warnings.slice(plan.warnings.indexOf(LAST_WARNING) + 1);
    expect(added).toEqual(['本次未恢复原参考素材，将使用文字方案继续。', '模型调整：img-a → img-b。', '画幅调整：3:4 → 16:9。', '分辨率调整：2K → 1k。']);
    expect(plan.nodes[0]!.data).toMatchObject({ model: 'img-b', aspect: '16:9', resolution: '1k' });
    expect(plan.nodes[0]!.width! / plan.nodes[0]!.height!).toBeCloseTo(16 / 9, 1);
  });

  it('the same model and sizes adjust nothing; a resolution equal but for case is taken in the model\'s spelling', () => {
    const same = buildContinuationPlan(record({ generation: snapshot() }), [imageA], 'img-a', true, ids);
    expect(same.warnings.slice(same.warnings.indexOf(LAST_WARNING) + 1)).toEqual([]);
    const cased = buildContinuationPlan(record({ generation: snapshot({ resolution: '2k' }) }), [imageA], 'img-a', true, ids);
    expect(cased.warnings).toContain('分辨率调整：2k → 2K。');
  });

  it('without a snapshot the model change names "未记录" and a model without sizes needs none', () => {
    const bare: CatalogModel = { id: 'bare', mediaType: 'image', status: 'enabled' };
    const plan = buildContinuationPlan(record(), [bare], 'bare', true, ids);
    expect(plan.warnings.slice(-1)).toEqual(['模型调整：未记录 → bare。']);
    expect(plan.nodes[0]!.data).toMatchObject({ model: 'bare', aspect: '', resolution: '' });
  });

  it('the record itself is not changed when references are not restored', () => {
    const r = record({ generation: snapshot() });
    const before = JSON.stringify(r);
    buildContinuationPlan(r, [imageA], 'img-a', false, ids);
    expect(JSON.stringify(r)).toBe(before);
  });
});
