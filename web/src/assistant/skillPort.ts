// The part of the skill workspace the assistant reads and writes: skills,
// conversations and runs as the shell's `load_skill_workspace` returns them.
// Only these shapes and the few operations the assistant needs live here;
// the skills page owns the full document checks.

import { cutText } from '../lib/text';
import type { SkillDraft, SkillRevision } from '../skills/documents';

export type SkillDraftLike = SkillDraft;
export type SkillRevisionLike = SkillRevision;

export interface SkillRecordLike {
  id: string;
  draft: SkillDraftLike;
  publishedVersion: number;
  revisions: SkillRevisionLike[];
  status: 'draft' | 'published' | 'archived';
  createdAt: string;
  updatedAt: string;
}

export interface AssistantMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  createdAt: string;
}

export interface SessionScope {
  kind: 'skill' | 'project';
  id: string;
  label: string;
}

export interface AssistantSession {
  id: string;
  scope: SessionScope;
  title: string;
  messages: AssistantMessage[];
  createdAt: string;
  updatedAt: string;
}

export interface SkillRunLike {
  id: string;
  skillId: string;
  skillVersion: number;
  nodeId?: string;
  status: string;
  steps: { id: string; nodeId?: string; status: string }[];
  [key: string]: unknown;
}

export interface SkillWorkspaceLike {
  schemaVersion: number;
  revision: number;
  skills: SkillRecordLike[];
  sessions: AssistantSession[];
  runs: SkillRunLike[];
}

export const SESSION_MESSAGE_LIMIT = 500;
export const MESSAGE_LIMIT = 48_000;
export const SESSION_FULL = '此会话已满，请新建对话；已有记录保留';

export function createSession(scope: SessionScope, id: string, now: string): AssistantSession {
  return { id, scope: { ...scope }, title: scope.kind === 'skill' ? '技能搭建' : '项目对话', messages: [], createdAt: now, updatedAt: now };
}

export function appendSessionMessage(session: AssistantSession, role: AssistantMessage['role'], content: string, id: string, now: string): AssistantSession {
  if (typeof content !== 'string' || content.length > MESSAGE_LIMIT) throw new Error('对话内容损坏或超过长度限制');
  if (session.messages.length >= SESSION_MESSAGE_LIMIT) throw new Error(SESSION_FULL);
  const first = role === 'user' && session.messages.length === 0;
  return {
    ...session,
    title: first ? [...content.trim()].slice(0, 30).join('') || session.title : session.title,
    messages: [...session.messages, { id, role, content, createdAt: now }],
    updatedAt: now,
  };
}

/** The longest reply the shell passes on (bytes of UTF-8, so at least as many UTF-16 units). */
export const REPLY_LIMIT = 262_144;
// A part ends at a line break in its last stretch when there is one, so each
// part still reads as whole lines; otherwise it is cut at the limit.
const BREAK_WINDOW = 4_000;
/** The most messages a reply of at most `REPLY_LIMIT` units is stored in. */
export const REPLY_PARTS = Math.ceil(REPLY_LIMIT / (MESSAGE_LIMIT - BREAK_WINDOW));

/** The text in consecutive parts of at most `MESSAGE_LIMIT` units that join to it again. */
export function messageParts(content: string): string[] {
  const parts: string[] = [];
  let rest = content;
  while (rest.length > MESSAGE_LIMIT) {
    const window = cutText(rest, MESSAGE_LIMIT);
    const from = window.length - BREAK_WINDOW;
    const paragraph = window.lastIndexOf('\n\n');
    const line = window.lastIndexOf('\n');
    const end = paragraph >= from ? paragraph + 2 : line >= from ? line + 1 : window.length;
    parts.push(rest.slice(0, end));
    rest = rest.slice(end);
  }
  parts.push(rest);
  return parts;
}

/**
 * A reply of any length the shell passes on, kept whole: longer than one
 * message, it is stored as consecutive assistant messages, each within the
 * limit every reader of the library checks.
 */
export function appendReplyMessages(session: AssistantSession, content: string, newId: () => string, now: string): AssistantSession {
  return messageParts(content).reduce((s, part) => appendSessionMessage(s, 'assistant', part, newId(), now), session);
}

/** Whether the conversation still has room for a request and the longest reply. */
export const hasRoomForTurn = (session: AssistantSession) => session.messages.length + 1 + REPLY_PARTS <= SESSION_MESSAGE_LIMIT;

export const publishedRevision = (skill: SkillRecordLike) => skill.revisions.find((r) => r.version === skill.publishedVersion);

/** Non-archived skills whose trimmed draft or published name equals the name; a preferred one first, else the latest updated. */
export function findSkillByName(skills: SkillRecordLike[], name: string, preferredIds: readonly string[] = []): SkillRecordLike | undefined {
  const wanted = name.trim();
  if (!wanted) return undefined;
  const matches = skills.filter(
    (s) => s.status !== 'archived' && (s.draft.name.trim() === wanted || publishedRevision(s)?.name.trim() === wanted),
  );
  return matches.find((s) => preferredIds.includes(s.id)) ?? [...matches].sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0))[0];
}

export function mentionedSkills(text: string, skills: SkillRecordLike[], selectedSkillIds: readonly string[]): SkillRecordLike[] {
  const live = skills.filter((s) => s.status !== 'archived');
  const named = live.filter((s) => {
    if (selectedSkillIds.includes(s.id)) return true;
    return [s.draft.name, publishedRevision(s)?.name ?? ''].some((n) => n.trim().length >= 2 && text.includes(n.trim()));
  });
  const out: SkillRecordLike[] = [];
  for (const skill of named) {
    const resolved = findSkillByName(live, skill.draft.name, selectedSkillIds) ?? skill;
    if (!out.some((s) => s.id === resolved.id)) out.push(resolved);
    if (out.length === 2) break;
  }
  return out;
}

const EXAMPLE_ANSWER = JSON.stringify({
  reply: '一句话说明改了什么',
  proposals: [{ type: 'create_skill', title: '更新技能', skill: { name: '…', description: '…', instructions: '…', inputHint: '…', outputHint: '…', referenceNotes: '…' } }],
});

export function skillContextText(skills: SkillRecordLike[]): string {
  if (!skills.length) return '';
  const blocks = skills.map((s) =>
    [
      `现有技能「${s.draft.name}」（当前发布 v${s.publishedVersion}）完整内容：`,
      `用途：${s.draft.description}`,
      '工作方法：',
      s.draft.instructions,
      `输入要求：${s.draft.inputHint}`,
      `交付要求：${s.draft.outputHint}`,
      `参考说明：${s.draft.referenceNotes}`,
    ].join('\n'),
  );
  blocks.push(
    `修改现有技能时，整个回答仍然是 ${EXAMPLE_ANSWER}，不要只返回 proposal 对象本身，也不要省略 reply。skill 里六个字段写全，未要求修改的内容原样保留；name 必须与现有技能名称完全一致。客户端会把它保存为该技能的新版本，不会新建技能。只有用户明确要求新建或另存时才使用新名称。`,
  );
  return blocks.join('\n\n');
}

/** The nodes of runs still in progress, and of their steps. */
export function activeRunNodeIds(runs: readonly SkillRunLike[]): Set<string> {
  const out = new Set<string>();
  for (const run of runs) {
    if (!['planning', 'running', 'waiting', 'unknown'].includes(run.status)) continue;
    if (run.nodeId) out.add(run.nodeId);
    for (const step of run.steps ?? []) if (step.nodeId) out.add(step.nodeId);
  }
  return out;
}

export type WorkspaceChange = (workspace: SkillWorkspaceLike) => SkillWorkspaceLike;
