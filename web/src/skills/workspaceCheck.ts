// The check of the whole skill workspace document, run on every load, change
// and reply: each skill, conversation and run against its rules, ids unique,
// runs consistent with their plans.

import { deepCopy, isFiniteNumber, isObject, isUuidShape, type JsonObject } from '../lib/values';
import {
  LIMITS,
  TEXT_FORMATS,
  checkExecutionPlan,
  checkLocalPath,
  checkRevisionRecord,
  checkSkillDraft,
  checkText,
  emptySkillWorkspace,
  fail,
  isIntIn,
  oneOf,
  optionalText,
  type RunStatus,
  type SkillRecord,
  type SkillRevision,
  type SkillStatus,
  type SkillWorkspace,
  type StepStatus,
} from './documents';

const SKILL_STATUSES: readonly SkillStatus[] = ['draft', 'published', 'archived'];
const RUN_STATUSES: readonly RunStatus[] = ['planning', 'ready', 'running', 'waiting', 'succeeded', 'failed', 'unknown', 'stopped'];
const STEP_STATUSES: readonly StepStatus[] = ['waiting', 'running', 'succeeded', 'failed', 'unknown', 'blocked', 'stopped'];
const ARTIFACT_KINDS = ['text', 'image', 'video'] as const;

const nonEmpty = (value: unknown): value is string => typeof value === 'string' && value.length > 0;

function checkSkill(value: unknown, seen: Set<string>): SkillRecord {
  if (!isObject(value) || !nonEmpty(value.id) || seen.has(value.id) || !oneOf(SKILL_STATUSES, value.status)) fail('技能工作区损坏');
  const skill = value as JsonObject;
  if (!Array.isArray(skill.revisions) || !isIntIn(skill.publishedVersion, 0)) fail('技能工作区损坏');
  seen.add(skill.id as string);
  const versions = new Set<number>();
  const revisions: SkillRevision[] = [];
  for (const raw of skill.revisions as unknown[]) {
    if (!isObject(raw) || !isIntIn(raw.version, 1) || versions.has(raw.version)) fail('技能版本损坏');
    const revision = raw as JsonObject;
    versions.add(revision.version as number);
    revisions.push(checkRevisionRecord(revision, '发布时间'));
  }
  const published = skill.publishedVersion as number;
  if (published > 0 && !versions.has(published)) fail('技能发布版本损坏');
  const copy = deepCopy(skill) as unknown as SkillRecord;
  copy.draft = checkSkillDraft(skill.draft);
  copy.revisions = revisions;
  return copy;
}

function checkSession(value: unknown, seen: Set<string>): void {
  if (!isObject(value) || !nonEmpty(value.id) || seen.has(value.id)) fail('助手会话损坏');
  const session = value as JsonObject;
  const scope = session.scope;
  if (!isObject(scope) || !oneOf(['skill', 'project'] as const, scope.kind) || !nonEmpty(scope.id)) fail('助手会话损坏');
  if (!Array.isArray(session.messages) || session.messages.length > LIMITS.messages) fail('助手会话损坏');
  seen.add(session.id as string);
  checkText(session.id, 160, '会话标识');
  checkText((scope as JsonObject).id, 160, '会话范围');
  checkText((scope as JsonObject).label, 200, '会话范围名称');
  checkText(session.title, 200, '会话名称');
  checkText(session.createdAt, 64, '创建时间');
  checkText(session.updatedAt, 64, '更新时间');
  const messageIds = new Set<string>();
  for (const raw of session.messages as unknown[]) {
    if (!isObject(raw) || !nonEmpty(raw.id) || messageIds.has(raw.id) || !oneOf(['user', 'assistant'] as const, raw.role)) fail('助手消息损坏');
    const message = raw as JsonObject;
    messageIds.add(message.id as string);
    checkText(message.id, 160, '消息标识');
    checkText(message.content, 48000, '消息内容');
    checkText(message.createdAt, 64, '消息时间');
  }
}

function checkRunStep(value: unknown, seen: Set<string>, planIds: Set<string>): void {
  if (!isObject(value) || !nonEmpty(value.id) || seen.has(value.id) || !oneOf(STEP_STATUSES, value.status)) fail('运行步骤损坏');
  const step = value as JsonObject;
  if (!Array.isArray(step.artifacts) || step.artifacts.length > 100 || !planIds.has(step.id as string)) fail('运行步骤损坏');
  seen.add(step.id as string);
  checkText(step.id, 80, '运行步骤标识');
  for (const key of ['taskId', 'idempotencyKey', 'nodeId']) optionalText(step, key, 200);
  optionalText(step, 'error', 12000);
  if (step.taskIds !== undefined && !(Array.isArray(step.taskIds) && step.taskIds.length <= 4 && step.taskIds.every(isUuidShape))) fail('运行任务标识损坏');
  const artifactIds = new Set<string>();
  for (const raw of step.artifacts as unknown[]) {
    if (!isObject(raw) || !nonEmpty(raw.id) || artifactIds.has(raw.id) || !oneOf(ARTIFACT_KINDS, raw.kind) || raw.sourceStepId !== step.id) fail('交付物损坏');
    const artifact = raw as JsonObject;
    artifactIds.add(artifact.id as string);
    checkText(artifact.id, 160, '交付物标识');
    checkText(artifact.name, 240, '交付物名称');
    if (artifact.localPath !== undefined) checkLocalPath(artifact.localPath);
    optionalText(artifact, 'text', 1_000_000, '交付文字');
    optionalText(artifact, 'taskId', 200, '任务标识');
    optionalText(artifact, 'mimeType', 160, '文件类型');
    if (artifact.format !== undefined && !oneOf(TEXT_FORMATS, artifact.format)) fail('交付格式损坏');
  }
}

function checkRun(value: unknown, seen: Set<string>): void {
  if (!isObject(value) || !nonEmpty(value.id) || seen.has(value.id) || !oneOf(RUN_STATUSES, value.status)) fail('技能运行记录损坏');
  const run = value as JsonObject;
  if (!isIntIn(run.revision, 0) || !Array.isArray(run.steps) || run.steps.length > LIMITS.planSteps || !isObject(run.skillSnapshot)) fail('技能运行记录损坏');
  seen.add(run.id as string);
  checkText(run.id, 160, '运行标识');
  checkText(run.skillId, 160, '技能标识');
  optionalText(run, 'projectId', 160);
  optionalText(run, 'nodeId', 160);
  checkText(run.title, 200, '运行名称');
  checkText(run.brief, 24000, '运行输入');
  optionalText(run, 'startedAt', 160);
  optionalText(run, 'finishedAt', 160);
  checkText(run.createdAt, 64, '创建时间');
  checkText(run.updatedAt, 64, '更新时间');
  const snapshot = run.skillSnapshot as JsonObject;
  if (!isIntIn(run.skillVersion, 1) || run.skillVersion !== snapshot.version) fail('技能运行快照损坏');
  checkRevisionRecord(snapshot, '快照发布时间');
  if (!Array.isArray(run.inputPaths) || run.inputPaths.length > 100) fail('运行输入路径损坏');
  for (const path of run.inputPaths as unknown[]) checkLocalPath(path);
  for (const key of ['budgetCredits', 'spentCredits']) if (run[key] !== undefined && !(isFiniteNumber(run[key]) && (run[key] as number) >= 0)) fail('运行费用损坏');
  const notes = run.materialNotes;
  if (notes !== undefined && !(Array.isArray(notes) && notes.length <= 1000 && notes.every((n) => typeof n === 'string' && n.length <= 12000))) fail('材料读取说明损坏');
  optionalText(run, 'inputFingerprint', 2_000_000, '材料快照');
  optionalText(run, 'error', 12000, '运行失败原因');
  const progress = run.errorProgress;
  if (progress !== undefined) {
    const ok =
      isObject(progress) && oneOf(['materials', 'planning'] as const, progress.phase) && isIntIn(progress.total, 1, 100) && isIntIn(progress.done, 0, progress.total as number);
    if (!ok) fail('运行失败位置损坏');
  }
  const batches = run.materialBatches;
  if (batches !== undefined) {
    if (!Array.isArray(batches) || batches.length > 17) fail('材料读取缓存损坏');
    for (const batch of batches as unknown[]) {
      if (!isObject(batch) || !Array.isArray(batch.paths) || batch.paths.length < 1 || batch.paths.length > 6) fail('材料读取缓存损坏');
      for (const path of (batch as JsonObject).paths as unknown[]) checkLocalPath(path);
      checkText((batch as JsonObject).summary, 4000, '材料读取结果');
    }
  }
  optionalText(run, 'userBrief', 24000, '本次需求');
  const targets = run.deliveryTargets;
  if (targets !== undefined) {
    if (!Array.isArray(targets) || targets.length > 64) fail('交付位置损坏');
    for (const target of targets as unknown[]) {
      if (!isObject(target)) fail('交付位置损坏');
      checkText((target as JsonObject).id, 160, '交付节点');
      checkLocalPath((target as JsonObject).path);
      if (!isIntIn((target as JsonObject).version, 1)) fail('交付版本损坏');
    }
  }
  const plan = run.plan === undefined || run.plan === null ? null : checkExecutionPlan(run.plan);
  const planIds = new Set(plan?.steps.map((s) => s.id) ?? []);
  const stepIds = new Set<string>();
  for (const step of run.steps as unknown[]) checkRunStep(step, stepIds, planIds);
  if (plan && plan.steps.length !== (run.steps as unknown[]).length) fail('运行步骤与计划不一致');
}

/** The document rebuilt and checked, or the first rule it breaks (a `SkillDocumentError`). */
export function checkSkillWorkspace(value: unknown): SkillWorkspace {
  if (value === null || value === undefined) return emptySkillWorkspace();
  if (!isObject(value)) fail('技能工作区损坏');
  const doc = value as JsonObject;
  if (doc.schemaVersion !== 1) fail('技能工作区版本不受支持，请使用对应版本应用');
  if (!isIntIn(doc.revision, 0) || !Array.isArray(doc.skills) || !Array.isArray(doc.sessions) || !Array.isArray(doc.runs)) fail('技能工作区损坏，已阻止覆盖');
  const skills = doc.skills as unknown[];
  const sessions = doc.sessions as unknown[];
  const runs = doc.runs as unknown[];
  if (skills.length > LIMITS.skills || sessions.length > LIMITS.sessions || runs.length > LIMITS.runs) fail('技能工作区数量超出限制');
  const skillIds = new Set<string>();
  const rebuilt = skills.map((skill) => checkSkill(skill, skillIds));
  const sessionIds = new Set<string>();
  for (const session of sessions) checkSession(session, sessionIds);
  const runIds = new Set<string>();
  for (const run of runs) checkRun(run, runIds);
  const copy: JsonObject = {};
  for (const key of Object.keys(doc)) if (key !== 'skills' && doc[key] !== undefined) copy[key] = deepCopy(doc[key]);
  copy.skills = rebuilt;
  return copy as unknown as SkillWorkspace;
}
