// Video nodes handed to the gateway: what the canvas feeds into the video
// submission pipeline (catalogue, input plan, price and budget checks, one
// claimed key recorded before the references are uploaded, the quote and the
// submission), and how a failure leaves the node.

import { enabledModels, type CloudCatalog } from '../../components/catalog';
import { isObject, text, type JsonObject } from '../../lib/values';
import { messageOf } from '../../platform/errors';
import { submitFailureText } from '../../pages/create/request';
import type { Claim, SubmitReply } from '../../generation/claims';
import type { GenerationSnapshot } from '../../generation/snapshot';
import { submissionMethod, videoBlockReason, videoInputPlan, videoPriceText } from '../videoPlan';
import {
  CanvasVideoSubmissionPersistenceError, runVideoSubmission, VIDEO_TIME_LIMITS, videoSubmissionOutcome, withTimeout,
} from '../videoSubmission';
import { assertNodeAttempt, attemptKey, nodeHasAttempt, patchAttempt, type RunRunner } from './attempts';
import type { RunsContext } from './context';
import { CATALOG_UNAVAILABLE, done, iso, MAINTENANCE, NO_PROJECT, OVER_BUDGET, PREVIOUS_UNCONFIRMED, RUN_ENDED, statusError, type StepOutcome } from './ports';

export async function submitVideoNode(ctx: RunsContext, nodeId: string, budget?: number, given?: RunRunner): Promise<StepOutcome> {
  const { notify, client } = ctx.s;
  const runner = given ?? ctx.s.projects.current();
  if (!runner || runner.disposed) {
    ctx.s.showProjectsPage();
    notify('error', NO_PROJECT);
    return done('failed', NO_PROJECT);
  }
  const projectId = runner.document.id;
  const attemptId = ctx.ensureAttempt(runner, nodeId);
  if (!attemptId) return done('failed', '节点已移除');
  const key = attemptKey(projectId, nodeId, attemptId);
  if (ctx.inFlight.video.has(key)) return done('unknown', '节点正在提交，未重复发送');
  if (ctx.hasUnconfirmed(runner, runner.nodes.find((n) => n.id === nodeId)!)) return done('pending_confirmation', PREVIOUS_UNCONFIRMED);
  ctx.inFlight.video.add(key);
  const patch = (fields: JsonObject) => patchAttempt(runner, nodeId, attemptId, fields);
  const stop = (message: string, shown = message): StepOutcome => {
    patch({ status: 'idle', phase: 'failed', errorText: message });
    notify('error', shown);
    return done('failed', message);
  };
  const claims = ctx.claimsFor('video', key);
  let claim: Claim | null = null;
  try {
    patch({ status: 'idle', phase: 'preflight', errorText: '准备提交…' });
    let catalog: CloudCatalog | null;
    try {
      const fresh = await withTimeout(client.refreshCatalog(), VIDEO_TIME_LIMITS.catalogue, '模型与价格同步超时，请重试。', false, ctx.s.timers);
      catalog = isObject(fresh) ? (fresh as CloudCatalog) : ctx.s.catalog();
    } catch (error) {
      if (messageOf(error) === '模型与价格同步超时，请重试。') return stop('模型与价格同步超时，请重试。');
      catalog = ctx.s.catalog();
    }
    if (!catalog) return stop(CATALOG_UNAVAILABLE);
    if (catalog.maintenance?.enabled) return stop(catalog.maintenance.message || MAINTENANCE);
    if (!nodeHasAttempt(runner, nodeId, attemptId)) return done('failed', RUN_ENDED);
    const read = () => {
      const node = runner.nodes.find((n) => n.id === nodeId)!;
      const d = node.data;
      const model = enabledModels(catalog, 'video').find((m) => m.id === text(d.model)) ?? null;
      const plan = videoInputPlan(model, runner.nodes, runner.edges.filter((e) => e.target === nodeId));
      const sourceId = plan.promptSources[0];
      const source = sourceId ? runner.nodes.find((n) => n.id === sourceId) : undefined;
      const prompt = source?.type === 'text' ? text(source.data.text) : source?.type === 'helpwrite' ? text(source.data.prompt) : text(d.prompt);
      const params = {
        aspect: text(d.aspect), resolution: text(d.resolution), durationSeconds: typeof d.durationSeconds === 'number' ? d.durationSeconds : 5,
        generateAudio: d.generateAudio === true, catalogMode: text(d.catalogMode),
      };
      const signature = JSON.stringify({ plan: [plan.method, plan.imageRefs.map((r) => [r.path, r.role]), plan.videoRefs.map((r) => r.path)], prompt, params, model: model?.id });
      return { node, model, plan, prompt, params, signature };
    };
    const first = read();
    const { model, plan, prompt, params } = first;
    if (!model) return stop('请选择视频模型');
    const price = videoPriceText(model, params, plan.videoRefs.length > 0);
    if (budget !== undefined && price.credits > budget) return stop(OVER_BUDGET);
    const blocked = videoBlockReason(model, plan.method, prompt, params, plan.imageRefs.length, price.credits, false, plan);
    if (blocked) return stop(blocked, blocked.startsWith('这个模型') ? `不可用：${blocked}` : blocked);
    if (!(price.credits > 0)) return stop('当前组合暂未定价');
    const imagePaths = plan.imageRefs.map((r) => r.path);
    const videoPaths = plan.videoRefs.map((r) => r.path);
    const imageRoles = plan.imageRefs.map((r) => (r.role === 'first' ? 'first_frame' : r.role === 'last' ? 'last_frame' : 'reference'));
    const fingerprint = JSON.stringify({
      domain: 'canvas-video-v3', nodeId, model: model.id, prompt, method: plan.method, aspect: params.aspect, resolution: params.resolution,
      durationSeconds: params.durationSeconds, catalogMode: params.catalogMode, generateAudio: params.generateAudio, imagePaths, videoPaths, imageRoles,
      hasVideoReference: videoPaths.length > 0,
    });
    claim = claims.claimSubmission(fingerprint, 1);
    if (!claim) {
      patch({ status: 'idle', errorText: '已有相同视频提交正在进行，请稍后重试。' });
      return done('unknown', '已有相同视频提交正在进行，请稍后重试。');
    }
    const held = claim;
    const text_ = plan.method === 'text';
    const snapshot: GenerationSnapshot = {
      model: model.id, prompt, aspect: params.aspect, resolution: params.resolution, brief: '', negative: '', standardName: '未指定', standardVersion: 1,
      mediaType: 'video', referencePaths: text_ ? [] : [...imagePaths, ...videoPaths], useReferenceImages: !text_, standardRules: [], count: 1,
      videoParameters: { method: plan.method, durationSeconds: params.durationSeconds, generateAudio: params.generateAudio, catalogMode: params.catalogMode },
    } as GenerationSnapshot;
    const extra = { projectId, nodeId, attemptId, snapshot };
    await runner.persist();
    const changed = (message: string) => {
      assertNodeAttempt(runner, nodeId, attemptId);
      if (read().signature !== first.signature) throw statusError(message);
    };
    let request: JsonObject = {};
    const answer = await runVideoSubmission<{ images: string[]; videos: string[] }, JsonObject | undefined, SubmitReply>({
      key: held.keys[0]!,
      persist: () => withTimeout(ctx.s.tracker.recordUnconfirmedKeys(held.keys, fingerprint, extra), VIDEO_TIME_LIMITS.record, '本地提交记录保存超时，请重试。', false, ctx.s.timers),
      phase: (phase) => patch({ phase, errorText: phase === 'quoting' ? '核算视频价格…' : phase === 'uploading' ? '上传参考素材…' : '提交视频任务…' }),
      upload: async () => {
        changed('画布素材已变化，请重新提交。');
        const kept = ctx.uploads.get(held);
        const signature = JSON.stringify([imagePaths, videoPaths]);
        let handles = kept && kept.signature === signature ? kept : null;
        if (!handles) {
          const upload = (paths: string[], mediaType: 'image' | 'video', label: string) =>
            withTimeout(
              Promise.all(paths.map((p) => client.uploadVideoReference(model.id, p, mediaType))).catch((error: unknown) => {
                throw statusError(`${label}：${messageOf(error)}`);
              }),
              VIDEO_TIME_LIMITS.upload,
              '参考素材上传超时，请稍后重试。',
              false,
              ctx.s.timers,
            );
          const assetId = (v: unknown) => (isObject(v) ? text(v.assetId) : '');
          const images = (await upload(imagePaths, 'image', '参考图上传失败')).map(assetId);
          const videos = (await upload(videoPaths, 'video', '参考视频上传失败')).map(assetId);
          if (images.length !== imagePaths.length || images.some((x) => !x)) throw statusError('图片素材与上传结果数量不一致。');
          if (videos.length !== videoPaths.length || videos.some((x) => !x)) throw statusError('视频素材与上传结果数量不一致。');
          handles = { signature, images, videos };
          ctx.uploads.set(held, handles);
        }
        const before = [...held.keys];
        claims.bindClaimRequest(held, { fingerprint, images: handles.images, videos: handles.videos });
        if (held.keys.some((k, i) => k !== before[i])) {
          ctx.s.tracker.removeUnconfirmedKeys(before);
          if (!(await ctx.s.tracker.recordUnconfirmedKeys(held.keys, fingerprint, extra))) throw new CanvasVideoSubmissionPersistenceError();
        }
        return { images: handles.images, videos: handles.videos };
      },
      quote: async (handles) => {
        assertNodeAttempt(runner, nodeId, attemptId);
        const now = read();
        if (JSON.stringify(now.plan.imageRefs.map((r) => r.path)) !== JSON.stringify(imagePaths)) throw statusError('画布素材已变化，请重新提交。');
        if (now.signature !== first.signature) throw statusError('画布内容已变化，请重新提交。');
        request = {
          model: model.id, prompt: prompt.trim(), aspectRatio: params.aspect, resolution: params.resolution, durationSeconds: params.durationSeconds,
          method: submissionMethod(plan.method, model), referenceImageAssetIds: handles?.images ?? [], referenceImageRoles: imageRoles,
          referenceVideoAssetIds: handles?.videos ?? [],
        };
        if (params.catalogMode) request.generationMode = params.catalogMode;
        if (params.generateAudio) request.generateAudio = true;
        if (!catalog.flags?.dynamicVideoBilling) return undefined;
        const quote = await withTimeout(client.createVideoQuote(request, held.keys[0]!), VIDEO_TIME_LIMITS.quote, '视频报价超时，结果待确认。', true, ctx.s.timers);
        const credits = isObject(quote) ? Number(quote.credits) : NaN;
        if (budget !== undefined && !(credits <= budget)) throw statusError('视频实时报价超过本步骤已批准预算，未提交生成。');
        return isObject(quote) ? quote : undefined;
      },
      submit: async (quote) => {
        assertNodeAttempt(runner, nodeId, attemptId);
        const body: JsonObject = { ...request, referenceImages: [], referenceVideos: [], referenceAudios: [] };
        if (quote && text(quote.quoteId)) body.quoteId = text(quote.quoteId);
        return (await withTimeout(client.submitVideoTask(body, held.keys[0]!), VIDEO_TIME_LIMITS.submit, '视频提交超时，结果待确认。', true, ctx.s.timers)) as SubmitReply;
      },
      accepted: async (reply) => {
        const taskId = reply.taskId;
        runner.taskLinks.set(taskId, nodeId);
        await ctx.s.projects.recordTaskLink(taskId, nodeId, snapshot as unknown as JsonObject, projectId, { attemptId, idempotencyKey: held.keys[0]! });
        patch({ taskId, status: 'queued', phase: 'queued', errorText: '' });
        await ctx.s.tracker.trackAccepted(taskId, snapshot, {
          id: taskId, status: 'queued', model: model.id, prompt, mediaType: 'video', items: [],
          reservedCents: typeof reply.reservedCents === 'number' ? reply.reservedCents : 0, createdAt: reply.createdAt || iso(ctx.s.now()), completedAt: null,
        });
        await runner.persist();
        ctx.s.tracker.removeUnconfirmedKeys(held.keys);
        claims.succeedClaim(held);
      },
    });
    claim = null;
    notify('info', '视频任务已提交，正在排队生成…');
    return done('succeeded', '', [answer.taskId]);
  } catch (error) {
    const outcome = videoSubmissionOutcome(error);
    if (claim) {
      if (outcome.status === 'pending_confirmation') claims.failClaim(claim);
      else {
        claims.failClaim(claim, true);
        ctx.s.tracker.removeUnconfirmedKeys((claim as Claim).keys);
      }
    }
    const message = outcome.message || submitFailureText(messageOf(error));
    patch({ status: outcome.status, phase: outcome.phase, errorText: message });
    notify('error', message);
    return done(outcome.status === 'pending_confirmation' ? 'pending_confirmation' : 'failed', message);
  } finally {
    ctx.inFlight.video.delete(key);
    void ctx.s.tracker.lookupUnconfirmedKeys();
  }
}
