import type { IconName } from '../components/icons';

export type PageId = 'create' | 'projects' | 'history' | 'standards' | 'skills' | 'settings';

export interface AppPage {
  id: PageId;
  label: string;
  detail: string;
  icon: IconName;
}

export const appPages: readonly AppPage[] = [
  { id: 'create', label: '智能生图', detail: '图片创作工作台', icon: 'create' },
  { id: 'projects', label: '无限画布', detail: '本地项目与节点工作区', icon: 'nodes' },
  { id: 'history', label: '生图历史', detail: '结果、复用与回存', icon: 'history' },
  { id: 'standards', label: '规范管理', detail: '规则与版本', icon: 'standards' },
  { id: 'skills', label: '技能管理', detail: '工作方法与自动化', icon: 'skill' },
  { id: 'settings', label: '应用设置', detail: '服务与本机', icon: 'settings' },
];

export function pageTitle(page: AppPage, index: number): string {
  return `${page.label} · ${page.detail} · Ctrl+${index + 1}`;
}

/** Ctrl with a digit 1–6 and neither Alt nor Shift: the row's index, else null. */
export function pageShortcut(event: { ctrlKey: boolean; altKey: boolean; shiftKey: boolean; metaKey?: boolean; key: string }): number | null {
  if (!event.ctrlKey || event.altKey || event.shiftKey) return null;
  if (!/^[1-6]$/.test(event.key)) return null;
  return Number(event.key) - 1;
}
