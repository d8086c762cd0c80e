import { Select } from '../../components/Select';
import type { ProjectOption } from './cards';
import type { HistoryFilters } from './records';

export interface HistoryFilterBarProps {
  filters: HistoryFilters;
  onChange(filters: HistoryFilters): void;
  projects: readonly ProjectOption[];
  /** The open project's id, "" when none is open. */
  openProjectId: string;
  disabled: boolean;
}

export function HistoryFilterBar({ filters, onChange, projects, openProjectId, disabled }: HistoryFilterBarProps) {
  const set = (patch: Partial<HistoryFilters>) => onChange({ ...filters, ...patch });
  return (
    <div className="history-filters" role="group" aria-label="历史筛选">
      <Select aria-label="项目" value={filters.projectId} disabled={disabled} onChange={(e) => set({ projectId: e.target.value })}>
        {projects.map((p) => (
          <option key={p.value} value={p.value}>
            {p.label}
          </option>
        ))}
      </Select>
      <button
        type="button"
        className="button secondary"
        disabled={disabled || !openProjectId || filters.projectId === openProjectId}
        onClick={() => set({ projectId: openProjectId })}
      >
        当前项目
      </button>
      <Select aria-label="媒体类型" value={filters.mediaType} disabled={disabled} onChange={(e) => set({ mediaType: e.target.value as HistoryFilters['mediaType'] })}>
        <option value="all">全部媒体</option>
        <option value="image">图片</option>
        <option value="video">视频</option>
      </Select>
      <Select aria-label="时间范围" value={filters.timeRange} disabled={disabled} onChange={(e) => set({ timeRange: e.target.value as HistoryFilters['timeRange'] })}>
        <option value="all">全部时间</option>
        <option value="7d">近 7 天</option>
        <option value="30d">近 30 天</option>
      </Select>
      <label className="history-filter-check">
        <input type="checkbox" checked={filters.selectedOnly} disabled={disabled} onChange={(e) => set({ selectedOnly: e.target.checked })} />
        仅看入选
      </label>
    </div>
  );
}
