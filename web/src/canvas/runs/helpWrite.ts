// Help-write nodes: a batch of prompt-writing requests, each bound to a new
// attempt of its node; a reply for an edited node is kept aside as stale, and
// a result whose save failed stays listed until the runner has saved it.

import { canonicalJson, isObject, text, type JsonObject } from '../../lib/values';
import { messageOf } from '../../platform/errors';
import { appendReferenceDescriptions, promptWritingRoute } from '../../pages/create/request';
import { classifyWriteError, helpWriteContext, runWithConcurrency } from '../generation/rules';
import { assertNodeAttempt, attemptKey, nodeHasAttempt, patchAttempt, type RunRunner } from './attempts';
import type { RunsContext } from './context';
import { done, HELP_WRITE_SAVE_ALERT, iso, type HelpWriteSaveFailure, type StepOutcome } from './ports';

const STALE_TEXT = '输入已变化，结果过期；已保留当前内容，请重新帮写。';
const HELP_WRITE_RETRY_MS = 1000;

export async function runHelpWriteBatch(ctx: RunsContext, nodeIds: readonly string[], overwrite: boolean, fromWorkflow = false, given?: RunRunner): Promise<StepOutcome[]> {
  const { notify } = ctx.s;
  const runner = given ?? ctx.s.projects.current();
  if (!runner || runner.disposed) return [];
  ctx.watch(runner);
  const projectId = runner.document.id;
  const find = (id: string) => runner.nodes.find((n) => n.id === id);
  let confirmed = new Set<string>();
  const unknown = nodeIds.filter((id) => find(id)?.data.status === 'unknown');
  if (overwrite && !fromWorkflow && unknown.length > 0) {
    const ok = await ctx.s.confirm(
      `有 ${unknown.length} 个帮写节点的上次请求结果未知。确认重试可能再次调用写词服务。请先检查已有结果，再决定是否重试。`,
      { title: '确认重试帮写', kind: 'warning', okLabel: '确认重试', cancelLabel: '取消' },
    );
    if (!ok) return [];
    confirmed = new Set(unknown);
  }
  const standards = ctx.s.standards();
  const runnable: { id: string; attemptId: string; signature: string; prompt: string }[] = [];
  const outcomes = new Map<string, StepOutcome>();
  let firstReason = '';
  let skippedCount = 0;
  const skip = (id: string, reason: string) => {
    skippedCount += 1;
    if (!firstReason && reason) firstReason = reason;
    outcomes.set(id, done(reason ? 'failed' : 'unknown', reason || '帮写节点正在运行或结果未知'));
  };
  for (const id of nodeIds) {
    const node = find(id);
    if (!node || node.type !== 'helpwrite') {
      skip(id, '');
      continue;
    }
    const status = text(node.data.status);
    const busy = ctx.inFlight.helpwrite.has(ctx.keyOf(runner, node)) || status === 'queued' || status === 'running';
    if (busy || (status === 'unknown' && !confirmed.has(id)) || (text(node.data.prompt).trim() && !overwrite)) {
      skip(id, '');
      continue;
    }
    const context = helpWriteContext(runner.nodes, runner.edges, id, standards);
    if (!context.ok) {
      skip(id, context.reason);
      continue;
    }
    const attemptId = ctx.s.v4();
    ctx.inFlight.helpwrite.add(attemptKey(projectId, id, attemptId));
    runner.setNodes((nodes) =>
      nodes.map((n) => {
        if (n.id !== id) return n;
        const data: JsonObject = { ...n.data, attemptId, status: 'queued', errorText: '' };
        delete data.startedAt;
        delete data.finishedAt;
        return { ...n, data };
      }),
    );
    runnable.push({ id, attemptId, signature: context.context.signature, prompt: text(node.data.prompt) });
  }
  if (!fromWorkflow && runnable.length > 0) ctx.addBatch(runner, 'helpwrite', runnable.map((r) => r.id));
  const ordered = () => nodeIds.map((id) => outcomes.get(id) ?? done('failed', '帮写节点不可运行'));
  if (runnable.length === 0) {
    notify('warning', firstReason || (nodeIds.length > 0 ? `没有可运行的帮写节点，已跳过 ${skippedCount} 个。` : '没有选中帮写节点。'));
    return ordered();
  }
  const release = (r: { id: string; attemptId: string }) => ctx.inFlight.helpwrite.delete(attemptKey(projectId, r.id, r.attemptId));
  try {
    await runner.persist();
  } catch (error) {
    for (const r of runnable) {
      patchAttempt(runner, r.id, r.attemptId, { status: 'save_failed', errorText: '本地记录保存失败，未发送写词请求' });
      release(r);
      outcomes.set(r.id, done('failed', '本地记录保存失败，未发送写词请求'));
    }
    notify('error', `写词未开始：${messageOf(error)}`);
    return ordered();
  }
  const skippedText = skippedCount > 0 ? `，跳过 ${skippedCount} 个` : '';
  notify('info', `${runnable.length} 个帮写节点已进入队列${skippedText}。${firstReason}`);
  const tally = { request: 0, save: 0, stale: 0, skipped: skippedCount };
  await runWithConcurrency(runnable, 100, (r) =>
    ctx.limiters.helpwrite.run(async () => {
      try {
        outcomes.set(r.id, await writeOne(ctx, runner, r, tally));
      } finally {
        release(r);
      }
    }),
  );
  if (tally.request + tally.save + tally.stale + tally.skipped > 0) {
    notify('warning', `帮写批次：请求失败 ${tally.request}，保存失败 ${tally.save}，结果过期 ${tally.stale}，跳过 ${tally.skipped}。`);
  }
  return ordered();
}

async function writeOne(
  ctx: RunsContext,
  runner: RunRunner,
  r: { id: string; attemptId: string; signature: string; prompt: string },
  tally: { request: number; save: number; stale: number; skipped: number },
): Promise<StepOutcome> {
  const startedAt = iso(ctx.s.now());
  let saveFailed = false;
  const write = async (patch: JsonObject): Promise<boolean> => {
    const apply = (d: JsonObject) => {
      const next = { ...d, ...patch };
      for (const [k, v] of Object.entries(patch)) if (v === undefined) delete next[k];
      return next;
    };
    if (!patchAttempt(runner, r.id, r.attemptId, apply)) return false;
    try {
      await runner.persist();
    } catch (error) {
      if (nodeHasAttempt(runner, r.id, r.attemptId)) {
        saveFailed = true;
        rememberSaveFailure(ctx, runner, r, startedAt, patch, error);
      }
    }
    return true;
  };
  try {
    assertNodeAttempt(runner, r.id, r.attemptId);
    const rebuilt = helpWriteContext(runner.nodes, runner.edges, r.id, ctx.s.standards());
    if (!rebuilt.ok || rebuilt.context.signature !== r.signature) throw new Error('图片或规范已变化，请重新运行');
    const context = rebuilt.context;
    const preflight = await ctx.s.client.preflightPromptReferences([context.referencePaths]);
    const check = Array.isArray(preflight) ? preflight[0] : preflight;
    const allowed = isObject(check) && check.allowed === true;
    if (!allowed) throw new Error('参考图数量或解码后大小超限，请检查规范与图片');
    const route = promptWritingRoute(context.referencePaths.length, ctx.s.capabilities());
    if (route === 'unavailable') throw new Error('当前云端服务未启用参考图写词');
    await write({ status: 'running', startedAt: iso(ctx.s.now()) });
    let reply: unknown;
    try {
      const input = context.input;
      if (route === 'multimodal') {
        reply = await ctx.s.client.multimodalWrite(input.description, input.styleHint, context.targetLength, input.referencePaths, context.temperature);
      } else {
        const descriptions = await Promise.all(input.referencePaths.map(async (p) => String((await ctx.s.client.describeReference(p)) ?? '')));
        const description = input.images.length > 0 ? appendReferenceDescriptions(input, descriptions) : input.description;
        reply = await ctx.s.client.brainWrite(description, input.styleHint, context.targetLength, context.temperature);
      }
    } catch (error) {
      const classified = classifyWriteError(error);
      tally.request += 1;
      await write({ ...classified, finishedAt: iso(ctx.s.now()) });
      return done(classified.status === 'unknown' ? 'unknown' : 'failed', classified.errorText);
    }
    const node = runner.nodes.find((n) => n.id === r.id);
    if (!node || node.data.attemptId !== r.attemptId) {
      tally.skipped += 1;
      return done('unknown', '节点已重置，写词结果未写入');
    }
    const answer = isObject(reply) ? reply : {};
    const now = helpWriteContext(runner.nodes, runner.edges, r.id, ctx.s.standards());
    const finishedAt = iso(ctx.s.now());
    if (!now.ok || now.context.signature !== r.signature || text(node.data.prompt) !== r.prompt) {
      tally.stale += 1;
      await write({ status: 'stale', errorText: STALE_TEXT, staleResult: { prompt: text(answer.prompt), negative: text(answer.negative) }, sourcePaths: context.sourcePaths, finishedAt });
      return done('failed', STALE_TEXT);
    }
    await write({
      prompt: text(answer.prompt), negative: text(answer.negative), status: 'succeeded', errorText: '', inputSignature: r.signature,
      staleResult: undefined, sourcePaths: context.sourcePaths, finishedAt,
    });
    if (saveFailed) {
      tally.save += 1;
      return done('unknown', '帮写结果保存失败');
    }
    return done('succeeded');
  } catch (error) {
    if (saveFailed) {
      tally.save += 1;
      return done('unknown', '帮写结果保存失败');
    }
    tally.request += 1;
    const message = messageOf(error);
    patchAttempt(runner, r.id, r.attemptId, { status: 'failed', errorText: message, finishedAt: iso(ctx.s.now()) });
    return done('failed', message);
  }
}

function rememberSaveFailure(ctx: RunsContext, runner: RunRunner, r: { id: string; attemptId: string }, startedAt: string, patch: JsonObject, error: unknown): void {
  const previous = ctx.view().helpWriteFailures.find((f) => f.projectId === runner.document.id && f.nodeId === r.id);
  const entry: HelpWriteSaveFailure = {
    projectId: runner.document.id,
    projectName: runner.document.name,
    nodeId: r.id,
    attemptId: r.attemptId,
    startedAt,
    failedAt: iso(ctx.s.now()),
    patch: { ...(previous?.attemptId === r.attemptId ? previous.patch : {}), ...patch },
    error: messageOf(error),
  };
  ctx.setView({ helpWriteFailures: [...ctx.view().helpWriteFailures.filter((f) => f !== previous), entry] });
  runner.scheduleSave(HELP_WRITE_RETRY_MS);
}

/** A failure is forgotten once the runner saved a document whose node carries what it was to write. */
export function dropSavedFailures(ctx: RunsContext, runner: RunRunner): void {
  const own = ctx.view().helpWriteFailures.filter((f) => f.projectId === runner.document.id);
  if (own.length === 0) return;
  const stored = Array.isArray(runner.document.canvas.nodes) ? (runner.document.canvas.nodes as JsonObject[]) : [];
  const settled = own.filter((f) => {
    const node = stored.find((n) => n.id === f.nodeId);
    const data = isObject(node?.data) ? node.data : null;
    return !!data && data.attemptId === f.attemptId && Object.entries(f.patch).every(([k, v]) => canonicalJson(data[k] ?? null) === canonicalJson(v ?? null));
  });
  if (settled.length > 0) ctx.setView({ helpWriteFailures: ctx.view().helpWriteFailures.filter((f) => !settled.includes(f)) });
}

/** The alert's lines, or null when no help-write result waits for its save. */
export function helpWriteAlert(ctx: RunsContext): { title: string; entries: string; text: string } | null {
  const list = ctx.view().helpWriteFailures;
  if (list.length === 0) return null;
  return { title: '帮写结果保存失败', entries: list.map((f) => `${f.projectName} · ${f.nodeId}`).join('；'), text: HELP_WRITE_SAVE_ALERT };
}
