// Image generation nodes handed to the gateway: one node's submission under
// its claimed idempotency keys (recorded before anything is sent, each
// accepted task linked to the node), and the canvas page's batch run with its
// confirmation.

import { defaultImageSize, enabledModels, type CloudCatalog } from '../../components/catalog';
import { isObject, text, type JsonObject } from '../../lib/values';
import { messageOf } from '../../platform/errors';
import { balanceCovers } from '../../pages/create/balance';
import { submitFailureText } from '../../pages/create/request';
import { submitClaimedKeys, type Claim, type SubmitReply } from '../../generation/claims';
import type { GenerationSnapshot } from '../../generation/snapshot';
import { deriveGenerateStatus, startResultBatch } from '../ledger';
import { composeGenerateRequest, generateFailureText, helpWriteContext, promptSourceIssue, type GenerateRequest } from '../generation/rules';
import { assertNodeAttempt, ATTEMPT_CHANGED, AttemptChangedError, attemptKey, nodeHasAttempt, nodeOf, patchAttempt, updateNodeOf, type RunRunner } from './attempts';
import { applySubmissionToImageNode } from './applyTasks';
import type { RunsContext } from './context';
import {
  BALANCE_SHORT, CATALOG_UNAVAILABLE, definitelyRefused, done, iso, MAINTENANCE, NO_PROJECT, OVER_BUDGET, PARTLY_UNCONFIRMED, PREVIOUS_UNCONFIRMED,
  RECORD_FAILED, RECORD_FAILED_NODE, RUN_ENDED, strings, type StepOutcome,
} from './ports';

export interface ImageSubmitOptions {
  expected?: GenerateRequest;
  catalog?: CloudCatalog;
  budget?: number;
  runner?: RunRunner;
}

export async function submitImageNode(ctx: RunsContext, nodeId: string, options: ImageSubmitOptions = {}): Promise<StepOutcome> {
  const { notify } = ctx.s;
  const runner = options.runner ?? ctx.s.projects.current();
  if (!runner || runner.disposed) {
    ctx.s.showProjectsPage();
    notify('error', NO_PROJECT);
    return done('failed', NO_PROJECT);
  }
  ctx.watch(runner);
  const projectId = runner.document.id;
  const attemptId = ctx.ensureAttempt(runner, nodeId);
  if (!attemptId) return done('failed', '节点已移除');
  const key = attemptKey(projectId, nodeId, attemptId);
  if (ctx.inFlight.image.has(key)) return done('unknown', '节点正在提交，未重复发送');
  const patch = (fields: JsonObject | ((d: JsonObject) => JsonObject)) => patchAttempt(runner, nodeId, attemptId, fields);
  const node = nodeOf(runner, nodeId)!;
  if (ctx.hasUnconfirmed(runner, node)) {
    patch({ status: 'pending_confirmation', errorText: PREVIOUS_UNCONFIRMED });
    return done('pending_confirmation', PREVIOUS_UNCONFIRMED);
  }
  ctx.inFlight.image.add(key);
  const stop = (message: string, kind: 'error' | 'warning' | null = 'error', fields: JsonObject = {}): StepOutcome => {
    patch({ status: 'idle', errorText: message, ...fields });
    if (kind && message) notify(kind, message);
    return done('failed', message);
  };
  let claim: Claim | null = null;
  const claims = ctx.claimsFor('image', key);
  const sent = new Set<string>();
  let outcome: StepOutcome;
  try {
    outcome = await (async (): Promise<StepOutcome> => {
      patch({ status: 'queued', errorText: '正在提交…' });
      const catalog = options.catalog ?? (await ctx.catalogue());
      if (!catalog) return stop(CATALOG_UNAVAILABLE);
      if (catalog.maintenance?.enabled) return stop(catalog.maintenance.message || MAINTENANCE);
      if (!nodeHasAttempt(runner, nodeId, attemptId)) return done('failed', RUN_ENDED);
      const standards = ctx.s.standards();
      const issue = promptSourceIssue(runner.nodes, runner.edges, nodeId, standards);
      if (issue) return stop(issue);
      const models = enabledModels(catalog, 'image');
      const composed = composeGenerateRequest(runner.nodes, runner.edges, nodeId, models);
      if (!composed.ok) {
        const first = models[0];
        if (composed.code === 'MODEL_UNAVAILABLE' && first) {
          patch({ model: first.id, aspect: first.aspects?.[0] ?? '', resolution: defaultImageSize(first), status: 'idle', errorText: '' });
          notify('warning', '所选模型已下线，已自动切换到可用模型。');
          return done('failed', '所选模型已下线，已自动切换到可用模型。');
        }
        return stop(generateFailureText(composed.code));
      }
      const request = composed.request;
      if (options.expected && JSON.stringify(options.expected) !== JSON.stringify(request)) return stop('节点内容或报价已变化，请重新提交。');
      const total = request.credits * request.count;
      if (options.budget !== undefined && options.budget < total) return stop(OVER_BUDGET);
      if (!balanceCovers(ctx.s.balance(), request.credits, request.count)) return stop(BALANCE_SHORT);
      const snapshot = imageSnapshot(ctx, runner, nodeId, request);
      const fingerprint = JSON.stringify({
        generateNodeId: nodeId, model: request.model, prompt: request.prompt, negative: request.negative, aspect: request.aspect,
        resolution: request.resolution, count: request.count, inputs: inputsOf(runner, nodeId),
      });
      claim = claims.claimSubmission(fingerprint, request.count);
      if (!claim) return done('unknown', '节点正在提交，未重复发送');
      const keys = [...claim.keys];
      patch((d) => ({ ...startResultBatch(d), submittingResults: request.count, deliveryKeys: keys }));
      const recorded = await ctx.s.tracker.recordUnconfirmedKeys(keys, fingerprint, { projectId, nodeId, attemptId, snapshot });
      if (!recorded) {
        claims.failClaim(claim);
        claim = null;
        patch({ status: 'idle', errorText: RECORD_FAILED_NODE, submittingResults: 0 });
        notify('error', RECORD_FAILED);
        return done('failed', RECORD_FAILED_NODE);
      }
      await runner.persist();
      const tracked = new Set([...ctx.s.tracker.pollingSet, ...ctx.s.workspace.knownTaskIds()]);
      const accepted: string[] = [];
      const submitRequest: JsonObject = {
        model: request.model, prompt: request.prompt, negative: request.negative, aspect: request.aspect, resolution: request.resolution,
        referencePaths: request.referencePaths, useReferenceImages: request.useReferenceImages,
      };
      const result = await submitClaimedKeys(
        claim,
        tracked,
        (k) =>
          ctx.limiters.image.run(async () => {
            assertNodeAttempt(runner, nodeId, attemptId);
            sent.add(k);
            return ctx.s.client.submitTask({ ...submitRequest, idempotencyKey: k });
          }),
        async (reply: SubmitReply, k: string, index: number) => {
          const taskId = reply.taskId;
          const first = accepted.length === 0;
          accepted.push(taskId);
          const createdAt = reply.createdAt || iso(ctx.s.now());
          if (nodeHasAttempt(runner, nodeId, attemptId)) {
            updateNodeOf(runner, nodeId, (node) =>
              applySubmissionToImageNode([node], { nodeId, taskId, projectId, activeProjectId: projectId, attemptId, mode: 'accepted', first, index, createdAt })[0]!,
            );
          }
          runner.taskLinks.set(taskId, nodeId);
          ctx.addBatchTask(runner, nodeId, taskId);
          await ctx.s.tracker.trackAccepted(taskId, snapshot, {
            id: taskId, status: 'queued', model: request.model, prompt: request.prompt, mediaType: 'image', items: [],
            reservedCents: typeof reply.reservedCents === 'number' ? reply.reservedCents : 0, createdAt, completedAt: null,
          });
          await ctx.s.projects.recordTaskLink(taskId, nodeId, snapshot as unknown as JsonObject, projectId, { attemptId, idempotencyKey: k, submissionIndex: index });
          await runner.persist();
          ctx.s.tracker.removeUnconfirmedKeys([k]);
        },
      );
      const reasons: string[] = [];
      result.outcomes.forEach((o, i) => {
        if (!o.ok) reasons.push(`第 ${i + 1} 张：${o.error instanceof AttemptChangedError ? ATTEMPT_CHANGED : submitFailureText(messageOf(o.error))}`);
      });
      const neverSent = keys.filter((k, i) => !result.outcomes[i]!.ok && !sent.has(k));
      const refused = keys.filter((k, i) => { const o = result.outcomes[i]!; return !o.ok && sent.has(k) && definitelyRefused(o.error); });
      // Keys the gateway cannot hold a task for leave the node and the tracking.
      const notCreated = new Set([...neverSent, ...refused]);
      ctx.s.tracker.removeUnconfirmedKeys([...notCreated]);
      patch((d) => deriveGenerateStatus({ ...d, submittingResults: 0, deliveryKeys: strings(d.deliveryKeys).filter((k) => !notCreated.has(k)) }));
      if (reasons.length > 0) claims.failClaim(claim, accepted.length === 0 && notCreated.size === reasons.length);
      else claims.succeedClaim(claim);
      claim = null;
      if (accepted.length > 0) {
        ctx.s.refreshBalance?.();
        ctx.s.tracker.setPolling(true);
        notify('info', `${accepted.length} 个任务已提交，正在排队生成…`);
      } else if (reasons.length > 0) {
        patch({ status: 'idle', errorText: reasons[0] });
        notify('error', reasons[0]!);
      } else notify('info', '任务已在本地跟踪，未重复添加。');
      ctx.lookupSoon(reasons.length > 0);
      if (reasons.length === 0) return done('succeeded', '', accepted);
      return done(accepted.length > 0 || notCreated.size < reasons.length ? 'pending_confirmation' : 'failed', reasons[0]!, accepted);
    })();
  } catch (error) {
    const message = submitFailureText(messageOf(error));
    if (claim) {
      ctx.s.tracker.removeUnconfirmedKeys((claim as Claim).keys.filter((k) => !sent.has(k)));
      claims.failClaim(claim);
    }
    patch({ status: 'idle', errorText: message, submittingResults: 0 });
    notify('error', message);
    outcome = done(sent.size > 0 ? 'pending_confirmation' : 'failed', message);
  } finally {
    ctx.inFlight.image.delete(key);
  }
  const live = nodeOf(runner, nodeId);
  if (live && live.data.attemptId === attemptId && ctx.hasUnconfirmed(runner, live)) {
    patch({ status: 'pending_confirmation', errorText: PARTLY_UNCONFIRMED });
    if (outcome.status !== 'succeeded') outcome = { ...outcome, status: 'pending_confirmation', message: PARTLY_UNCONFIRMED };
  }
  return outcome;
}

function inputsOf(runner: RunRunner, nodeId: string): JsonObject[] {
  const byId = new Map(runner.nodes.map((n) => [n.id, n]));
  return runner.edges.filter((e) => e.target === nodeId).map((e) => ({ kind: e.data?.kind, source: e.source, data: byId.get(e.source)?.data ?? null }));
}

function imageSnapshot(ctx: RunsContext, runner: RunRunner, nodeId: string, request: GenerateRequest): GenerationSnapshot {
  const snapshot: GenerationSnapshot = {
    model: request.model, prompt: request.prompt, negative: request.negative, aspect: request.aspect, resolution: request.resolution,
    referencePaths: request.referencePaths, useReferenceImages: request.useReferenceImages, brief: '', mediaType: 'image', count: 1,
    standardName: '未指定', standardVersion: 1, standardId: '', standardRules: [],
  };
  const edge = runner.edges.find((e) => e.target === nodeId && e.data?.kind === 'prompt');
  const source = edge ? runner.nodes.find((n) => n.id === edge.source) : undefined;
  if (source?.type === 'helpwrite') {
    const context = helpWriteContext(runner.nodes, runner.edges, source.id, ctx.s.standards());
    if (context.ok) {
      const st = context.context.standard;
      Object.assign(snapshot, { standardName: st.name, standardVersion: st.version, standardId: st.id, standardRules: context.context.rules });
    }
  }
  return snapshot;
}

export async function runImageBatch(ctx: RunsContext, nodeIds: readonly string[]): Promise<void> {
  const { notify } = ctx.s;
  const runner = ctx.s.projects.current();
  if (!runner || runner.disposed) return;
  let catalog: CloudCatalog | null;
  try {
    const fresh = await ctx.s.client.refreshCatalog();
    catalog = isObject(fresh) ? (fresh as CloudCatalog) : null;
  } catch {
    notify('error', '无法获取最新模型和价格，批量生图未开始。');
    return;
  }
  if (!catalog || catalog.maintenance?.enabled) {
    notify('error', catalog?.maintenance?.message || '模型服务不可用。');
    return;
  }
  const models = enabledModels(catalog, 'image');
  const standards = ctx.s.standards();
  const runnable: { id: string; request: GenerateRequest }[] = [];
  const skipped: string[] = [];
  const skip = (id: string, reason: string) => skipped.push(`${id.slice(-6)}：${reason}`);
  for (const id of nodeIds) {
    const node = runner.nodes.find((n) => n.id === id);
    if (!node || node.type !== 'generate' || ['queued', 'running', 'pending_confirmation'].includes(text(node.data.status)) || ctx.inFlight.image.has(ctx.keyOf(runner, node))) {
      skip(id, '节点已移除、正在运行或结果待确认');
      continue;
    }
    if (ctx.hasUnconfirmed(runner, node)) {
      skip(id, '本轮提交结果待确认');
      continue;
    }
    const issue = promptSourceIssue(runner.nodes, runner.edges, id, standards);
    const composed = issue ? null : composeGenerateRequest(runner.nodes, runner.edges, id, models);
    const reason = issue || (composed && !composed.ok ? generateFailureText(composed.code) : '');
    if (reason || !composed || !composed.ok) {
      runner.setNodes((nodes) => nodes.map((n) => (n.id === id ? { ...n, data: { ...n.data, errorText: reason } } : n)));
      skip(id, reason);
      continue;
    }
    if (!(composed.request.credits > 0)) {
      skip(id, '当前参数暂未定价');
      continue;
    }
    runnable.push({ id, request: composed.request });
  }
  if (runnable.length === 0) {
    notify('warning', `没有可运行的生图节点，已跳过 ${skipped.length} 个。${skipped.slice(0, 3).join('；')}`);
    return;
  }
  const images = runnable.reduce((sum, r) => sum + r.request.count, 0);
  const credits = runnable.reduce((sum, r) => sum + r.request.credits * r.request.count, 0);
  const balance = ctx.s.balance();
  if (balance !== null && balance < credits) {
    notify('error', BALANCE_SHORT);
    return;
  }
  const lines = [`准备运行 ${runnable.length} 个生图节点，共生成 ${images} 张图片，按最新模型目录预计消耗 ${credits} 图币。`];
  if (skipped.length > 0) {
    lines.push(`另有 ${skipped.length} 个节点被跳过：`, ...skipped.slice(0, 8));
    if (skipped.length > 8) lines.push('其余原因请查看节点状态。');
  }
  lines.push('确认后才会提交生图任务。');
  const ok = await ctx.s.confirm(lines.join('\n'), { title: '批量生图确认', kind: 'warning', okLabel: '确认', cancelLabel: '取消' });
  if (!ok || ctx.s.projects.current() !== runner || runner.disposed) return;
  const ids = runnable.map((r) => r.id);
  ctx.addBatch(runner, 'generate', ids);
  const idSet = new Set(ids);
  runner.setNodes((nodes) => nodes.map((n) => (idSet.has(n.id) ? { ...n, data: { ...n.data, status: 'queued', errorText: '' } } : n)));
  notify('info', `${runnable.length} 个生图节点已进入队列。`);
  const outcomes = await Promise.all(
    runnable.map((r) =>
      ctx.s.projects.current() === runner
        ? submitImageNode(ctx, r.id, { expected: r.request, catalog: catalog!, runner })
        : Promise.resolve(done('failed', RUN_ENDED)),
    ),
  );
  const failed = outcomes.filter((o) => o.status !== 'succeeded').length;
  if (failed > 0) notify('warning', `${failed} 个生图节点未完成提交；请查看节点状态。`);
}
