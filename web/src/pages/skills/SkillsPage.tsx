import { useMemo, useRef, useState, type ChangeEvent } from 'react';
import { ActionMenu } from '../../components/ActionMenu';
import { Button } from '../../components/Button';
import type { DropRouter } from '../../components/dropRouter';
import { useDropTarget } from '../../components/useDropTarget';
import { messageOf } from '../../platform/errors';
import {
  createSkill,
  duplicateSkill,
  editSkillDraft,
  publishSkill,
  restoreSkillVersion,
  toggleArchive,
  type SkillDraft,
  type SkillRecord,
  type SkillWorkspace,
} from '../../skills/documents';
import { importSkillFile, importSkillJson, importSkillText, isSkillTextFile } from '../../skills/fileFormats';
import { applyAiDraft, filterSkills, hasUnpublishedChanges, statusText, testFeedbackBrief, undoAiDraft, type AiUndo, type SkillFilter, type StandardLike, type TestResult } from '../../skills/library';
import { SkillAssistant, type SkillAssistantServices } from './SkillAssistant';
import './skillsPage.css';
import { conflictNotice, type SkillConflict } from '../../skills/merge';
import type { SkillWorkspaceChange } from '../../skills/store';

export const SKILL_FIELDS = [
  { key: 'description', label: '用途', hint: '一句话说明这个技能能完成什么', rows: 1, limit: 2000 },
  { key: 'instructions', label: '技能指令', hint: '描述工作方法、处理顺序和需要遵守的要求', rows: 7, limit: 24000 },
  { key: 'inputHint', label: '输入要求', hint: '每次运行需要提供哪些资料，可以留空按本次需求确定', rows: 2, limit: 4000 },
  { key: 'outputHint', label: '输出要求', hint: '产出内容、格式或判断标准，可以按每次任务决定', rows: 2, limit: 4000 },
  { key: 'referenceNotes', label: '参考资料与案例', hint: '粘贴参考资料、满意案例或需要避免的情况', rows: 5, limit: 24000 },
] as const;

const CHIPS: { id: SkillFilter; label: string }[] = [
  { id: 'active', label: '未归档' },
  { id: 'draft', label: '草稿' },
  { id: 'published', label: '可调用' },
];

export interface SkillTestOutcome {
  content: string;
  plan?: { summary?: string; steps?: { title?: string; instruction?: string }[] } | null;
}

export interface SkillsPageProps {
  workspace: SkillWorkspace;
  onUpdate(change: SkillWorkspaceChange): Promise<void>;
  standards: readonly StandardLike[];
  selectedId: string;
  onSelectedIdChange(id: string): void;
  saving: boolean;
  dirty: boolean;
  saveError: string;
  conflicts: readonly SkillConflict[];
  onRetrySave(): void;
  onDismissConflicts(): void;
  onExportSkill?(skill: SkillRecord): Promise<void>;
  onUseSkill?(skill: SkillRecord): void;
  onTestSkill(skill: SkillRecord, brief: string): Promise<SkillTestOutcome>;
  /** The skill assistant's calls; without them the page offers no assistant. */
  assistant?: SkillAssistantServices;
  /** Reads a dropped skill file: its text, or the reason it cannot be used. */
  readDroppedFile(path: string): Promise<string>;
  drops: DropRouter | null;
  now(): string;
  uuid(): string;
}

const isSkillFileName = (name: string) => /\.(md|txt|json|lumidra-skill)$/i.test(name);
const baseName = (path: string) => path.split(/[\\/]/).pop() ?? path;

export function SkillsPage(props: SkillsPageProps) {
  const { workspace, onUpdate, standards, now, uuid } = props;
  const skills = workspace.skills;
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<SkillFilter>('active');
  const [tab, setTab] = useState<'edit' | 'versions' | 'test'>('edit');
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [dragging, setDragging] = useState(false);
  const [testBrief, setTestBrief] = useState('');
  const [testing, setTesting] = useState(false);
  const [test, setTest] = useState<{ skillId: string; outcome: SkillTestOutcome; tested: SkillRecord; brief: string } | null>(null);
  const [assistantOpen, setAssistantOpen] = useState(false);
  const [undo, setUndo] = useState<AiUndo | null>(null);
  const [feedback, setFeedback] = useState<TestResult | null>(null);
  const [handed, setHanded] = useState<string[]>([]);
  const pageRef = useRef<HTMLElement | null>(null);
  const fileInput = useRef<HTMLInputElement | null>(null);
  const editorTabs = useRef<HTMLDivElement | null>(null);

  const selected = skills.find((s) => s.id === props.selectedId) ?? skills[0];
  const shown = useMemo(() => filterSkills(skills, search, filter), [skills, search, filter]);
  const archived = selected?.status === 'archived';
  const selectedIdRef = useRef('');
  selectedIdRef.current = selected?.id ?? '';

  const select = (id: string) => {
    setError('');
    setNotice('');
    setTest(null);
    setTestBrief('');
    setUndo(null);
    setFeedback(null);
    props.onSelectedIdChange(id);
  };

  /** Runs a change; a refusal shows in the error bar, a save failure in the save state. */
  const change = (fn: SkillWorkspaceChange, success = ''): boolean => {
    try {
      void onUpdate(fn).catch(() => undefined);
      setError('');
      if (success) setNotice(success);
      return true;
    } catch (failure) {
      setError(messageOf(failure));
      return false;
    }
  };

  const changeSkill = (id: string, fn: (skill: SkillRecord) => SkillRecord, success = '') =>
    change((doc) => ({ ...doc, skills: doc.skills.map((s) => (s.id === id ? fn(s) : s)) }), success);

  const insert = (list: SkillRecord[], success: string) => {
    if (change((doc) => ({ ...doc, skills: [...list, ...doc.skills] }), success) && list[0]) {
      props.onSelectedIdChange(list[0].id);
      setSearch('');
      setFilter('active');
      setTab('edit');
    }
  };

  const create = () => insert([createSkill(uuid(), now())], '');
  const createWithAssistant = () => {
    create();
    if (props.assistant) setAssistantOpen(true);
  };

  /** The assistant's change, published at once; the skill must not have moved on since it was proposed. */
  const applyDraft = async (id: string, change: Partial<SkillDraft>) => {
    let record: AiUndo | null = null;
    const saved = onUpdate((doc) => {
      const skill = doc.skills.find((s) => s.id === id);
      if (selectedIdRef.current !== id) throw new Error('技能状态已改变，请重新提出需求');
      const applied = applyAiDraft(skill, skill?.draft ?? ({} as SkillDraft), change, now());
      record = applied.undo;
      return { ...doc, skills: doc.skills.map((s) => (s.id === id ? applied.skill : s)) };
    });
    setUndo(record);
    setTab('edit');
    setError('');
    setNotice('技能已保存，可在画布的技能节点中选择。');
    await saved;
    return '技能已保存，可在画布的技能节点中选择；已有画布节点保留原版本。';
  };

  const undoDraft = (held: AiUndo) => {
    let kept = false;
    const done = change((doc) => {
      const result = undoAiDraft(doc.skills.find((s) => s.id === held.id && s.id === selected?.id), held, now());
      kept = result.keptEdits;
      return { ...doc, skills: doc.skills.map((s) => (s.id === held.id ? result.skill : s)) };
    });
    if (!done) return;
    setUndo(null);
    setNotice(kept ? '已撤销可回退的 AI 修改，保留了后续手动编辑。' : '已撤销 AI 修改。');
  };

  const editField = (key: keyof SkillDraft, value: unknown) => selected && changeSkill(selected.id, (s) => editSkillDraft(s, { [key]: value }, now()));

  const importPicked = async (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    event.target.value = '';
    if (!file) return;
    if (file.size > 100_000) {
      setError('技能文件不能超过 100 KB');
      return;
    }
    try {
      const text = await file.text();
      const read = isSkillTextFile(file.name) ? importSkillText(text, file.name, uuid(), now()) : importSkillJson(text, uuid(), now());
      const ready = read.draft.name.trim() !== '' && read.draft.instructions.trim() !== '';
      insert([ready ? publishSkill(read, now()) : read], ready ? '技能已导入，可在画布的技能节点中选择。' : '已导入草稿，告诉助手补齐名称和工作方法即可使用。');
    } catch (failure) {
      setError(messageOf(failure));
    }
  };

  const importDropped = async (paths: string[]) => {
    const skillFiles = paths.filter((p) => isSkillFileName(p));
    const others = paths.length - skillFiles.length;
    const imported: SkillRecord[] = [];
    const failures: string[] = [];
    for (const path of skillFiles) {
      try {
        imported.push(importSkillFile(await props.readDroppedFile(path), baseName(path), uuid(), now()));
      } catch (failure) {
        failures.push(`${baseName(path)}：${messageOf(failure)}`);
      }
    }
    if (imported.length) {
      try {
        void onUpdate((doc) => ({ ...doc, skills: [...imported, ...doc.skills] })).catch(() => undefined);
        props.onSelectedIdChange(imported[0]!.id);
      } catch (failure) {
        failures.push(`整批保存失败，未导入：${messageOf(failure)}`);
        imported.length = 0;
      }
    }
    const lines = [`导入成功 ${imported.length} 个，失败 ${skillFiles.length - imported.length} 个。`, ...failures];
    if (others) {
      if (props.assistant) {
        if (!selected && !imported.length) create();
        setHanded(paths.filter((p) => !isSkillFileName(p)));
        setAssistantOpen(true);
        lines.push('不是技能文件，可交给助手整理成技能。已交给助手作为附件。');
      } else lines.push(`${others} 个文件不是技能文件，未导入。`);
    }
    setNotice(lines.join('\n'));
  };

  useDropTarget(
    props.drops,
    (event) => {
      if (event.type === 'enter') setDragging(true);
      else if (event.type === 'leave') setDragging(false);
      else if (event.type === 'drop') {
        setDragging(false);
        void importDropped(event.paths);
      }
    },
    { pageHost: pageRef },
  );

  const runTest = async () => {
    if (!selected) return;
    const id = selected.id;
    setTesting(true);
    setError('');
    try {
      const outcome = await props.onTestSkill(structuredClone(selected), testBrief);
      setTest({ skillId: id, outcome, tested: structuredClone(selected), brief: testBrief });
    } catch (failure) {
      setError(messageOf(failure));
    } finally {
      setTesting(false);
    }
  };

  const saveState = props.saving ? '保存中…' : props.saveError ? '保存失败' : props.dirty ? '未保存' : '已保存';
  const versionSuffix = selected && selected.publishedVersion > 0 && !props.saving && !props.saveError ? ` · v${selected.publishedVersion}` : '';
  const unpublished = selected ? hasUnpublishedChanges(selected) : false;
  const supplementCount = selected
    ? (['inputHint', 'outputHint', 'referenceNotes'] as const).filter((k) => selected.draft[k].trim()).length + (selected.draft.standardIds.length ? 1 : 0)
    : 0;

  return (
    <section className="standards-page skills-page" aria-label="技能管理" ref={pageRef}>
      <input ref={fileInput} type="file" hidden accept=".json,.lumidra-skill,.md,.txt" aria-label="选择技能文件" onChange={(e) => void importPicked(e)} />
      <aside className="standards-list" aria-label="技能列表">
        <header className="standards-list-head">
          <div>
            <h2>技能库</h2>
            <span className="standards-count">{`${skills.length} 个技能`}</span>
          </div>
          <ActionMenu
            label="新建技能或导入"
            items={[
              { label: '新建技能', description: '告诉助手需求，生成技能', action: createWithAssistant },
              { label: '导入技能文件…', description: '支持 .json .lumidra-skill .md .txt，也可直接拖入', action: () => fileInput.current?.click() },
            ]}
          >
            新建
          </ActionMenu>
        </header>
        <div className="standards-search">
          <input type="search" aria-label="搜索技能" placeholder="搜索名称或用途" value={search} onChange={(e) => setSearch(e.target.value)} />
          {search ? (
            <button type="button" className="button ghost" aria-label="清除搜索" onClick={() => setSearch('')}>
              ×
            </button>
          ) : null}
        </div>
        <div className="segmented standards-chips" role="group" aria-label="技能状态">
          {CHIPS.map((chip) => (
            <button key={chip.id} type="button" aria-pressed={filter === chip.id} className={filter === chip.id ? 'active' : ''} onClick={() => setFilter(chip.id)}>
              {chip.label}
            </button>
          ))}
          <select aria-label="筛选技能" value={CHIPS.some((c) => c.id === filter) ? '' : filter} onChange={(e) => e.target.value && setFilter(e.target.value as SkillFilter)}>
            <option value="">更多</option>
            <option value="all">全部</option>
            <option value="archived">已归档</option>
          </select>
        </div>
        {skills.length === 0 ? <p className="standards-no-match">告诉助手你要完成什么，创建第一个技能。</p> : null}
        {skills.length > 0 && shown.length === 0 ? (
          <div className="standards-no-match">
            <p>没有匹配的技能</p>
            <Button kind="ghost" onClick={() => (setSearch(''), setFilter('active'))}>
              清除搜索和筛选
            </Button>
          </div>
        ) : null}
        <ul className="standards-rows" role="listbox" aria-label="技能">
          {shown.map((skill) => (
            <li key={skill.id}>
              <button type="button" role="option" aria-selected={skill.id === selected?.id} className="standards-row-main" onClick={() => select(skill.id)}>
                <span className="standards-row-name">{skill.draft.name}</span>
                {skill.status === 'archived' ? <span className="status">已归档</span> : null}
                <span className="standards-row-version">{skill.publishedVersion > 0 ? `v${skill.publishedVersion}` : '草稿'}</span>
              </button>
            </li>
          ))}
        </ul>
      </aside>
      <div className="standards-editor">
        {!selected ? (
          <div className="skills-welcome">
            <h2>把工作方法变成技能</h2>
            <p>告诉助手要做什么，或导入外部 AI 写好的技能。准备好后，在画布连接素材与交付文件夹即可使用。</p>
            <Button kind="secondary" onClick={() => fileInput.current?.click()}>
              导入技能文件
            </Button>
            <Button onClick={createWithAssistant}>用 AI 创建技能</Button>
          </div>
        ) : (
          <article className="standard-editor" aria-label={selected.draft.name}>
            <header className="standard-editor-head">
              <label className="field">
                <span>技能名称</span>
                <input value={selected.draft.name} maxLength={100} readOnly={archived} onChange={(e) => editField('name', e.target.value)} />
              </label>
              <span className="status">{statusText(selected)}</span>
              <p className="standard-save-state" aria-live="polite">
                {saveState + versionSuffix}
                {props.saveError ? (
                  <button type="button" className="button ghost" onClick={props.onRetrySave}>
                    重试
                  </button>
                ) : null}
              </p>
              <div className="standard-editor-actions">
                {archived ? (
                  <Button kind="secondary" onClick={() => changeSkill(selected.id, (s) => toggleArchive(s, now()))}>
                    恢复归档
                  </Button>
                ) : unpublished ? (
                  <Button disabled={!selected.draft.instructions.trim()} onClick={() => changeSkill(selected.id, (s) => publishSkill(s, now()), '新版本已保存，可在画布调用。')}>
                    保存为新版本
                  </Button>
                ) : (
                  <Button kind="secondary" disabled={!props.onUseSkill} aria-describedby={props.onUseSkill ? undefined : 'skill-canvas-hint'} onClick={() => props.onUseSkill?.(selected)}>
                    添加到画布
                  </Button>
                )}
                {props.assistant ? (
                  <Button kind="secondary" aria-pressed={assistantOpen} onClick={() => setAssistantOpen((open) => !open)}>
                    {selected.draft.instructions.trim() ? 'AI 修改' : 'AI 创建'}
                  </Button>
                ) : null}
                <ActionMenu
                  label={`${selected.draft.name} 更多操作`}
                  items={[
                    { label: '历史版本', action: () => setTab('versions') },
                    { label: '导出这个技能', disabled: !props.onExportSkill, action: () => void props.onExportSkill?.(selected).catch((e: unknown) => setError(messageOf(e))) },
                    { label: '复制', action: () => insert([duplicateSkill(selected, uuid(), now())], '') },
                    { label: archived ? '恢复归档' : '归档', separatorBefore: true, action: () => changeSkill(selected.id, (s) => toggleArchive(s, now())) },
                  ]}
                >
                  ⋯
                </ActionMenu>
              </div>
              {!archived && !unpublished && !props.onUseSkill ? (
                <p id="skill-canvas-hint" className="field-hint skill-canvas-hint">
                  请先打开一个画布项目，再添加技能。
                </p>
              ) : null}
            </header>
            {error || props.saveError ? (
              <p className="field-error" role="alert">
                {error || props.saveError}
                {props.saveError && !error ? (
                  <button type="button" className="button ghost" onClick={props.onRetrySave}>
                    重试保存
                  </button>
                ) : null}
              </p>
            ) : null}
            {props.conflicts.length ? (
              <div className="skills-conflicts" role="status">
                <p>{conflictNotice(props.conflicts)}</p>
                {props.conflicts.map((c) => (
                  <details key={`${c.collection}:${c.id}:${c.field}`}>
                    <summary>{`「${c.name}」的${c.field}（本机内容）`}</summary>
                    <pre>{c.held}</pre>
                  </details>
                ))}
                <Button kind="ghost" onClick={props.onDismissConflicts}>
                  知道了
                </Button>
              </div>
            ) : null}
            {notice ? (
              <p className="skills-notice" role="status">
                {notice}
                {undo && undo.id === selected.id ? (
                  <button type="button" className="button ghost" onClick={() => undoDraft(undo)}>
                    撤销 AI 修改
                  </button>
                ) : null}
              </p>
            ) : null}
            {archived ? (
              <p className="standard-archive-bar">
                已归档的技能不能编辑 ·{' '}
                <button type="button" className="button ghost" onClick={() => changeSkill(selected.id, (s) => toggleArchive(s, now()))}>
                  恢复归档
                </button>
              </p>
            ) : null}
            <div ref={editorTabs} className="segmented" role="tablist" aria-label="技能内容">
              {(
                [
                  ['edit', '编辑'],
                  ['versions', '历史版本'],
                  ['test', '试运行'],
                ] as const
              ).map(([id, label]) => (
                <button key={id} type="button" role="tab" aria-selected={tab === id} className={tab === id ? 'active' : ''} onClick={() => setTab(id)}>
                  {label}
                </button>
              ))}
            </div>
            {tab === 'edit' ? (
              <div className="skills-fields">
                {SKILL_FIELDS.slice(0, 2).map((f) => (
                  <SkillField key={f.key} field={f} value={selected.draft[f.key]} readOnly={archived} onChange={(v) => editField(f.key, v)} />
                ))}
                <details>
                  <summary>{`补充要求 · ${supplementCount ? `${supplementCount} 项已填` : '选填'}`}</summary>
                  {SKILL_FIELDS.slice(2).map((f) => (
                    <SkillField key={f.key} field={f} value={selected.draft[f.key]} readOnly={archived} onChange={(v) => editField(f.key, v)} />
                  ))}
                  <fieldset>
                    <legend>引用规范</legend>
                    {standards.length === 0 ? <p>在规范管理中建立规则后，可以在这里引用。</p> : null}
                    {standards.map((s) => (
                      <label key={s.id}>
                        <input
                          type="checkbox"
                          disabled={archived}
                          checked={selected.draft.standardIds.includes(s.id)}
                          onChange={(e) =>
                            editField('standardIds', e.target.checked ? [...selected.draft.standardIds, s.id] : selected.draft.standardIds.filter((id) => id !== s.id))
                          }
                        />
                        {s.name + (s.status === 'archived' ? '（已归档）' : '')}
                      </label>
                    ))}
                    {selected.draft.standardIds
                      .filter((id) => !standards.some((s) => s.id === id))
                      .map((id) => (
                        <p key={id}>
                          {`规范引用已缺失：${id}`}
                          <button type="button" className="button ghost" disabled={archived} onClick={() => editField('standardIds', selected.draft.standardIds.filter((x) => x !== id))}>
                            移除引用
                          </button>
                        </p>
                      ))}
                  </fieldset>
                </details>
              </div>
            ) : null}
            {tab === 'versions' ? (
              <div className="skills-versions">
                <h3>已发布版本</h3>
                <p>恢复旧版会更新草稿；发布新版本后，已有画布仍保留原版本。</p>
                {selected.revisions.length === 0 ? <p>还没有发布版本。</p> : null}
                {[...selected.revisions].reverse().map((r) => (
                  <section key={r.version} className="skills-version">
                    <strong>{`v${r.version} · ${r.name}`}</strong>
                    <time dateTime={r.publishedAt}>{new Date(r.publishedAt).toLocaleString()}</time>
                    <p>{r.description || '未填写用途'}</p>
                    <details>
                      <summary>查看指令</summary>
                      <pre>{r.instructions}</pre>
                    </details>
                    <Button
                      kind="ghost"
                      disabled={archived}
                      onClick={() => {
                        if (changeSkill(selected.id, (s) => restoreSkillVersion(s, r.version, now()), `已将 v${r.version} 恢复到草稿，尚未发布。`)) setTab('edit');
                      }}
                    >
                      恢复到草稿
                    </Button>
                  </section>
                ))}
              </div>
            ) : null}
            {tab === 'test' ? (
              <div className="skills-test">
                <h3>用一个案例验证草稿</h3>
                <p>试运行当前草稿，生成文字结果或执行计划。图片和视频计划需加入画布后确认执行。</p>
                <label className="field">
                  <span>测试需求</span>
                  <textarea rows={5} maxLength={12000} placeholder="填写这次测试的具体需求或参考案例" value={testBrief} onChange={(e) => setTestBrief(e.target.value)} />
                </label>
                <p>会调用云端 AI；实际消耗按后台服务规则记录。</p>
                <Button disabled={testing || !testBrief.trim() || !selected.draft.instructions.trim() || archived} onClick={() => void runTest()}>
                  {testing ? '试运行中…' : '开始试运行'}
                </Button>
                {test && test.skillId === selected.id ? (
                  <section className="skills-test-result">
                    <h4>本次结果</h4>
                    <pre>{test.outcome.content}</pre>
                    {test.outcome.plan ? (
                      <>
                        <p>{test.outcome.plan.summary}</p>
                        <ol>
                          {(test.outcome.plan.steps ?? []).map((s, i) => (
                            <li key={i}>
                              <strong>{s.title}</strong> {s.instruction}
                            </li>
                          ))}
                        </ol>
                        <p>执行计划已生成，媒体尚未生成。</p>
                      </>
                    ) : null}
                    {props.assistant ? (
                      <Button
                        kind="secondary"
                        onClick={() => {
                          setFeedback({ skillId: test.skillId, skill: test.tested.draft, brief: test.brief, result: test.outcome });
                          setAssistantOpen(true);
                        }}
                      >
                        向助手反馈
                      </Button>
                    ) : null}
                  </section>
                ) : null}
              </div>
            ) : null}
          </article>
        )}
      </div>
      {assistantOpen && selected && props.assistant ? (
        <SkillAssistant
          skill={selected}
          sessions={workspace.sessions}
          services={props.assistant}
          contextBrief={feedback ? testFeedbackBrief(feedback) : selected.draft.name === '未命名技能' ? '请根据用户需求给技能取一个简短明确的名称，并整理工作方法、输入与输出要求。' : ''}
          contextLabel={feedback ? '已附上本次测试需求与结果' : undefined}
          onClearContext={feedback ? () => setFeedback(null) : undefined}
          incomingPaths={handed}
          onSaveSession={async (session) => {
            await onUpdate((doc) => ({ ...doc, sessions: [session, ...doc.sessions.filter((s) => s.id !== session.id)] }));
          }}
          onRetrySave={async () => props.onRetrySave()}
          onApplyDraft={(change) => applyDraft(selected.id, change as Partial<SkillDraft>)}
          onClose={() => setAssistantOpen(false)}
          // The header's actions (among them the button that closes it again) and the tabs stay clear.
          clearOf={() => editorTabs.current?.getBoundingClientRect().bottom ?? null}
        />
      ) : null}
      {dragging ? (
        <div className="standards-drop-overlay" role="status">
          松开即可导入技能
        </div>
      ) : null}
    </section>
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
