// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { eagleSubtitle, expiringRecordIds, lastCleanupText } from './settings';
import { readRetentionPolicy, retentionKeeps } from '../../app/workspace/retention';
import { memoryPreferences } from '../../lib/services';

const DAY = 86_400_000;
const now = Date.parse('2026-12-17T00:00:00Z');
const history = [
  { id: 'fresh', createdAt: new Date(now - 2 * 3600_000).toISOString() },
  { id: 'week-old', createdAt: new Date(now - 8 * DAY).toISOString() },
  { id: 'last-year-shortlisted', createdAt: '2025-12-01T00:00:00Z', excellent: true },
  { id: 'last-year', createdAt: '2025-12-01T00:00:00Z' },
  { id: 'no-date', createdAt: 'yesterday-ish' },
];

describe('settings rules', () => {
  it.each([
    ['off', []],
    ['1day', ['week-old', 'last-year']],
    ['1week', ['week-old', 'last-year']],
    ['1month', ['last-year']],
  ] as const)('the policy %s would remove %j; shortlisted and undated records stay', (policy, ids) => {
    expect([...expiringRecordIds(policy, history, now)]).toEqual(ids);
  });

  it.each([
    [null, 0, '尚未执行过清理'],
    [3, 0, '尚未执行过清理'],
    [3, now, '最近清理 3 条历史记录'],
  ])('tells the last cleanup (%s at %d)', (count, at, text) => {
    expect(lastCleanupText(count, at)).toBe(text);
  });

  it.each([
    [null, '生成结果可自动回存到 Eagle 素材库'],
    [{ connected: true, folderId: '' }, '生成结果可自动回存到 Eagle 素材库'],
    [{ connected: true, folderId: 'F1' }, '已连接到 Lumidra'],
    [{ connected: true, folderId: 'F1', folderName: '作品' }, '已连接到 作品'],
  ])('titles the Eagle row for %j', (status, text) => {
    expect(eagleSubtitle(status)).toBe(text);
  });

  it.each([
    ['1day', DAY, true],
    ['1day', DAY + 1, false],
    ['1week', 7 * DAY, true],
    ['1week', 7 * DAY + 1, false],
    ['1month', 30 * DAY, true],
    ['1month', 30 * DAY + 1, false],
    ['off', 4000 * DAY, true],
  ] as const)('the policy %s keeps a record %d ms old: %s', (policy, age, kept) => {
    expect(retentionKeeps(policy, { createdAt: new Date(now - age).toISOString() }, now)).toBe(kept);
    expect(retentionKeeps(policy, { createdAt: new Date(now - age).toISOString(), excellent: true }, now)).toBe(true);
  });

  it.each([
    [{ 'lumidra.retentionPolicySaved': '1week', 'lumidra.retentionPolicy': '1day' }, '1week'],
    [{ 'lumidra.retentionPolicySaved': 'forever', 'lumidra.retentionPolicy': '1day' }, '1day'],
    [{ 'lumidra.retentionPolicy': 'off' }, 'off'],
    [{}, '1month'],
  ])('reads the saved policy from %j as %s', (stored, policy) => {
    expect(readRetentionPolicy(memoryPreferences(stored))).toBe(policy);
  });
});
