// Small records for the learning tests.
import { normalizeStandard, type StandardRecord } from '../../standards/records';
import type { LearningRecord } from './learning';

export const LEARNED_AT = '2026-12-17T12:00:00.000Z';

/** A published standard read as the workspace holds it. */
export const learningStandard = (id: string, name: string, rules: string[] = ['白底'], extra: Record<string, unknown> = {}): StandardRecord =>
  normalizeStandard({ id, name, version: 1, status: 'active', updatedAt: '2026-12-01T00:00:00Z', rules, ...extra });

/** A done image record with one local result. */
export const learningRecord = (id: string, extra: Partial<LearningRecord> = {}): LearningRecord => ({
  id,
  status: 'done',
  mediaType: 'image',
  brief: `需求 ${id}`,
  prompt: `提示词 ${id}`,
  standardName: '未指定',
  results: [{ index: 0, url: '', localPath: `/out/${id}.png` }],
  ...extra,
});
