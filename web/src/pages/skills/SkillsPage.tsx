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
import { SkillEditFields } from './SkillEditFields';
import { SkillList } from './SkillList';
import { SkillTestPanel, type SkillTestOutcome, type SkillTestRun } from './SkillTestPanel';
import { SkillVersions } from './SkillVersions';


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
  const [test, setTest] = useState<SkillTestRun | null>(null);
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

  return (
    <section className="standards-page skills-page" aria-label="技能管理" ref={pageRef}>
      <input ref={fileInput} type="file" hidden accept=".json,.lumidra-skill,.md,.txt" aria-label="选择技能文件" onChange={(e) => void importPicked(e)} />
      <SkillList
        skills={skills}
        shown={shown}
        selectedId={selected?.id}
        search={search}
        filter={filter}
        onSearch={setSearch}
        onFilter={setFilter}
        onSelect={select}
        onCreate={createWithAssistant}
        onImport={() => fileInput.current?.click()}
      />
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
            {tab === 'edit' ? <SkillEditFields skill={selected} archived={archived} standards={standards} onEdit={editField} /> : null}
            {tab === 'versions' ? (
              <SkillVersions
                skill={selected}
                archived={archived}
                onRestore={(version) => {
                  if (changeSkill(selected.id, (s) => restoreSkillVersion(s, version, now()), `已将 v${version} 恢复到草稿，尚未发布。`)) setTab('edit');
                }}
              />
            ) : null}
            {tab === 'test' ? (
              <SkillTestPanel
                skill={selected}
                archived={archived}
                brief={testBrief}
                onBrief={setTestBrief}
                testing={testing}
                onRun={() => void runTest()}
                test={test}
                onFeedback={
                  props.assistant
                    ? (run) => {
                        setFeedback({ skillId: run.skillId, skill: run.tested.draft, brief: run.brief, result: run.outcome });
                        setAssistantOpen(true);
                      }
                    : undefined
                }
              />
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
