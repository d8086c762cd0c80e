// The skill workspace: skills with their published versions, the assistant
// conversations and the skill runs, in one document the interface builds,
// checks whole on every load, change and reply, and saves whole.

import { canonicalJson, deepCopy, isInteger, isObject, type JsonObject } from '../lib/values';

export { canonicalJson };

export const DRAFT_KEYS = ['name', 'description', 'instructions', 'inputHint', 'outputHint', 'referenceNotes', 'standardIds'] as const;

export interface SkillDraft {
  name: string;
  description: string;
  instructions: string;
  inputHint: string;
  outputHint: string;
  referenceNotes: string;
  standardIds: string[];
}

export type DraftTextKey = Exclude<(typeof DRAFT_KEYS)[number], 'standardIds'>;

export const DRAFT_LABELS: Record<(typeof DRAFT_KEYS)[number], string> = {
  name: '名称',
  description: '用途',
  instructions: '指令',
  inputHint: '输入要求',
  outputHint: '输出要求',
  referenceNotes: '参考资料',
  standardIds: '规范引用',
};

const DRAFT_LIMITS: Record<DraftTextKey, number> = {
  name: 100,
  description: 2000,
  instructions: 24000,
  inputHint: 4000,
  outputHint: 4000,
  referenceNotes: 24000,
};

export interface SkillRevision extends SkillDraft {
  version: number;
  publishedAt: string;
}

export type SkillStatus = 'draft' | 'published' | 'archived';

export interface SkillRecord {
  id: string;
  draft: SkillDraft;
  publishedVersion: number;
  revisions: SkillRevision[];
  status: SkillStatus;
  createdAt: string;
  updatedAt: string;
}

export interface SessionScope {
  kind: 'skill' | 'project';
  id: string;
  label: string;
}

export interface AssistantMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  createdAt: string;
}

export interface AssistantSession {
  id: string;
  scope: SessionScope;
  title: string;
  messages: AssistantMessage[];
  createdAt: string;
  updatedAt: string;
}

export type PlanTool = 'text' | 'image' | 'video' | 'split';
export type TextFormat = 'md' | 'txt' | 'json' | 'docx';

export interface PlanStep {
  id: string;
  title: string;
  type: PlanTool;
  instruction: string;
  dependsOn: string[];
  referenceStepIds?: string[];
  model?: string;
  aspect?: string;
  resolution?: string;
  negative?: string;
  format?: TextFormat;
  count?: number;
  durationSeconds?: number;
  rows?: number;
  columns?: number;
}

export interface ExecutionPlan {
  title: string;
  summary: string;
  steps: PlanStep[];
}

export type RunStatus = 'planning' | 'ready' | 'running' | 'waiting' | 'succeeded' | 'failed' | 'unknown' | 'stopped';
export type StepStatus = 'waiting' | 'running' | 'succeeded' | 'failed' | 'unknown' | 'blocked' | 'stopped';

export interface RunArtifact {
  id: string;
  name: string;
  kind: 'text' | 'image' | 'video';
  sourceStepId: string;
  localPath?: string;
  text?: string;
  taskId?: string;
  mimeType?: string;
  format?: TextFormat;
}

export interface RunStep {
  id: string;
  status: StepStatus;
  artifacts: RunArtifact[];
  taskId?: string;
  idempotencyKey?: string;
  nodeId?: string;
  error?: string;
  taskIds?: string[];
}

export interface MaterialBatch {
  paths: string[];
  summary: string;
}

export interface DeliveryTarget {
  id: string;
  path: string;
  version: number;
}

export interface ErrorProgress {
  phase: 'materials' | 'planning';
  done: number;
  total: number;
}

export interface SkillRun {
  id: string;
  skillId: string;
  skillVersion: number;
  skillSnapshot: SkillRevision;
  projectId?: string;
  nodeId?: string;
  title: string;
  brief: string;
  userBrief?: string;
  inputPaths: string[];
  inputFingerprint?: string;
  materialNotes?: string[];
  materialBatches?: MaterialBatch[];
  status: RunStatus;
  plan: ExecutionPlan | null;
  steps: RunStep[];
  revision: number;
  budgetCredits?: number;
  spentCredits?: number;
  deliveryTargets?: DeliveryTarget[];
  startedAt?: string;
  finishedAt?: string;
  error?: string;
  errorProgress?: ErrorProgress;
  createdAt: string;
  updatedAt: string;
}

export interface SkillWorkspace {
  schemaVersion: 1;
  revision: number;
  skills: SkillRecord[];
  sessions: AssistantSession[];
  runs: SkillRun[];
}

export const LIMITS = { skills: 1000, sessions: 1000, runs: 5000, messages: 500, planSteps: 24 } as const;

/** A refusal of the checks and operations: its message is shown as it is. */
export class SkillDocumentError extends Error {}

/** Throws the refusal; shared with the whole-document check. */
export const fail = (message: string): never => {
  throw new SkillDocumentError(message);
};

export function emptySkillWorkspace(): SkillWorkspace {
  return { schemaVersion: 1, revision: 0, skills: [], sessions: [], runs: [] };
}

// ---------------------------------------------------------------- field rules

export function checkText(value: unknown, max: number, label: string): string {
  if (typeof value !== 'string' || value.length > max) fail(`${label}损坏或超过长度限制`);
  return value as string;
}

export function optionalText(record: JsonObject, key: string, max: number, label = key): void {
  if (record[key] !== undefined) checkText(record[key], max, label);
}

export function checkIdList(value: unknown, max: number, label: string): string[] {
  if (!Array.isArray(value) || value.length > max) fail(`${label}损坏`);
  const seen = new Set<string>();
  for (const entry of value as unknown[]) {
    if (typeof entry !== 'string' || entry.length === 0 || entry.length > 160) fail(`${label}损坏`);
    seen.add(entry as string);
  }
  return [...seen];
}

const CONTROL = /[\u0000-\u001f]/;

export function isLocalPath(value: unknown): value is string {
  if (typeof value !== 'string' || value.length > 4096 || CONTROL.test(value)) return false;
  const rooted = /^[A-Za-z]:[\\/]/.test(value) || value.startsWith('/') || /^\\\\[^\\/]+\\[^\\/]+/.test(value);
  return rooted && !value.split(/[\\/]/).includes('..');
}

export function checkLocalPath(value: unknown): string {
  checkText(value, 4096, '本地路径');
  if (!isLocalPath(value)) fail('本地路径损坏');
  return value as string;
}

export const oneOf = <T extends string>(values: readonly T[], value: unknown): value is T => typeof value === 'string' && (values as readonly string[]).includes(value);
export const isIntIn = (value: unknown, min: number, max = Number.MAX_SAFE_INTEGER): value is number => isInteger(value) && value >= min && value <= max;

// ---------------------------------------------------------------- drafts and skills

export function checkSkillDraft(value: unknown): SkillDraft {
  if (!isObject(value)) fail('技能内容损坏');
  const source = value as JsonObject;
  const draft = {} as SkillDraft;
  for (const key of Object.keys(DRAFT_LIMITS) as DraftTextKey[]) draft[key] = checkText(source[key], DRAFT_LIMITS[key], DRAFT_LABELS[key]);
  draft.standardIds = checkIdList(source.standardIds, 100, DRAFT_LABELS.standardIds);
  return draft;
}

export function checkRevisionRecord(value: JsonObject, publishedLabel: string): SkillRevision {
  const draft = checkSkillDraft(value);
  const publishedAt = checkText(value.publishedAt, 64, publishedLabel);
  return { ...draft, version: value.version as number, publishedAt };
}

export function createSkill(id: string, now: string): SkillRecord {
  return {
    id,
    draft: { name: '未命名技能', description: '', instructions: '', inputHint: '', outputHint: '', referenceNotes: '', standardIds: [] },
    publishedVersion: 0,
    revisions: [],
    status: 'draft',
    createdAt: now,
    updatedAt: now,
  };
}

export function editSkillDraft(skill: SkillRecord, change: Partial<SkillDraft>, now: string): SkillRecord {
  if (skill.status === 'archived') fail('请先恢复已归档技能');
  return { ...deepCopy(skill), draft: checkSkillDraft({ ...skill.draft, ...deepCopy(change) }), updatedAt: now };
}

export function publishSkill(skill: SkillRecord, now: string): SkillRecord {
  const draft = checkSkillDraft(skill.draft);
  if (!draft.name.trim()) fail('请填写技能名称');
  if (!draft.instructions.trim()) fail('请填写技能指令');
  if (skill.status === 'archived') fail('请先恢复已归档技能');
  const version = skill.publishedVersion + 1;
  const copy = deepCopy(skill);
  return {
    ...copy,
    draft,
    publishedVersion: version,
    revisions: [...copy.revisions, { ...deepCopy(draft), version, publishedAt: now }],
    status: 'published',
    updatedAt: now,
  };
}

export function restoreSkillVersion(skill: SkillRecord, version: number, now: string): SkillRecord {
  const revision = skill.revisions.find((r) => r.version === version);
  if (!revision) return fail('找不到该技能版本');
  const draft: Partial<SkillDraft> = {};
  for (const key of DRAFT_KEYS) (draft as JsonObject)[key] = revision[key];
  return editSkillDraft(skill, draft, now);
}

export function duplicateSkill(skill: SkillRecord, id: string, now: string): SkillRecord {
  const copy = createSkill(id, now);
  copy.draft = { ...deepCopy(skill.draft), name: `${skill.draft.name.slice(0, 94)} 副本` };
  return copy;
}

export function toggleArchive(skill: SkillRecord, now: string): SkillRecord {
  const status: SkillStatus = skill.status === 'archived' ? (skill.publishedVersion > 0 ? 'published' : 'draft') : 'archived';
  return { ...deepCopy(skill), status, updatedAt: now };
}

/** The revision a run uses: the published one. */
export function publishedRevision(skill: SkillRecord): SkillRevision | null {
  return skill.publishedVersion > 0 ? (skill.revisions.find((r) => r.version === skill.publishedVersion) ?? null) : null;
}

// ---------------------------------------------------------------- conversations

export function createSession(scope: SessionScope, id: string, now: string): AssistantSession {
  return { id, scope: { ...scope }, title: scope.kind === 'skill' ? '技能搭建' : '项目对话', messages: [], createdAt: now, updatedAt: now };
}

export function appendSessionMessage(session: AssistantSession, role: AssistantMessage['role'], content: string, id: string, now: string): AssistantSession {
  checkText(content, 48000, '对话内容');
  if (session.messages.length >= LIMITS.messages) fail('此会话已满，请新建对话；已有记录保留');
  const copy = deepCopy(session);
  if (role === 'user' && copy.messages.length === 0) copy.title = content.trim().slice(0, 30);
  copy.messages.push({ id, role, content, createdAt: now });
  copy.updatedAt = now;
  return copy;
}

// ---------------------------------------------------------------- execution plans

const TOOLS: readonly PlanTool[] = ['text', 'image', 'video', 'split'];
export const TEXT_FORMATS: readonly TextFormat[] = ['md', 'txt', 'json', 'docx'];
const RANGES: readonly [key: 'count' | 'durationSeconds' | 'rows' | 'columns', min: number, max: number][] = [
  ['count', 1, 4],
  ['durationSeconds', 1, 60],
  ['rows', 1, 10],
  ['columns', 1, 10],
];

export function checkExecutionPlan(value: unknown): ExecutionPlan {
  if (!isObject(value)) fail('执行计划损坏');
  const plan = value as JsonObject;
  const rawSteps = plan.steps;
  if (!Array.isArray(rawSteps) || rawSteps.length === 0 || rawSteps.length > LIMITS.planSteps) fail('执行步骤数量必须为 1–24');
  const steps: PlanStep[] = [];
  const ids = new Set<string>();
  for (const raw of rawSteps as unknown[]) {
    if (!isObject(raw) || !oneOf(TOOLS, raw.type)) fail('执行计划包含不支持的工具');
    const source = raw as JsonObject;
    const id = checkText(source.id, 80, '步骤标识');
    if (!id || ids.has(id)) fail('步骤标识为空或重复');
    ids.add(id);
    const step: PlanStep = {
      id,
      title: checkText(source.title, 200, '步骤名称'),
      type: source.type as PlanTool,
      instruction: checkText(source.instruction, 16000, '步骤指令'),
      dependsOn: checkIdList(source.dependsOn, 24, '步骤依赖'),
    };
    const refs = source.referenceStepIds;
    if (refs !== undefined && !(Array.isArray(refs) && refs.length === 0)) {
      const list = checkIdList(refs, 6, '参考依赖');
      if (list.length) step.referenceStepIds = list;
    }
    for (const key of ['model', 'aspect', 'resolution'] as const) if (source[key] !== undefined) step[key] = checkText(source[key], 200, key);
    if (source.negative !== undefined) step.negative = checkText(source.negative, 4000, 'negative');
    if (source.format !== undefined) {
      if (!oneOf(TEXT_FORMATS, source.format)) fail('不支持的文字文件格式');
      step.format = source.format as TextFormat;
    }
    for (const [key, min, max] of RANGES) {
      if (source[key] === undefined) continue;
      if (!isIntIn(source[key], min, max)) fail(`${key} 数量超出范围`);
      step[key] = source[key] as number;
    }
    if (step.type === 'split' && (step.rows ?? 3) * (step.columns ?? 3) > 64) fail('每次切图不能超过 64 张');
    steps.push(step);
  }
  const byId = new Map(steps.map((s) => [s.id, s]));
  for (const step of steps) {
    for (const dep of [...step.dependsOn, ...(step.referenceStepIds ?? [])]) if (dep === step.id || !byId.has(dep)) fail('执行计划依赖无效');
  }
  for (const step of steps) {
    for (const ref of step.referenceStepIds ?? []) {
      const type = byId.get(ref)!.type;
      if (!step.dependsOn.includes(ref) || (type !== 'image' && type !== 'split')) fail('参考图必须来自已声明依赖的图片或切图步骤');
    }
  }
  // Depth-first walk: 1 while on the path, 2 once finished.
  const state = new Map<string, 1 | 2>();
  const visit = (id: string): void => {
    const mark = state.get(id);
    if (mark === 2) return;
    if (mark === 1) fail('执行计划存在循环依赖');
    state.set(id, 1);
    const step = byId.get(id)!;
    for (const dep of [...step.dependsOn, ...(step.referenceStepIds ?? [])]) visit(dep);
    state.set(id, 2);
  };
  for (const step of steps) visit(step.id);
  const title = checkText(plan.title, 200, '计划名称');
  const summary = plan.summary === undefined ? '' : checkText(plan.summary, 4000, '计划说明');
  return { title, summary, steps };
}
