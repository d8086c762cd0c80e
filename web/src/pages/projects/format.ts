// Times as the projects page shows them.

const chineseDate = (time: number) => new Intl.DateTimeFormat('zh-CN', { year: 'numeric', month: 'short', day: 'numeric' }).format(time);

/** "刚刚编辑", "{n} 分钟前编辑", …, then the date. */
export function projectEditedTime(value: string, now: number = Date.now()): string {
  const time = Date.parse(value);
  if (!Number.isFinite(time)) return '时间未知';
  const elapsed = Math.max(0, now - time);
  const minute = 60000;
  if (elapsed < minute) return '刚刚编辑';
  if (elapsed < 60 * minute) return `${Math.floor(elapsed / minute)} 分钟前编辑`;
  if (elapsed < 24 * 60 * minute) return `${Math.floor(elapsed / (60 * minute))} 小时前编辑`;
  if (elapsed < 7 * 24 * 60 * minute) return `${Math.floor(elapsed / (24 * 60 * minute))} 天前编辑`;
  return chineseDate(time);
}

export function deletedTime(value: string): string {
  const time = Date.parse(value);
  return `${Number.isFinite(time) ? chineseDate(time) : '时间未知'} 删除`;
}
