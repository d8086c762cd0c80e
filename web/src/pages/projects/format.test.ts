import { describe, expect, it } from 'vitest';
import { projectEditedTime } from './format';

describe('projectEditedTime', () => {
  const now = Date.parse('2026-03-10T12:00:00Z');
  const ago = (ms: number) => new Date(now - ms).toISOString();
  it.each([
    ['not a time', '昨天', '时间未知'],
    ['59 s', ago(59_000), '刚刚编辑'],
    ['a minute', ago(60_000), '1 分钟前编辑'],
    ['59 minutes', ago(59 * 60_000), '59 分钟前编辑'],
    ['an hour', ago(3600_000), '1 小时前编辑'],
    ['6 days', ago(6 * 86_400_000), '6 天前编辑'],
    ['in the future', ago(-5000), '刚刚编辑'],
  ])('%s', (_name, value, expected) => {
    expect(projectEditedTime(value, now)).toBe(expected);
  });
  it('a week or more: the date with year, short month and day', () => {
    expect(projectEditedTime(ago(8 * 86_400_000), now)).toMatch(/^2026年3月2日$/);
  });
});
