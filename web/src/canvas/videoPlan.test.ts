import { describe, expect, it, vi } from 'vitest';
import type { CatalogModel } from '../components/catalog';
import type { CanvasEdge, CanvasNode } from './nodes';
import { methodsForPictures } from './video';
import { acceptMediaForVideo, durationChoices, submissionMethod, videoBlockReason, videoDisplayState, videoInputPlan, videoMethodIssue, videoPriceText } from './videoPlan';
import {
  CanvasVideoRequestFailure, CanvasVideoSubmissionTimeout, runVideoSubmission, videoFailureMessage, videoSubmissionOutcome, withTimeout,
} from './videoSubmission';

const n = (id: string, type: string, data: Record<string, unknown> = {}): CanvasNode => ({ id, type, position: { x: 0, y: 0 }, data: { kind: type, ...data } });
const ref = (source: string, data: Record<string, unknown> = {}): CanvasEdge => ({ id: `${source}>v`, source, target: 'v', data: { kind: 'reference', ...data } });
const video = (caps: CatalogModel['capabilities'], extra: Partial<CatalogModel> = {}): CatalogModel => ({ id: 'vm', name: 'V', mediaType: 'video', status: 'enabled', capabilities: caps, ...extra });
const i2v = video({ supportedMethods: ['text', 'i2v'], supportsTextToVideo: true, supportsImageReferences: true, aspectRatios: ['16:9'], resolutions: ['720p'], durationsSeconds: [5] });
const omni = video({ supportedMethods: ['omni'], supportsImageReferences: true, supportsVideoReferences: true, maxVideoReferences: 1, maxImageReferences: 4 });
const pic = (id: string) => n(id, 'image', { localPath: `/${id}.png` });
const clip = (id: string, sizeBytes = 1000, durationSeconds = 3) =>
  n(id, 'image', { mediaKind: 'video', localPath: `/${id}.mp4`, sizeBytes, durationSeconds });

describe('video methods and plan', () => {
  it.each([[0, ['text']], [1, ['first_last']], [2, ['first_last']], [3, []]])('i2v model with %i pictures offers %j', (count, methods) => {
    expect(methodsForPictures(i2v, count)).toEqual(methods);
  });
  it('gives three pictures of a non-omni model first, last and reference, and reports the conflict and the limit', () => {
    const plan = videoInputPlan(i2v, [pic('a'), pic('b'), pic('c')], [ref('a'), ref('b'), ref('c')]);
    expect(plan.imageRefs.map((r) => [r.label, r.role])).toEqual([['图1', 'first'], ['图2', 'last'], ['图3', 'reference']]);
    expect(plan.method).toBe('first_last');
    expect(plan.issues.map((i) => i.code)).toEqual(['VIDEO_FRAME_ROLE_CONFLICT', 'VIDEO_IMAGE_LIMIT']);
    expect(plan.issues[1]!.message).toBe('这个模型最多支持 2 张图片，请移除多余图片。');
  });
  it.each([
    ['a 60 MB reference video', [clip('x', 60_000_000)], 'VIDEO_REFERENCE_TOO_LARGE', '参考视频太大，请压缩到 50 MB 以内。'],
    ['a video without metadata', [n('x', 'image', { mediaKind: 'video', localPath: '/x.mp4' })], 'VIDEO_METADATA_REQUIRED', '正在读取视频信息，读取失败时请重新导入。'],
    ['two reference videos', [clip('x'), clip('y')], 'VIDEO_REFERENCE_LIMIT', '这个模型最多支持 1 个参考视频。'],
    ['a missing file', [n('x', 'image', { mediaKind: 'video', mediaError: '视频文件丢失或无法播放，请重新导入。' })], 'VIDEO_REFERENCE_FILE_MISSING', '视频文件丢失或无法播放，请重新导入。'],
  ])('reports %s', (_name, sources, code, message) => {
    const plan = videoInputPlan(omni, sources, sources.map((s) => ref(s.id)));
    expect(plan.issues).toContainEqual(expect.objectContaining({ code, message, blocking: true }));
  });
  it('takes roles from the edges with omni, and reports a last frame without a first', () => {
    const plan = videoInputPlan(omni, [pic('a'), clip('x')], [ref('a', { frameRole: 'last' }), ref('x')]);
    expect(plan.videoRefs.map((r) => [r.label, r.role])).toEqual([['视频1', 'reference']]);
    expect(plan.issues.map((i) => i.code)).toEqual(['VIDEO_FRAME_ROLE_CONFLICT', 'VIDEO_FIRST_FRAME_REQUIRED', 'VIDEO_METHOD_UNSUPPORTED']);
  });
  it.each([
    ['first_last', ['text', 'i2v'], 'i2v'], ['omni', ['image_ref'], 'image_ref'], ['omni', ['omni', 'image_ref'], 'omni'], ['text', ['text'], 'text'],
  ])('submits %s as listed by %j', (method, listed, out) => {
    expect(submissionMethod(method, video({ supportedMethods: listed }))).toBe(out);
  });
  it.each([
    ['text', 2, '连接图片后请使用图生方式'], ['first_last', 3, '需要连接图片节点（1～2个）'], ['omni', 1, '当前模型未声明此生成方式'], ['text', 0, ''],
  ])('method issue of %s with %i pictures', (method, count, text) => {
    expect(videoMethodIssue(method, i2v, count)).toBe(text);
  });
  it.each([
    ['no model', null, '', '请选择视频模型'],
    ['no prompt', i2v, ' ', '请先填写视频描述'],
    ['a bad parameter', i2v, 'p', '请选择合法参数', { resolution: '1080p' }],
    ['no price', i2v, 'p', '当前组合暂未定价', {}, 0],
    ['busy', i2v, 'p', '正在生成', {}, 5, true],
    ['nothing', i2v, 'p', '', {}, 5],
  ] as [string, CatalogModel | null, string, string, Record<string, unknown>?, number?, boolean?][])('block reason with %s', (_name, model, prompt, reason, over = {}, credits = 5, busy = false) => {
    const params = { aspect: '16:9', resolution: '720p', durationSeconds: 5, generateAudio: false, catalogMode: '', ...over };
    expect(videoBlockReason(model, 'text', prompt, params, 0, credits, busy)).toBe(reason);
  });
});

describe('video prices and media limits', () => {
  const priced = (extra: Partial<CatalogModel>, caps: CatalogModel['capabilities'] = {}) =>
    video({ supportsVideoReferences: true, ...caps }, { prices: [{ quality: 'vref1|720p:5', credits: 30 }, { quality: 'vref0|720p:5', credits: 20 }], ...extra });
  const params = { resolution: '720p', durationSeconds: 5, catalogMode: '' };
  it.each([
    ['actual usage', priced({ billingMode: 'actual_usage' }), false, { text: '预估 20 图币', note: '按平台实际用量结算，多退少补；余额不足部分待充值后补扣。', approximate: true }],
    ['ark with a video', priced({ adapter: 'volcengine-ark-video' }), true, { text: '约 30 图币起', title: '参考视频按实际时长计费，最终以扣费为准', approximate: true }],
    ['plain with a video', priced({}), true, { text: '约 30 图币', title: '30 图币', note: '按本地视频时长预估，最终以服务端报价为准。' }],
    ['plain', priced({}), false, { text: '约 20 图币', note: '' }],
    ['unpriced', video({}), false, { credits: 0, text: '未定价' }],
  ])('%s', (_name, model, withVideo, out) => {
    expect(videoPriceText(model, params, withVideo)).toMatchObject(out);
  });
  it('starts the actual-usage title with the estimate and the note', () => {
    expect(videoPriceText(priced({ billingMode: 'actual_usage' }), params, false).title).toBe('预估 20 图币。按平台实际用量结算，多退少补；余额不足部分待充值后补扣。');
  });
  it.each([
    ['no model', null, { images: 0, videos: 0 }, ['a.png', 'b.mp4'], [0, 1], ''],
    ['omni limits', omni, { images: 3, videos: 0 }, ['a.png', 'b.png', 'c.MOV', 'd.mp4'], [0, 2], '图片最多 4 个、视频最多 1 个，已忽略 2 个'],
    ['one kind over', omni, { images: 4, videos: 1 }, ['a.png'], [], '最多 4 个，已忽略 1 个'],
    ['unsupported videos', i2v, { images: 0, videos: 0 }, ['a.mp4', 'b.png'], [1], '该模型不支持这类素材，已忽略 1 个'],
  ] as const)('accepts media with %s', (_name, model, current, names, accepted, message) => {
    expect(acceptMediaForVideo(model, current, names)).toEqual({ accepted, message });
  });
  it.each([
    [[4, 5, 6, 7, 8], { slider: { min: 4, max: 8 }, choices: [], smart: false }],
    [[5, 10], { slider: null, choices: [5, 10], smart: false }],
    [[-1, 5, 10], { slider: null, choices: [5, 10], smart: true }],
  ])('offers durations %j', (durations, out) => {
    expect(durationChoices(durations)).toEqual(out);
  });
  it.each([
    [{ status: 'idle', phase: 'uploading' }, undefined, false, { busy: true, spinner: true, label: '上传参考素材', buttonLabel: '上传参考素材' }],
    [{ status: 'queued', phase: 'idle' }, 'pending_confirmation', false, { busy: true, spinner: false, label: '结果待确认' }],
    [{ status: 'succeeded', url: 'u', phase: 'idle' }, undefined, true, { phase: 'failed', busy: false, video: 'u', buttonLabel: '生成' }],
    [{ status: 'idle', phase: 'failed', errorText: 'x' }, undefined, false, { label: '生成失败', errorText: 'x' }],
  ])('shows %o (task %s, paused %s)', (data, task, paused, out) => {
    expect(videoDisplayState(data, task, paused)).toMatchObject(out);
  });
});

describe('video submission', () => {
  const steps = (over: Record<string, unknown> = {}) => ({
    key: 'k', persist: async () => true, phase: vi.fn(), submit: async () => ({ taskId: 't1' }), accepted: async () => undefined, ...over,
  });
  it('runs the phases in order and returns the answer', async () => {
    const s = steps({ upload: async () => ['h'], quote: async () => 'q', submit: vi.fn(async () => ({ taskId: 't' })) });
    await expect(runVideoSubmission(s)).resolves.toEqual({ taskId: 't' });
    expect(s.phase.mock.calls.map((c) => c[0])).toEqual(['uploading', 'quoting', 'submitting']);
    expect(s.submit).toHaveBeenCalledWith('q', 'k', ['h']);
  });
  const outcomeOf = async (over: Record<string, unknown>) => {
    try {
      await runVideoSubmission(steps(over));
    } catch (error) {
      return videoSubmissionOutcome(error);
    }
    throw new Error('no failure');
  };
  it.each([
    ['a failed record', { persist: async () => false }, { status: 'idle', phase: 'idle', message: '视频提交记录保存失败，本次生成已取消。' }],
    ['no task id', { submit: async () => ({}) }, { status: 'pending_confirmation', phase: 'pending_confirmation', message: '视频提交已发送但结果待确认。' }],
    ['an accepted task not recorded', { accepted: async () => { throw new Error('disk'); } }, { status: 'pending_confirmation', message: '视频任务已受理，本地记录暂未保存，请查询原任务，勿重复提交。' }],
    ['an HTTP 409', { submit: async () => { throw new Error('HTTP 409 VIDEO_METHOD_MISMATCH'); } }, { status: 'idle', phase: 'failed', message: '所选视频方式与素材不匹配，请检查模型和素材。' }],
    ['a status 422', { submit: async () => { throw Object.assign(new Error('图币不足'), { status: 422 }); } }, { status: 'idle', phase: 'failed', message: '云端图币不足，请联系管理员加图币后重试。' }],
    ['an HTTP 408', { submit: async () => { throw new Error('http 408 提交视频任务'); } }, { status: 'pending_confirmation', message: '上次提交结果待确认，请查询原任务。' }],
    ['an HTTP 502', { submit: async () => { throw new Error('POST /v1/tasks HTTP 502 提交视频任务'); } }, { status: 'pending_confirmation', phase: 'pending_confirmation', message: '上次提交结果待确认，请查询原任务。' }],
    ['a network failure', { quote: async () => { throw new Error('network down'); } }, { status: 'pending_confirmation', message: '上次提交结果待确认，请查询原任务。' }],
    ['an uncertain time-out', { submit: () => Promise.reject(new CanvasVideoSubmissionTimeout('提交超时', true)) }, { status: 'pending_confirmation', message: '提交超时' }],
    ['a certain time-out', { upload: () => Promise.reject(new CanvasVideoSubmissionTimeout('上传超时', false)) }, { status: 'idle', phase: 'failed', message: '上传超时' }],
  ])('leaves %s', async (_name, over, out) => {
    expect(await outcomeOf(over)).toMatchObject(out);
  });
  it.each([
    ['{"error":"x"}', '视频提交失败，请重试。'], ['', '视频提交失败，请重试。'], ['upload_video_reference failed for video', '参考视频上传失败，请检查视频格式和大小后重试。'],
    ['ASSET_STORAGE_UNAVAILABLE', '参考图上传失败，请稍后重试。'], ['bad quote', '视频报价暂不可用，请稍后重试。'], ['requote', 'requote'], ['POST /v1/tasks 500', '视频任务提交失败，请稍后重试。'],
    ['X_VIDEO_FRAME_ROLE_CONFLICT', 'X_VIDEO_FRAME_ROLE_CONFLICT'],
  ])('maps %j', (text, message) => {
    expect(videoFailureMessage(text)).toBe(message);
  });
  it('times out with its message and certainty, and clears the timer when settled', async () => {
    vi.useFakeTimers();
    try {
      const late = withTimeout(new Promise(() => undefined), 30_000, '报价超时', true);
      vi.advanceTimersByTime(30_000);
      await expect(late).rejects.toMatchObject({ message: '报价超时', uncertain: true });
      await expect(withTimeout(Promise.resolve(1), 10, 'x', false)).resolves.toBe(1);
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
    expect(new CanvasVideoRequestFailure(new Error('HTTP 404')).uncertain).toBe(false);
  });
});
