// The proposal list of one assistant reply, checked before any of it is
// offered: each proposal's kind, its fields and their limits.
//
//   const proposals = parseAssistantProposals(reply.proposals);   // throws one message

import { isObject, type JsonObject } from '../lib/values';
import { parseCanvasEdit, type CanvasEdit } from './canvasOps';

export const ASSISTANT_PAGE_IDS = ['create', 'projects', 'history', 'standards', 'skills', 'settings'] as const;
export type AssistantPageId = (typeof ASSISTANT_PAGE_IDS)[number];

export const SKILL_FIELDS = ['name', 'description', 'instructions', 'inputHint', 'outputHint', 'referenceNotes'] as const;
export type SkillFields = Record<(typeof SKILL_FIELDS)[number], string>;
const SKILL_FIELD_LIMITS: Record<string, number> = {
  name: 100, description: 2000, instructions: 24_000, inputHint: 4000, outputHint: 4000, referenceNotes: 24_000,
};

export interface ExecutionPlanLike {
  title: string;
  summary?: string;
  steps: unknown[];
  [key: string]: unknown;
}

export type AssistantProposal =
  | { type: 'edit_canvas'; title: string; edit: CanvasEdit }
  | { type: 'create_project'; title: string; name: string }
  | { type: 'navigate'; title: string; view: AssistantPageId }
  | { type: 'create_text'; title: string; text: string }
  | { type: 'update_text'; title: string; nodeId: string; text: string }
  | { type: 'create_skill'; title: string; skill: SkillFields & { standardIds: string[] } }
  | { type: 'workflow'; title: string; plan: ExecutionPlanLike };

const PROPOSAL_KEYS: Record<AssistantProposal['type'], string[]> = {
  edit_canvas: ['edit'],
  create_project: ['name'],
  navigate: ['view'],
  create_text: ['text'],
  update_text: ['nodeId', 'text'],
  create_skill: ['skill'],
  workflow: ['plan'],
};

/** The plan check of the skill documents; the default only keeps the plan's outline. */
export type PlanCheck = (value: unknown) => ExecutionPlanLike;

export const outlinePlanCheck: PlanCheck = (value) => {
  if (!isObject(value)) throw new Error('执行计划损坏');
  if (!Array.isArray(value.steps) || value.steps.length < 1 || value.steps.length > 24) throw new Error('执行步骤数量必须为 1–24');
  if (typeof value.title !== 'string' || value.title.length > 200) throw new Error('执行计划损坏');
  if (value.summary !== undefined && (typeof value.summary !== 'string' || value.summary.length > 4000)) throw new Error('执行计划损坏');
  return { ...(value as JsonObject), title: value.title, summary: (value.summary as string | undefined) ?? '', steps: value.steps } as ExecutionPlanLike;
};

const field = (value: unknown, limit: number): string => {
  if (typeof value !== 'string' || value.trim() === '' || value.length > limit) throw new Error('助手操作字段无效');
  return value;
};

/** The normalised draft of a proposed skill (six fields, empty texts when missing, no standards). */
export function normalizeSkillProposal(value: unknown): SkillFields & { standardIds: string[] } {
  if (!isObject(value) || Object.keys(value).some((k) => !(SKILL_FIELDS as readonly string[]).includes(k))) throw new Error('技能草稿字段无效');
  const out = { standardIds: [] as string[] } as SkillFields & { standardIds: string[] };
  for (const key of SKILL_FIELDS) {
    const v = value[key] ?? '';
    if (typeof v !== 'string' || v.length > SKILL_FIELD_LIMITS[key]!) throw new Error('技能草稿字段无效');
    out[key] = v;
  }
  if (!out.name.trim() || !out.instructions.trim()) throw new Error('技能名称和指令不能为空');
  return out;
}

export function parseAssistantProposals(value: unknown, checkPlan: PlanCheck = outlinePlanCheck): AssistantProposal[] {
  if (!Array.isArray(value) || value.length > 4) throw new Error('助手操作建议数量无效');
  const out = value.map((raw): AssistantProposal => {
    if (!isObject(raw)) throw new Error('助手操作建议无效');
    const type = raw.type as AssistantProposal['type'];
    if (typeof type !== 'string' || !Object.prototype.hasOwnProperty.call(PROPOSAL_KEYS, type)) throw new Error('助手提出了不支持的操作');
    const keys = new Set(['type', 'title', ...PROPOSAL_KEYS[type]]);
    if (Object.keys(raw).some((k) => !keys.has(k))) throw new Error('助手包含不支持的操作字段');
    const title = field(raw.title, 200);
    switch (type) {
      case 'edit_canvas':
        return { type, title, edit: parseCanvasEdit(raw.edit) };
      case 'create_project':
        return { type, title, name: field(typeof raw.name === 'string' ? raw.name.trim() : raw.name, 100) };
      case 'navigate':
        if (!(ASSISTANT_PAGE_IDS as readonly unknown[]).includes(raw.view)) throw new Error('不支持的页面');
        return { type, title, view: raw.view as AssistantPageId };
      case 'create_text':
        return { type, title, text: field(raw.text, 24_000) };
      case 'update_text':
        return { type, title, nodeId: field(raw.nodeId, 120), text: field(raw.text, 24_000) };
      case 'create_skill':
        return { type, title, skill: normalizeSkillProposal(raw.skill) };
      case 'workflow':
        return { type, title, plan: checkPlan(raw.plan) };
    }
  });
  if (out.length > 1 && out.some((p) => p.type === 'create_project')) throw new Error('新建画布必须单独执行，后续操作需使用新画布上下文。');
  return out;
}
