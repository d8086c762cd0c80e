// What a skill node runs on: its brief, the connected inputs, the standards,
// the fingerprint that tells when any of them changed, and the new run.

import type { CatalogModel } from '../../components/catalog';
import { canonicalJson, sameJsonText } from '../../lib/values';
import { LIMITS, type DeliveryTarget, type SkillRevision, type SkillRun, type SkillWorkspace } from '../documents';
import type { StandardLike } from '../library';
import { checkFolderAsInput, folderMaterials, type FolderNodeData, type SkillMaterial } from '../materials';
import { deliveryTargetsOf, expectedDeliverables, stepCost, usesActualUsage } from './planValues';

interface GraphNode {
  id: string;
  type?: string;
  data: Record<string, unknown>;
}
interface GraphEdge {
  source: string;
  target: string;
  data?: { kind?: string };
}

const skillInputEdges = (edges: readonly GraphEdge[], nodeId: string) => edges.filter((e) => e.target === nodeId && e.data?.kind === 'skill_input');

export interface SkillInputs {
  brief: string;
  imagePaths: string[];
  materials: SkillMaterial[];
}

export function collectSkillInputs(nodes: readonly GraphNode[], edges: readonly GraphEdge[], nodeId: string, standards: readonly StandardLike[]): SkillInputs {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const node = byId.get(nodeId);
  const parts = [String(node?.data.brief ?? '')];
  const images: string[] = [];
  const materials: SkillMaterial[] = [];
  for (const edge of skillInputEdges(edges, nodeId)) {
    const source = byId.get(edge.source);
    if (!source) throw new Error('连接的输入节点已删除。');
    const data = source.data;
    if (data.kind === 'folder' || data.kind === 'materials') {
      if (data.kind === 'folder') {
        const refusal = checkFolderAsInput(data as unknown as FolderNodeData);
        if (refusal) throw new Error(refusal);
      }
      const own = folderMaterials(data);
      if (own.length === 0) throw new Error('连接的文件夹还是空的，请先添加材料或完成上游输出。');
      materials.push(...own);
    } else if (data.kind === 'text') {
      parts.push(String(data.text ?? ''));
    } else if (data.kind === 'standard') {
      const standard = standards.find((s) => s.id === data.standardId);
      if (!standard) throw new Error('连接的规范不存在。');
      parts.push(`规范：${standard.name}\n${standard.rules.join('\n')}`);
    } else if (data.kind === 'image' || data.kind === 'generate') {
      const path = typeof data.localPath === 'string' ? data.localPath : '';
      if (!path) throw new Error('连接的图片尚未下载，请先完成图片输入。');
      images.push(path);
    }
  }
  const imagePaths = [...new Set(images)];
  if (imagePaths.length > 6) throw new Error('技能规划最多读取 6 张输入图片。');
  return { brief: parts.filter((p) => p.trim()).join('\n\n'), imagePaths, materials };
}

export function inputFingerprint(nodes: readonly GraphNode[], edges: readonly GraphEdge[], nodeId: string, standards: readonly StandardLike[]): string {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const data = byId.get(nodeId)?.data ?? {};
  const sources = skillInputEdges(edges, nodeId).map((e) => [e.source, byId.get(e.source)?.data ?? null]);
  const snapshot = data.snapshot as SkillRevision | null | undefined;
  const standardIds = [
    ...(snapshot?.standardIds ?? []),
    ...sources.flatMap(([, d]) => (d && (d as Record<string, unknown>).kind === 'standard' ? [String((d as Record<string, unknown>).standardId)] : [])),
  ];
  const linked = standardIds.map((id) => standards.find((s) => s.id === id) ?? null);
  return canonicalJson([data.skillId, data.skillVersion, snapshot ?? null, sources, linked]);
}

export function nodeIdentity(data: Record<string, unknown>): string {
  const s = data.snapshot as SkillRevision | null | undefined;
  const snapshot = s ? [s.version, s.publishedAt, s.name, s.description, s.instructions, s.inputHint, s.outputHint, s.referenceNotes, s.standardIds] : undefined;
  return JSON.stringify(snapshot ? [data.skillId, data.skillVersion, snapshot] : [data.skillId, data.skillVersion]);
}

/** Refuses a new run once the document holds the most it can; nothing paid has started yet. */
export function checkRunRoom(workspace: SkillWorkspace, runId: string): void {
  if (workspace.runs.length >= LIMITS.runs && !workspace.runs.some((r) => r.id === runId)) {
    throw new Error(`技能运行记录已达 ${LIMITS.runs} 条，已有记录保留；本次未开始新的付费读取或生成。`);
  }
}

export interface NewRunInput {
  id: string;
  now: string;
  projectId: string;
  nodeId: string;
  node: Record<string, unknown>;
  brief: string;
  fingerprint: string;
}

export function newRun({ id, now, projectId, nodeId, node, brief, fingerprint }: NewRunInput): SkillRun {
  const snapshot = structuredClone(node.snapshot as SkillRevision);
  const run: SkillRun = {
    id,
    skillId: String(node.skillId),
    skillVersion: Number(node.skillVersion),
    skillSnapshot: snapshot,
    projectId,
    nodeId,
    title: snapshot.name,
    brief,
    userBrief: String(node.brief ?? ''),
    inputPaths: [],
    inputFingerprint: fingerprint,
    status: 'planning',
    plan: null,
    steps: [],
    revision: 1,
    spentCredits: 0,
    createdAt: now,
    updatedAt: now,
  };
  if (typeof node.budgetCredits === 'number' && Number.isFinite(node.budgetCredits) && node.budgetCredits >= 0) run.budgetCredits = node.budgetCredits;
  return run;
}

export { sameJsonText };

/** The cached visual readings a new run may reuse: from the newest earlier run on the same inputs. */
export function cachedBatches(runs: readonly SkillRun[], run: SkillRun): SkillRun['materialBatches'] {
  const same = runs
    .filter(
      (r) =>
        r.id !== run.id &&
        r.nodeId === run.nodeId &&
        r.projectId === run.projectId &&
        r.skillId === run.skillId &&
        r.skillVersion === run.skillVersion &&
        (r.userBrief ?? '') === (run.userBrief ?? '') &&
        r.materialBatches?.length &&
        sameJsonText(r.inputFingerprint, run.inputFingerprint),
    )
    .sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0));
  return same[0]?.materialBatches;
}

export interface Confirmation {
  runId: string;
  revision: number;
  actualUsage: boolean;
  credits: number;
  targets: DeliveryTarget[];
  deliverables: { label: string; count: number }[];
  notes: string[];
}

export interface ConfirmationContext {
  projectId: string;
  nodes: readonly GraphNode[];
  edges: readonly GraphEdge[];
  standards: readonly StandardLike[];
  models: readonly CatalogModel[];
}

export function buildConfirmation(run: SkillRun, context: ConfirmationContext): Confirmation {
  if (!run.plan || context.projectId !== run.projectId) throw new Error('请回到原画布后开始。');
  const node = context.nodes.find((n) => n.id === run.nodeId);
  if (!node || node.data.kind !== 'skill' || node.data.runId !== run.id) throw new Error('技能节点已改变，请重新开始。');
  if (inputFingerprint(context.nodes, context.edges, node.id, context.standards) !== run.inputFingerprint) throw new Error('材料或本次需求已改变，请重新准备运行。');
  const targets = deliveryTargetsOf(context.nodes, context.edges, node.id);
  if (targets.length === 0 || targets.some((t) => !t.path)) throw new Error('请连接交付文件夹，并选择保存位置。');
  const waiting = run.plan.steps.filter((s) => run.steps.find((r) => r.id === s.id)?.status === 'waiting');
  const credits = waiting.reduce((sum, step) => sum + stepCost(step, context.models), 0);
  return {
    runId: run.id,
    revision: run.revision,
    actualUsage: usesActualUsage(waiting, context.models),
    credits,
    targets,
    deliverables: expectedDeliverables(run.plan),
    notes: run.materialNotes ?? [],
  };
}
