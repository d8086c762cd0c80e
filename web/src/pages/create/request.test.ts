// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  STYLE_HEAD,
  appendReferenceDescriptions,
  buildGeneration,
  composePromptWriting,
  createBlockReason,
  decideReferenceSending,
  normalizeImageCount,
  promptWritingRoute,
  submitFailureText,
  submitSummary,
  variationValueText,
  writeBlockReason,
} from './request';

const base = { brief: '一把红色椅子', generationPaths: [] as string[], helpOnlyPaths: [] as string[], rules: [] as string[], standardImages: [] };

describe('composePromptWriting', () => {
  it('labels generation, help-only and standard images; a shared path is listed once with both metadata', () => {
    const composed = composePromptWriting({
      ...base,
      generationPaths: ['/a.png', ' /a.png ', '/b.png'],
      helpOnlyPaths: ['/b.png', '/c.png'],
      rules: ['白底'],
      standardImages: [
        { localPath: '/a.png', role: 'style', title: '标题', note: '备注' },
        { localPath: '/s.png', role: 'subject', title: 't'.repeat(150), note: '' },
      ],
    });
    expect(composed.images.map((i) => i.label)).toEqual(['图1', '图2', '帮写图1', '规范图A']);
    expect(composed.referencePaths).toEqual(['/a.png', '/b.png', '/c.png', '/s.png']);
    expect(composed.images[0]!.metadata).toMatch(/；标题：标题；备注：备注$/);
    expect(composed.images[3]!.metadata).toContain(`标题：${'t'.repeat(100)}；`);
    const lines = composed.styleHint.split('\n');
    expect(lines[0]).toBe(STYLE_HEAD);
    expect(lines[1]).toBe('白底');
    expect(lines[2]).toMatch(/^图1：发送生图，编号与生图顺序一致；/);
    expect(lines[4]).toBe('帮写图1：仅帮写使用，不发送生图；普通参考，未启用生图发送');
    expect(composed.description).toBe('一把红色椅子');
  });

  it.each([
    ['ten images', { generationPaths: Array.from({ length: 10 }, (_, i) => `/r${i}.png`) }, '写词参考图共 10 张，超过 9 张上限'],
    ['a long brief', { brief: 'x'.repeat(2001) }, '创作需求超过 2000 字，请精简后重试。'],
    ['long rules', { rules: ['r'.repeat(8000)] }, '设计规范与图片用途合计超过 8000 字，请精简后重试。'],
  ])('refuses %s', (_n, patch, message) => {
    expect(() => composePromptWriting({ ...base, ...patch })).toThrow(message);
  });

  it('a blank brief gets the default description; descriptions share the 2000 characters', () => {
    const composed = composePromptWriting({ ...base, brief: '  ', generationPaths: ['/a.png', '/b.png'] });
    expect(composed.description).toBe('根据参考图与规范编写图片生成提示词。');
    const text = appendReferenceDescriptions(composed, ['d'.repeat(5000), 'e']);
    const share = Math.floor((2000 - composed.description.length) / 2) - 20;
    expect(text.split('\n')[1]).toBe(`图1识别：${'d'.repeat(share)}`);
    expect(text.split('\n')[2]).toBe('图2识别：e');
    expect(text.length).toBeLessThanOrEqual(2000);
  });
});

describe('routes and reference sending', () => {
  it.each([
    [0, { brainPrompt: true }, 'text'],
    [0, {}, 'unavailable'],
    [3, { multimodalPromptAuthor: true }, 'multimodal'],
    [3, { visionDescribe: true, brainPrompt: true }, 'text'],
    [3, { brainPrompt: true }, 'unavailable'],
    [10, { multimodalPromptAuthor: true }, 'unavailable'],
  ])('%i images with %o: %s', (n, caps, route) => {
    expect(promptWritingRoute(n, caps)).toBe(route);
  });

  it.each([
    ['no references', 0, true, {}, { send: false, refused: false }],
    ['switch off', 2, false, { capabilities: { supportsImageReferences: false } }, { send: false, refused: false }],
    ['model refuses', 2, true, { capabilities: { supportsImageReferences: false } }, { send: false, refused: true }],
    ['limit 0', 2, true, { capabilities: { maxImageReferences: 0 } }, { send: false, refused: true }],
    ['sent', 2, true, { capabilities: {} }, { send: true, refused: false }],
  ])('%s', (_n, count, on, model, expected) => {
    expect(decideReferenceSending(count, on, { id: 'm', ...model })).toEqual(expected);
  });
});

describe('blocking reasons', () => {
  const ready = { imageGenerate: true, modelCount: 1, catalogLoading: false, submitting: false, writing: false, prompt: 'p' };
  it.each([
    [{ imageGenerate: false, modelCount: 0 }, '图片生成服务暂不可用'],
    [{ modelCount: 0, catalogLoading: true }, '模型与价格加载中'],
    [{ modelCount: 0 }, '模型与价格暂不可用，请刷新目录'],
    [{ submitting: true, writing: true }, '正在提交…'],
    [{ writing: true, prompt: '' }, '正在帮写提示词…'],
    [{ prompt: '  ' }, '请先填写提示词'],
    [{}, null],
  ])('%o → %s', (patch, reason) => {
    expect(createBlockReason({ ...ready, ...patch })).toBe(reason);
  });

  it('writing needs a brief or a reference', () => {
    expect(writeBlockReason(' ', 0)).toBe('请先填写创作需求或添加参考图');
    expect(writeBlockReason(' ', 1)).toBeNull();
  });
});

describe('submission wording', () => {
  it.each([
    ['MAINTENANCE: 今晚 22 点维护\nmore', '今晚 22 点维护'],
    ['maintenance', '系统维护中，请稍后再试。'],
    ['INSUFFICIENTBALANCE', '云端图币不足，请联系管理员加图币后重试。'],
    ['HTTP 422', '生图参数不支持，请检查模型、画幅和清晰度后重试。'],
    ['HTTP 500', '提交失败，请稍后重试。'],
  ])('%s', (error, text) => expect(submitFailureText(error)).toBe(text));

  it('summaries', () => {
    expect(submitSummary(0, 2, ['第 1 张：a', '第 2 张：b'])).toEqual({ kind: 'error', text: '全部 2 个任务提交失败：第 1 张：a；第 2 张：b' });
    expect(submitSummary(1, 2, ['第 2 张：b'])).toEqual({ kind: 'warning', text: '已提交 1/2 个任务；1 个失败：第 2 张：b' });
    expect(submitSummary(2, 2, [])).toEqual({ kind: 'info', text: '2 个任务已提交，正在排队生成…' });
  });

  it.each([[0, 1], [7, 4], [2.6, 3], ['x', 1], [Number.NaN, 1]])('count %s → %s', (v, n) => expect(normalizeImageCount(v)).toBe(n));
});

describe('buildGeneration', () => {
  const standard = { id: 's1', name: '电商白底', version: 3, status: 'active' as const, updatedAt: '', rules: [' 白底 ', ''], versions: [], tags: [], images: [] };
  const input = { model: 'm', prompt: 'p', brief: 'b', negative: '', aspect: '1:1', resolution: '2K', count: 2, referencePaths: ['/a.png'], useReferenceImages: true, standard };

  it('assistant mode records the standard; manual mode ignores it', () => {
    expect(buildGeneration({ ...input, mode: 'assistant' }).snapshot).toMatchObject({ standardName: '电商白底', standardVersion: 3, standardId: 's1', standardRules: ['白底'], count: 1, mediaType: 'image' });
    expect(buildGeneration({ ...input, mode: 'manual' }).snapshot).toMatchObject({ standardName: '未指定', standardVersion: 1, standardRules: [] });
  });

  it('the fingerprint is the request and the count', () => {
    const { fingerprint, request } = buildGeneration({ ...input, mode: 'manual' });
    expect(JSON.parse(fingerprint)).toEqual({ ...request, count: 2 });
    expect(request).not.toHaveProperty('standard');
  });

  it('variation value text', () => {
    expect(variationValueText(undefined, 'multimodal')).toBe('默认，0.7，居中');
    expect(variationValueText(undefined, 'text')).toBe('默认，0.8，居中');
    expect(variationValueText(0.2, 'text')).toBe('0.2，偏稳定');
    expect(variationValueText(0.7, 'text')).toBe('0.7，偏多变');
  });
});
