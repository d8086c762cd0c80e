// Small builders shared by the assistant's tests.
import type { CanvasEdge, CanvasNode } from '../canvas/nodes';
import type { AssistantSession, SkillRecordLike, SkillWorkspaceLike } from './skillPort';

export const node = (id: string, type: string, data: Record<string, unknown> = {}, extra: Partial<CanvasNode> = {}): CanvasNode => ({
  id, type, position: { x: 0, y: 0 }, width: 300, height: 200, data: { kind: type, ...data }, ...extra,
});

export const edge = (id: string, source: string, target: string, data: Record<string, unknown> = { kind: 'prompt' }): CanvasEdge => ({
  id, source, target, sourceHandle: 'out', targetHandle: 'in', type: 'reference', data,
});

export function skill(id: string, name: string, extra: Partial<SkillRecordLike['draft']> = {}, updatedAt = '2026-01-01T00:00:00.000Z'): SkillRecordLike {
  const draft = { name, description: `${name}用途`, instructions: `${name}方法`, inputHint: '', outputHint: '', referenceNotes: '', standardIds: [], ...extra };
  return { id, draft, publishedVersion: 1, revisions: [{ ...draft, version: 1, publishedAt: updatedAt }], status: 'published', createdAt: updatedAt, updatedAt };
}

export function session(id: string, scope: AssistantSession['scope'], updatedAt = '2026-01-01T00:00:00.000Z'): AssistantSession {
  return { id, scope, title: '项目对话', messages: [], createdAt: updatedAt, updatedAt };
}

export const workspace = (parts: Partial<SkillWorkspaceLike> = {}): SkillWorkspaceLike => ({ schemaVersion: 1, revision: 0, skills: [], sessions: [], runs: [], ...parts });

let counter = 0;
export const testIds = () => `00000000-0000-4000-8000-${String(++counter).padStart(12, '0')}`;
