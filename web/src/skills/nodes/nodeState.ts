// What the skill and folder nodes show, worked out from their data, their run
// and the runner's progress, without any view.

import { createCanvasNode, type CanvasEdge, type CanvasNode, type IdSource, browserIds } from '../../canvas/nodes';
import { deepCopy } from '../../lib/values';
import { publishedRevision, type SkillRecord, type SkillRevision, type SkillRun } from '../documents';
import { folderMaterials, isOutputFolder, type FolderNodeData } from '../materials';
import { stripRetryable } from '../stepExecution';

export interface RunnerProgress {
  phase: 'materials' | 'planning' | 'delivering';
  detail: string;
  done: number;
  total: number;
  retry: number;
  startedAt: number;
}

export interface ProgressView {
  label: string;
  count: string;
  /** 0..1, or null for an indeterminate bar. */
  ratio: number | null;
  detail: string;
  startedAt: number | null;
  failed: boolean;
}

const PHASE_LABELS = { materials: '正在读取素材', planning: '正在制定计划', delivering: '正在保存交付' } as const;

export function runProgressView(progress: RunnerProgress | null | undefined, run: SkillRun | null | undefined, running: boolean): ProgressView | null {
  if (progress) {
    const counted = progress.total > 0;
    const done = Math.min(progress.done, progress.total);
    return {
      label: PHASE_LABELS[progress.phase],
      count: counted ? (progress.phase === 'materials' ? `第 ${done}/${progress.total} 批` : `${done}/${progress.total} 个位置`) : '',
      ratio: counted ? done / progress.total : null,
      detail: [progress.detail, progress.retry > 0 ? `重试第 ${progress.retry} 次` : ''].filter(Boolean).join(' · '),
      startedAt: progress.startedAt,
      failed: false,
    };
  }
  const steps = run?.plan?.steps.length ?? 0;
  const succeeded = run?.steps.filter((s) => s.status === 'succeeded').length ?? 0;
  if (run && running && steps > 0) {
    const titles = run.steps.filter((s) => s.status === 'running').map((s) => run.plan!.steps.find((p) => p.id === s.id)?.title ?? s.id);
    const startedAt = run.startedAt ? Date.parse(run.startedAt) : NaN;
    return {
      label: '正在生成',
      count: `${succeeded}/${steps} 步`,
      ratio: succeeded / steps,
      detail: titles.length ? `正在：${titles.join('、')}` : '等待下一步',
      startedAt: Number.isFinite(startedAt) ? startedAt : null,
      failed: false,
    };
  }
  if (run?.status === 'failed') {
    const p = run.errorProgress;
    if (p) {
      const materials = p.phase === 'materials';
      return {
        label: materials ? '读取素材未完成' : '制定计划未完成',
        count: materials ? `第 ${Math.min(p.done + 1, p.total)}/${p.total} 批` : '',
        ratio: materials ? p.done / p.total : 1,
        detail: '',
        startedAt: null,
        failed: true,
      };
    }
    if (steps > 0) return { label: '生成未完成', count: `${succeeded}/${steps} 步`, ratio: succeeded / steps, detail: '', startedAt: null, failed: true };
  }
  return null;
}

export function elapsedText(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return seconds >= 60 ? `${Math.floor(seconds / 60)}分${String(seconds % 60).padStart(2, '0')}秒` : `${seconds}秒`;
}

export const RUN_STATUS_LABELS: Record<string, string> = {
  planning: '正在准备',
  ready: '准备就绪',
  running: '执行中',
  waiting: '等待处理',
  succeeded: '已完成',
  failed: '需要处理',
  unknown: '结果待确认',
  stopped: '已暂停',
  blocked: '等待上游',
};

export const isUncertain = (run: SkillRun | null | undefined): boolean =>
  Boolean(run && (run.status === 'unknown' || run.steps.some((s) => s.status === 'unknown' || s.status === 'running')));

export type SkillNodeAction = 'stop' | 'results' | 'retry' | 'start' | 'begin';

/** The one button of a skill node's footer. */
export function skillNodeButton(run: SkillRun | null | undefined, state: { running: boolean; busy: boolean; waiting: boolean }): { action: SkillNodeAction; label: string } {
  const uncertain = isUncertain(run);
  if (state.running) return { action: 'stop', label: '停止后续' };
  if (run?.status === 'succeeded') return { action: 'results', label: '查看结果' };
  if (run?.plan && run.status === 'failed' && !uncertain) return { action: 'retry', label: state.busy || state.waiting ? '正在准备…' : '重试未完成' };
  if (run?.plan && run.status !== 'ready') return { action: 'start', label: state.busy ? '处理中…' : uncertain ? '查询结果' : '恢复运行' };
  if (state.busy || state.waiting) return { action: 'begin', label: '正在准备…' };
  return { action: 'begin', label: run?.status === 'failed' ? '重试' : '开始' };
}

/** The state line of a skill node with a snapshot. */
export function skillStateLine(run: SkillRun | null | undefined, progress: ProgressView | null, running: boolean): { text: string; count: string } {
  if (progress && !progress.failed && progress.label) return { text: progress.label, count: progress.count };
  if (!run) return { text: '待开始', count: '' };
  const text = run.status === 'running' && !running ? '待恢复' : (RUN_STATUS_LABELS[run.status] ?? run.status);
  const terminal = new Set((run.plan?.steps ?? []).map((s) => s.id));
  for (const step of run.plan?.steps ?? []) for (const dep of step.dependsOn) terminal.delete(dep);
  const results = run.steps.filter((s) => terminal.has(s.id)).reduce((n, s) => n + s.artifacts.length, 0);
  return { text, count: progress?.count ?? (run.status === 'succeeded' ? `${results} 项结果` : '') };
}

export function skillNodeError(localError: string, run: SkillRun | null | undefined): string {
  const stepError = run?.steps.find((s) => s.error)?.error ?? '';
  const runError = run?.status === 'failed' ? (run.error ?? '') : '';
  return stripRetryable(localError || stepError || runError);
}

/** The published version a node can move to, or null. */
export function upgradeOffer(skill: SkillRecord | undefined, nodeVersion: number, blocked: boolean): SkillRevision | null {
  if (!skill || skill.status === 'archived' || blocked || skill.publishedVersion <= nodeVersion) return null;
  return publishedRevision(skill);
}

export interface FolderView {
  state: string;
  count: string;
  role: string;
  description: string;
  footer: 'chooseTarget' | 'prepareInput' | 'open' | 'retryDeliver' | 'autoSave' | 'addFiles';
}

export function folderView(nodeId: string, data: FolderNodeData, edges: readonly CanvasEdge[], busy: boolean): FolderView {
  const materials = folderMaterials(data);
  const output = isOutputFolder(nodeId, data, edges as never);
  const input = edges.some((e) => e.source === nodeId && e.data?.kind === 'skill_input');
  const saved = data.status === 'saved' && Boolean(data.directory);
  const path = data.directory || data.targetDir;
  const working = busy || data.status === 'saving' || data.status === 'reading';
  const state = working
    ? data.status === 'saving'
      ? '正在保存'
      : '正在准备'
    : data.inputErrorText
      ? '输出需准备'
      : data.status === 'failed'
        ? '需要处理'
        : saved
          ? '输出已就绪'
          : output
            ? data.targetDir
              ? '等待输出'
              : '设置输出位置'
            : materials.length
              ? `${materials.length} 个文件`
              : '添加输入文件';
  const last = path.split(/[\\/]/).filter(Boolean).pop() ?? '';
  // Named as the folder's save version: beside the skill's own "v{n}" a bare one reads as the skill's.
  const description = output ? (path ? `${last} · 保存版本 v${data.version}` : '接收上游结果，右侧可连接下一技能。') : '添加文档、表格、图片或视频，从右侧连接技能。';
  const footer: FolderView['footer'] =
    output && !data.targetDir
      ? 'chooseTarget'
      : data.inputErrorText
        ? 'prepareInput'
        : saved
          ? 'open'
          : output && data.status === 'failed'
            ? 'retryDeliver'
            : output
              ? 'autoSave'
              : 'addFiles';
  return {
    state,
    count: materials.length ? `${materials.length} 项材料` : '',
    role: output && input ? '输出 → 输入' : output ? '输出' : '输入',
    description,
    footer,
  };
}

/** A skill node on the skill's published version, a folder 420 to its right, and the edge between them. */
export function createSkillNodePair(skill: SkillRecord, position: { x: number; y: number }, ids: IdSource = browserIds): { nodes: CanvasNode[]; edge: CanvasEdge } {
  const revision = skill.status === 'archived' ? null : publishedRevision(skill);
  if (!revision) throw new Error('请先发布技能版本。');
  const skillNode = createCanvasNode('skill', position, {}, ids);
  skillNode.data = { ...skillNode.data, kind: 'skill', skillId: skill.id, skillVersion: revision.version, snapshot: deepCopy(revision), brief: '', runId: '' };
  const folder = createCanvasNode('folder', { x: position.x + 420, y: position.y }, {}, ids);
  const edge: CanvasEdge = { id: `edge-${skillNode.id}-${folder.id}`, source: skillNode.id, target: folder.id, sourceHandle: 'out', targetHandle: 'in', data: { kind: 'artifact' } };
  return { nodes: [skillNode, folder], edge };
}
