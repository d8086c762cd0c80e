// Image and video steps of a skill run: a hidden, locked generation node on
// the canvas that the ordinary generation machinery submits, watched until
// its results are downloaded. The node id and its reservation are saved
// before the submission, and a resumed step only watches its node, so one
// reservation never submits twice.

import { defaultImageSize, type CatalogModel } from '../../components/catalog';
import { connectNodes } from '../../canvas/editor/connections';
import { readResults } from '../../canvas/ledger';
import { createCanvasNode, type CanvasEdge, type CanvasNode } from '../../canvas/nodes';
import { videoInputPlan } from '../../canvas/videoPlan';
import type { StepOutcome as SubmitOutcome } from '../../canvas/runs/executor';
import { messageOf } from '../../platform/errors';
import type { PlanStep, RunArtifact, RunStep, SkillRun } from '../documents';
import { extractJsonDocument, retryAssistantCall, type StepOutcome } from '../stepExecution';
import { stepCost } from './planValues';

export const WATCH_MS = 700;

export interface MediaServices {
  guard(): void;
  uuid(): string;
  wait(ms: number): Promise<void>;
  models(): readonly CatalogModel[];
  nodes(): CanvasNode[];
  edges(): CanvasEdge[];
  setNodes(update: (nodes: CanvasNode[]) => CanvasNode[]): void;
  setEdges(update: (edges: CanvasEdge[]) => CanvasEdge[]): void;
  persist(): Promise<void>;
  isRunProjectOpen(): boolean;
  /** A budget mutation: reserves `cost` and merges the patch into the step. */
  reserve(stepId: string, patch: Partial<RunStep>, cost: number): Promise<void>;
  budgetLeft(): number;
  assistant(request: Record<string, unknown>, images: string[]): Promise<{ content?: unknown }>;
  /** Hands the node to the generation machinery, bound to its attempt; see `submittedStep` for what each outcome means here. */
  submitMedia?(nodeId: string, cost: number, attemptId: string): Promise<SubmitOutcome>;
}

export const RECEIPT_PENDING = '任务回执待确认，请等待原任务查询完成后恢复。';
const NO_RECEIPT = '没有可确认的提交回执，已阻止自动重提。';
const NOT_SUBMITTED = '媒体未提交，请检查模型和参数。';

const failed = (error: string, artifacts: RunArtifact[] = [], taskId?: string): StepOutcome => ({ status: 'failed', artifacts, error, ...(taskId ? { taskId } : {}) });
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const fileName = (path: string) => path.split(/[\\/]/).pop() ?? path;

async function chooseReferences(run: SkillRun, step: PlanStep, images: string[], max: number, services: MediaServices): Promise<string[]> {
  const candidates = images.map((p, i) => `${i + 1}. ${fileName(p)}`).join('\n');
  const content = `为本步骤选择最相关的参考图，最多 ${max} 张。content 字符串里只放一个 JSON 整数数组，编号从1开始，不输出路径；回复本身仍包含 reply 和 content 两个字段。步骤：${step.instruction}\n已读取的材料：${run.brief.slice(0, 12000)}\n候选：\n${candidates}`;
  const reply = await retryAssistantCall(
    (requestId) => services.assistant({ requestId, mode: 'text', skill: run.skillSnapshot, messages: [{ role: 'user', content }] }, images.length <= 6 ? images : []),
    { retries: 1, guard: () => services.guard() },
    services,
  );
  const document = extractJsonDocument(str(reply.content));
  let chosen: unknown;
  try {
    chosen = document ? JSON.parse(document) : null;
  } catch {
    chosen = null;
  }
  if (!Array.isArray(chosen)) throw new Error('参考图选择结果无效，已停止提交。');
  if (chosen.length === 0 || chosen.length > max || !chosen.every((n) => Number.isInteger(n) && n >= 1 && n <= images.length)) throw new Error('参考图选择超出范围，已停止提交。');
  return [...new Set((chosen as number[]).map((n) => images[n - 1]!))];
}

export async function executeMediaStep(run: SkillRun, step: PlanStep, prompt: string, images: string[], resumed: boolean, services: MediaServices): Promise<StepOutcome> {
  let nodeId = run.steps.find((s) => s.id === step.id)?.nodeId ?? '';
  if (!resumed) {
    const submitted = await submitStep(run, step, prompt, images, services);
    if (typeof submitted !== 'string') return submitted;
    nodeId = submitted;
  }
  return watchStep(nodeId, step, resumed, services);
}

/** Builds, reserves and submits the hidden node; a failure outcome, or the node's id once submitted. */
async function submitStep(run: SkillRun, step: PlanStep, prompt: string, images: string[], services: MediaServices): Promise<StepOutcome | string> {
  const models = services.models();
  let cost: number;
  try {
    cost = stepCost(step, models);
  } catch (error) {
    return failed(messageOf(error));
  }
  if (cost > services.budgetLeft()) return failed('媒体预算不足，请调整预算后重试此步骤。');
  if (!services.submitMedia) return failed(NOT_SUBMITTED);
  const model = models.find((m) => m.id === step.model)!;
  const max = Math.min(6, model.capabilities?.maxImageReferences ?? 6);
  let references = images;
  if (references.length > max) {
    if (max <= 0) return failed('所选模型不支持参考图，请在执行详情中更换模型。');
    try {
      references = await chooseReferences(run, step, references, max, services);
    } catch (error) {
      return failed(messageOf(error));
    }
  }
  const index = Math.max(0, run.plan?.steps.findIndex((s) => s.id === step.id) ?? 0);
  const at = { x: 240, y: 360 + 320 * index };
  const video = step.type === 'video';
  const node = createCanvasNode(video ? 'video' : 'generate', at);
  node.hidden = true;
  node.data = {
    ...node.data,
    prompt,
    model: model.id,
    aspect: step.aspect ?? model.aspects?.[0] ?? model.capabilities?.aspectRatios?.[0] ?? '',
    resolution: step.resolution ?? (video ? (model.capabilities?.resolutions?.[0] ?? '') : (defaultImageSize(model) ?? '')),
    count: step.count ?? 1,
    durationSeconds: step.durationSeconds ?? model.capabilities?.durationsSeconds?.[0] ?? 5,
    method: 'text',
    catalogMode: model.capabilities?.generationModes?.[0] ?? '',
    locked: true,
    ...(video ? {} : { negative: step.negative ?? '' }),
  };
  const added: CanvasNode[] = [node];
  const edges: CanvasEdge[] = [];
  for (const [i, path] of references.entries()) {
    const image = createCanvasNode('image', { x: at.x - 330, y: at.y + 260 * i });
    image.hidden = true;
    image.data = { ...image.data, localPath: path, locked: true };
    added.push(image);
    const edge = connectNodes([...services.nodes(), ...added], [...services.edges(), ...edges], { source: image.id, target: node.id, sourceHandle: 'out', targetHandle: 'in' }, models);
    if (!edge) return failed('所选模型不支持本次参考图片数量。');
    edges.push(edge);
  }
  if (video) {
    const plan = videoInputPlan(model, [...services.nodes(), ...added], [...services.edges(), ...edges]);
    const blocking = plan.issues.find((issue) => issue.blocking);
    if (blocking) return failed(blocking.message);
    node.data.method = plan.method;
  }
  await services.reserve(step.id, { nodeId: node.id }, cost);
  services.guard();
  services.setNodes((nodes) => [...nodes, ...added]);
  services.setEdges((list) => [...list, ...edges]);
  await services.persist();
  services.guard();
  if (!services.isRunProjectOpen()) throw new Error('项目已切换，请恢复原项目。');
  const outcome = await services.submitMedia(node.id, cost, str(node.data.attemptId));
  const submitted = services.nodes().find((n) => n.id === node.id);
  const taskId = str(submitted?.data.taskId);
  const ownIds = submitted ? (video ? [taskId] : readResults(submitted.data).map((r) => r.taskId)) : [];
  const taskIds = [...new Set([...outcome.taskIds, ...ownIds].filter(Boolean))];
  await services.reserve(step.id, { ...(taskId ? { taskId } : {}), taskIds }, 0);
  return submittedStep(outcome, taskId || taskIds[0]) ?? node.id;
}

/**
 * What a submission means for the step: accepted work is watched (nothing
 * returned); a definite refusal fails the step, which is safe to run again;
 * a submission whose receipt is in doubt ends the step "unknown", so the run
 * stops and a resumed step only watches its node, never sending it again.
 */
export function submittedStep(outcome: SubmitOutcome, taskId?: string): StepOutcome | null {
  if (outcome.status === 'succeeded') return null;
  if (outcome.status === 'failed') return failed(outcome.message || NOT_SUBMITTED, [], taskId);
  const error = outcome.status === 'pending_confirmation' ? RECEIPT_PENDING : outcome.message || NO_RECEIPT;
  return { status: 'unknown', artifacts: [], ...(taskId ? { taskId } : {}), error };
}

async function watchStep(nodeId: string, step: PlanStep, resumed: boolean, services: MediaServices): Promise<StepOutcome> {
  if (!nodeId) return { status: 'unknown', artifacts: [], error: '提交记录缺少节点，请先核对历史任务。' };
  const unlock = () => services.setNodes((nodes) => nodes.map((n) => (n.id === nodeId ? { ...n, data: { ...n.data, locked: undefined } } : n)));
  for (;;) {
    services.guard();
    if (!services.isRunProjectOpen()) throw new Error('已暂停：打开原项目后恢复，已提交任务仍可在历史记录查看。');
    const node = services.nodes().find((n) => n.id === nodeId);
    if (!node || (node.type !== 'generate' && node.type !== 'video')) throw new Error('执行节点已删除，请先恢复节点再查询原任务。');
    const data = node.data;
    const taskId = str(data.taskId) || undefined;
    if (data.status === 'pending_confirmation') return { status: 'unknown', artifacts: [], ...(taskId ? { taskId } : {}), error: RECEIPT_PENDING };
    if (node.type === 'generate') {
      const results = readResults(data);
      if (results.length && !results.some((r) => r.state === 'pending' || r.state === 'running' || r.state === 'unknown')) {
        const artifacts: RunArtifact[] = results
          .filter((r) => r.state === 'succeeded' && r.localPath)
          .map((r, i) => ({ id: r.id, name: `${step.title}-${i + 1}`, kind: 'image', localPath: r.localPath, taskId: r.taskId, sourceStepId: step.id }));
        if (artifacts.length === (step.count ?? 1)) {
          unlock();
          return { status: 'succeeded', artifacts, ...(taskId ? { taskId } : {}) };
        }
        return failed('部分图片未交付，请核对下载或生成失败的结果。', artifacts, taskId);
      }
    } else if (data.status === 'succeeded' && str(data.localPath)) {
      unlock();
      return {
        status: 'succeeded',
        artifacts: [{ id: taskId ?? services.uuid(), name: step.title, kind: 'video', localPath: str(data.localPath), ...(taskId ? { taskId } : {}), sourceStepId: step.id }],
        ...(taskId ? { taskId } : {}),
      };
    }
    if (data.status === 'failed') return failed(str(data.errorText) || '媒体生成失败', [], taskId);
    if (data.status === 'idle' || data.status === undefined) {
      if (resumed) return { status: 'unknown', artifacts: [], error: NO_RECEIPT };
      if (node.type === 'video' || !readResults(data).length) return failed(str(data.errorText) || NOT_SUBMITTED);
    }
    await services.wait(WATCH_MS);
  }
}
