import type { SkillDraft, SkillRecord } from '../../skills/documents';
import type { StandardLike } from '../../skills/library';

export const SKILL_FIELDS = [
  { key: 'description', label: '用途', hint: '一句话说明这个技能能完成什么', rows: 1, limit: 2000 },
  { key: 'instructions', label: '技能指令', hint: '描述工作方法、处理顺序和需要遵守的要求', rows: 7, limit: 24000 },
  { key: 'inputHint', label: '输入要求', hint: '每次运行需要提供哪些资料，可以留空按本次需求确定', rows: 2, limit: 4000 },
  { key: 'outputHint', label: '输出要求', hint: '产出内容、格式或判断标准，可以按每次任务决定', rows: 2, limit: 4000 },
  { key: 'referenceNotes', label: '参考资料与案例', hint: '粘贴参考资料、满意案例或需要避免的情况', rows: 5, limit: 24000 },
] as const;

/** The edit tab: purpose and instructions, the optional requirements and the referenced standards. */
export function SkillEditFields({
  skill,
  archived,
  standards,
  onEdit,
}: {
  skill: SkillRecord;
  archived: boolean;
  standards: readonly StandardLike[];
  onEdit(key: keyof SkillDraft, value: unknown): void;
}) {
  const supplementCount =
    (['inputHint', 'outputHint', 'referenceNotes'] as const).filter((k) => skill.draft[k].trim()).length + (skill.draft.standardIds.length ? 1 : 0);
  return (
    <div className="skills-fields">
      {SKILL_FIELDS.slice(0, 2).map((f) => (
        <SkillField key={f.key} field={f} value={skill.draft[f.key]} readOnly={archived} onChange={(v) => onEdit(f.key, v)} />
      ))}
      <details>
        <summary>{`补充要求 · ${supplementCount ? `${supplementCount} 项已填` : '选填'}`}</summary>
        {SKILL_FIELDS.slice(2).map((f) => (
          <SkillField key={f.key} field={f} value={skill.draft[f.key]} readOnly={archived} onChange={(v) => onEdit(f.key, v)} />
        ))}
        <fieldset>
          <legend>引用规范</legend>
          {standards.length === 0 ? <p>在规范管理中建立规则后，可以在这里引用。</p> : null}
          {standards.map((s) => (
            <label key={s.id}>
              <input
                type="checkbox"
                disabled={archived}
                checked={skill.draft.standardIds.includes(s.id)}
                onChange={(e) =>
                  onEdit('standardIds', e.target.checked ? [...skill.draft.standardIds, s.id] : skill.draft.standardIds.filter((id) => id !== s.id))
                }
              />
              {s.name + (s.status === 'archived' ? '（已归档）' : '')}
            </label>
          ))}
          {skill.draft.standardIds
            .filter((id) => !standards.some((s) => s.id === id))
            .map((id) => (
              <p key={id}>
                {`规范引用已缺失：${id}`}
                <button type="button" className="button ghost" disabled={archived} onClick={() => onEdit('standardIds', skill.draft.standardIds.filter((x) => x !== id))}>
                  移除引用
                </button>
              </p>
            ))}
        </fieldset>
      </details>
    </div>
  );
}

function SkillField({ field, value, readOnly, onChange }: { field: (typeof SKILL_FIELDS)[number]; value: string; readOnly: boolean; onChange(value: string): void }) {
  return (
    <label className="field">
      <span>{field.label}</span>
      {field.rows === 1 ? (
        <input value={value} maxLength={field.limit} placeholder={field.hint} readOnly={readOnly} onChange={(e) => onChange(e.target.value)} />
      ) : (
        <textarea rows={field.rows} value={value} maxLength={field.limit} placeholder={field.hint} readOnly={readOnly} onChange={(e) => onChange(e.target.value)} />
      )}
    </label>
  );
}
