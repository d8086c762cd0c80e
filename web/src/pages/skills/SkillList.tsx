import { ActionMenu } from '../../components/ActionMenu';
import { Button } from '../../components/Button';
import { Select } from '../../components/Select';
import type { SkillRecord } from '../../skills/documents';
import type { SkillFilter } from '../../skills/library';

const CHIPS: { id: SkillFilter; label: string }[] = [
  { id: 'active', label: '未归档' },
  { id: 'draft', label: '草稿' },
  { id: 'published', label: '可调用' },
];

/** The library's side list: new or import, search, the status filter and the skills shown. */
export function SkillList({
  skills,
  shown,
  selectedId,
  search,
  filter,
  onSearch,
  onFilter,
  onSelect,
  onCreate,
  onImport,
}: {
  skills: readonly SkillRecord[];
  shown: readonly SkillRecord[];
  selectedId: string | undefined;
  search: string;
  filter: SkillFilter;
  onSearch(text: string): void;
  onFilter(filter: SkillFilter): void;
  onSelect(id: string): void;
  onCreate(): void;
  onImport(): void;
}) {
  return (
    <aside className="standards-list" aria-label="技能列表">
      <header className="standards-list-head">
        <div>
          <h2>技能库</h2>
          <span className="standards-count">{`${skills.length} 个技能`}</span>
        </div>
        <ActionMenu
          label="新建技能或导入"
          items={[
            { label: '新建技能', description: '告诉助手需求，生成技能', action: onCreate },
            { label: '导入技能文件…', description: '支持 .json .lumidra-skill .md .txt，也可直接拖入', action: onImport },
          ]}
        >
          新建
        </ActionMenu>
      </header>
      <div className="standards-search">
        <input type="search" className="text-input" aria-label="搜索技能" placeholder="搜索名称或用途" value={search} onChange={(e) => onSearch(e.target.value)} />
        {search ? (
          <button type="button" className="button ghost" aria-label="清除搜索" onClick={() => onSearch('')}>
            ×
          </button>
        ) : null}
      </div>
      <div className="segmented standards-chips" role="group" aria-label="技能状态">
        {CHIPS.map((chip) => (
          <button key={chip.id} type="button" aria-pressed={filter === chip.id} className={filter === chip.id ? 'active' : ''} onClick={() => onFilter(chip.id)}>
            {chip.label}
          </button>
        ))}
        <Select aria-label="筛选技能" value={CHIPS.some((c) => c.id === filter) ? '' : filter} onChange={(e) => e.target.value && onFilter(e.target.value as SkillFilter)}>
          <option value="">更多</option>
          <option value="all">全部</option>
          <option value="archived">已归档</option>
        </Select>
      </div>
      {skills.length === 0 ? <p className="standards-no-match">告诉助手你要完成什么，创建第一个技能。</p> : null}
      {skills.length > 0 && shown.length === 0 ? (
        <div className="standards-no-match">
          <p>没有匹配的技能</p>
          <Button kind="ghost" onClick={() => (onSearch(''), onFilter('active'))}>
            清除搜索和筛选
          </Button>
        </div>
      ) : null}
      <ul className="standards-rows" role="listbox" aria-label="技能">
        {shown.map((skill) => (
          <li key={skill.id}>
            <button type="button" role="option" aria-selected={skill.id === selectedId} className="standards-row-main" onClick={() => onSelect(skill.id)}>
              <span className="standards-row-name">{skill.draft.name}</span>
              {skill.status === 'archived' ? <span className="status">已归档</span> : null}
              <span className="standards-row-version">{skill.publishedVersion > 0 ? `v${skill.publishedVersion}` : '草稿'}</span>
            </button>
          </li>
        ))}
      </ul>
    </aside>
  );
}
