import { useEffect, useMemo, useState, useSyncExternalStore, type KeyboardEvent } from 'react';
import { ActionMenu, type ActionMenuItem } from '../../components/ActionMenu';
import { Button, EmptyState } from '../../components/Button';
import { ModalDialog } from '../../components/ModalDialog';
import { ExitPresence } from '../../components/motion';
import type { DropRouter } from '../../components/dropRouter';
import { useDropTarget } from '../../components/useDropTarget';
import { filterStandards, rulesFromText, saveStateText, versionDetail, versionTime, EXPORT_NOTE, type StatusFilter } from './library';
import { restorableVersions, searchStandards, type StandardRecord } from './records';
import type { ImportMode, StandardsEditor } from './editor';

export interface StandardsPageProps {
  editor: StandardsEditor;
  standards: readonly StandardRecord[];
  usage: ReadonlyMap<string, number>;
  assistant: boolean;
  drops: DropRouter | null;
}

const CHIPS: { id: StatusFilter; label: string }[] = [
  { id: 'all', label: '全部' },
  { id: 'active', label: '使用中' },
  { id: 'archived', label: '已归档' },
];

export function StandardsPage({ editor, standards, usage, assistant, drops }: StandardsPageProps) {
  const state = useSyncExternalStore(editor.subscribe, editor.getState);
  const [query, setQuery] = useState('');
  const [filter, setFilter] = useState<StatusFilter>('all');
  const [dragging, setDragging] = useState(false);
  const selected = standards.find((s) => s.id === state.selectedId) ?? standards[0];
  const shown = useMemo(() => filterStandards(searchStandards(standards, query), filter), [standards, query, filter]);
  const locked = state.busy || state.aiRunning;

  useDropTarget(drops, (event) => {
    if (event.type === 'enter') setDragging(true);
    else if (event.type === 'leave') setDragging(false);
    else if (event.type === 'drop') {
      setDragging(false);
      editor.dropImport(event.paths);
    }
  });

  const create = () => {
    setQuery('');
    setFilter('all');
    editor.createStandard();
  };

  const rowMenu = (s: StandardRecord): ActionMenuItem[] => [
    { label: '导出这套规范', description: state.busy ? '处理中…' : undefined, disabled: state.busy, action: () => void editor.exportOne(s.id) },
    s.status === 'archived'
      ? { label: '恢复归档', action: () => void editor.unarchive(s.id) }
      : {
          label: '归档',
          disabled: s.status !== 'active' || (s.id === selected?.id && state.saveState !== 'saved'),
          title: s.id === selected?.id && state.saveState === 'saving' ? '保存完成后可归档' : undefined,
          action: () => void editor.archive(s.id),
        },
    { label: '永久删除', danger: true, disabled: state.busy, action: () => void editor.remove(s.id, usage.get(s.id) ?? 0) },
  ];

  const onRowKey = (event: KeyboardEvent, s: StandardRecord) => {
    if (event.key === 'Delete') {
      event.preventDefault();
      void editor.remove(s.id, usage.get(s.id) ?? 0);
    }
  };

  return (
    <section className="standards-page" aria-label="规范管理">
      <aside className="standards-list">
        <header className="standards-list-head">
          <div>
            <h2>规范库</h2>
            <span className="standards-count">{`${standards.length} 套 · 0 个文件夹`}</span>
          </div>
          <ActionMenu
            label="新建"
            items={[
              { label: '新建规范', action: create },
              { label: '导入规范…', description: state.busy ? '处理中…' : '仅含文字规范', disabled: state.busy, action: () => void editor.chooseImport() },
              { label: '导出规范库…', disabled: state.busy, action: () => void editor.exportPack() },
            ]}
          >
            新建
          </ActionMenu>
        </header>
        <div className="standards-search">
          <input type="search" aria-label="搜索规范" placeholder="搜索名称或标签" value={query} onChange={(e) => setQuery(e.target.value)} />
          {query ? (
            <button type="button" className="button ghost" aria-label="清除搜索" onClick={() => setQuery('')}>
              ×
            </button>
          ) : null}
        </div>
        <div className="segmented standards-chips" role="group" aria-label="规范状态">
          {CHIPS.map((chip) => (
            <button key={chip.id} type="button" aria-pressed={filter === chip.id} className={filter === chip.id ? 'active' : ''} onClick={() => setFilter(chip.id)}>
              {chip.label}
            </button>
          ))}
        </div>
        {standards.length > 0 && shown.length === 0 ? (
          <div className="standards-no-match">
            <p>没有匹配的规范</p>
            <Button
              kind="secondary"
              onClick={() => {
                setQuery('');
                setFilter('all');
              }}
            >
              清除搜索和筛选
            </Button>
          </div>
        ) : null}
        <ul className="standards-rows" role="listbox" aria-label="规范列表">
          {shown.map((s) => (
            <li key={s.id} className={`standards-row${s.id === selected?.id ? ' is-selected' : ''}`} role="option" aria-selected={s.id === selected?.id}>
              <button type="button" className="standards-row-main" disabled={locked} onClick={() => void editor.select(s.id)} onKeyDown={(e) => onRowKey(e, s)}>
                <span className="standards-row-name">{s.name}</span>
                {s.status === 'archived' ? <span className="status">已归档</span> : null}
                <span className="standards-row-version">{`v${s.version}`}</span>
              </button>
              <ActionMenu label={`${s.name} 更多操作`} items={rowMenu(s)}>
                ⋯
              </ActionMenu>
            </li>
          ))}
        </ul>
      </aside>
      <div className="standards-editor">
        {selected ? (
          <StandardEditorPane key={selected.id} editor={editor} standard={selected} assistant={assistant} locked={locked} menu={rowMenu(selected)} />
        ) : (
          <EmptyState
            icon="standards"
            title="还没有设计规范"
            text="可以创建一套空白规范，或从 Lumidra 规范文件导入。"
            action={
              <>
                <Button kind="secondary" onClick={() => void editor.chooseImport()} disabled={state.busy}>
                  导入规范
                </Button>
                <Button onClick={create}>创建空白规范</Button>
              </>
            }
          />
        )}
      </div>
      {dragging ? (
        <div className="standards-drop-overlay" role="status">
          <strong>松开以导入规范</strong>
          <span>支持 .lumidra-standard / .lumidra-standard-pack，仅含文字规范</span>
        </div>
      ) : null}
      <ExitPresence>{state.importing ? <ImportDialog editor={editor} standards={standards} /> : null}</ExitPresence>
    </section>
  );
}

function StandardEditorPane({
  editor,
  standard,
  assistant,
  locked,
  menu,
}: {
  editor: StandardsEditor;
  standard: StandardRecord;
  assistant: boolean;
  locked: boolean;
  menu: ActionMenuItem[];
}) {
  const state = useSyncExternalStore(editor.subscribe, editor.getState);
  const archived = standard.status === 'archived';
  const [text, setText] = useState(standard.rules.join('\n'));
  const [renaming, setRenaming] = useState<string | null>(null);
  const [renameError, setRenameError] = useState('');
  const [tagInput, setTagInput] = useState<string | null>(null);
  const [tagError, setTagError] = useState('');
  const [instruction, setInstruction] = useState('');
  const [versionsOpen, setVersionsOpen] = useState(false);

  // Rules changed from outside (AI, restore, import): the text follows them.
  useEffect(() => {
    if (rulesFromText(text).join('\n') !== standard.rules.join('\n')) setText(standard.rules.join('\n'));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [standard.rules]);

  const applyRename = () => {
    if (renaming === null) return;
    const error = editor.rename(standard.id, renaming);
    if (error) setRenameError(error);
    else {
      setRenaming(null);
      setRenameError('');
    }
  };
  const applyTag = (close: boolean) => {
    const typed = tagInput ?? '';
    const error = editor.addTags(typed);
    setTagError(error ?? '');
    if (!error) setTagInput(close || !typed.trim() ? null : '');
  };

  return (
    <article className="standard-editor" aria-label={standard.name}>
      <header className="standard-editor-head">
        {renaming !== null ? (
          <div className="standard-rename">
            <input
              aria-label="规范名称"
              autoFocus
              value={renaming}
              onChange={(e) => setRenaming(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') applyRename();
                if (e.key === 'Escape') {
                  setRenaming(null);
                  setRenameError('');
                }
              }}
              onBlur={applyRename}
            />
            {renameError ? <span className="field-error">{renameError}</span> : null}
          </div>
        ) : (
          <button type="button" className="standard-name" aria-label="重命名规范" disabled={archived} onClick={() => setRenaming(standard.name)}>
            <h2>{standard.name}</h2>
          </button>
        )}
        <p className="standard-save-state" aria-live="polite">
          {saveStateText(standard, state.saveState)}
          {state.saveState === 'error' ? (
            <button type="button" className="button ghost" onClick={() => editor.retry()}>
              重试
            </button>
          ) : null}
        </p>
        <div className="standard-tags">
          {standard.tags.map((tag) => (
            <span key={tag} className="standard-tag">
              {tag}
              <button type="button" aria-label={`删除标签 ${tag}`} disabled={archived} onClick={() => editor.removeTag(tag)}>
                ×
              </button>
            </span>
          ))}
          {tagInput !== null ? (
            <input
              aria-label="添加标签"
              placeholder="输入标签"
              autoFocus
              value={tagInput}
              onChange={(e) => setTagInput(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') applyTag(false);
                if (e.key === 'Escape') setTagInput(null);
                if (e.key === 'Backspace' && tagInput === '' && standard.tags.length > 0) editor.removeTag(standard.tags[standard.tags.length - 1]!);
              }}
              onBlur={() => applyTag(true)}
            />
          ) : (
            <button type="button" className="button ghost" aria-label="标签" disabled={archived} onClick={() => setTagInput('')}>
              +
            </button>
          )}
          {tagError ? <span className="field-error">{tagError}</span> : null}
        </div>
        <div className="standard-editor-actions">
          <Button kind="secondary" icon="history" onClick={() => setVersionsOpen(true)}>
            {`历史版本 v${standard.version}`}
          </Button>
          <ActionMenu label={`${standard.name} 更多操作`} items={menu}>
            ⋯
          </ActionMenu>
        </div>
      </header>
      {archived ? (
        <p className="standard-archive-bar">
          已归档的规范不能编辑 ·{' '}
          <button type="button" className="button ghost" onClick={() => void editor.unarchive(standard.id)}>
            恢复归档
          </button>
        </p>
      ) : null}
      <label className="standard-rules">
        <span>
          规则内容 · 每行一条规则 <span className="standard-rules-count">{`${standard.rules.length} 条`}</span>
        </span>
        <textarea
          rows={10}
          placeholder="从第一条规则开始，例如：主体清晰完整，保留真实材质。"
          value={text}
          readOnly={archived}
          disabled={locked}
          onChange={(e) => {
            setText(e.target.value);
            editor.setRules(rulesFromText(e.target.value));
          }}
        />
      </label>
      <div className="standard-ai" title={aiTitle(standard, assistant)}>
        <input
          aria-label="AI 修改要求"
          placeholder={aiTitle(standard, assistant) ?? '描述你想如何修改规则…'}
          value={instruction}
          onChange={(e) => setInstruction(e.target.value)}
        />
        <Button
          kind="secondary"
          icon="spark"
          loading={state.aiRunning}
          disabled={!instruction.trim() || aiTitle(standard, assistant) !== undefined}
          onClick={async () => {
            if (await editor.aiModify(instruction)) setInstruction('');
          }}
        >
          AI 帮改
        </Button>
      </div>
      <ExitPresence>
        {versionsOpen ? (
          <ModalDialog title="历史版本" onClose={() => setVersionsOpen(false)}>
            <VersionHistory standard={standard} onRestore={(v) => void editor.restoreVersion(v).then(() => setVersionsOpen(false))} />
          </ModalDialog>
        ) : null}
      </ExitPresence>
    </article>
  );
}

function aiTitle(standard: StandardRecord, assistant: boolean): string | undefined {
  if (!assistant) return '规范 AI 助手未由管理员启用，无法使用 AI 帮改。';
  if (standard.status === 'archived') return '请先恢复归档';
  if (!standard.rules.some((r) => r.trim())) return '请先填写至少一条规范规则';
  return undefined;
}

function VersionHistory({ standard, onRestore }: { standard: StandardRecord; onRestore: (version: number) => void }) {
  const older = restorableVersions(standard);
  const archived = standard.status === 'archived';
  if (older.length === 0) return <p className="version-empty">还没有旧版本。保存几次修改后，这里可以恢复之前的规则。</p>;
  return (
    <div className="version-history">
      <p>{`最近 ${older.length} 个旧版本。恢复后会保存为新版本。`}</p>
      <p className="version-current">{`当前 v${standard.version}`}</p>
      <ul>
        {older.map((v) => (
          <li key={v.version} className="version-entry">
            <strong>{`v${v.version} · ${versionTime(v.createdAt)}`}</strong>
            <span>{versionDetail(v)}</span>
            <Button kind="secondary" disabled={archived} title={archived ? '请先恢复归档' : undefined} onClick={() => onRestore(v.version)}>
              恢复此版本
            </Button>
          </li>
        ))}
      </ul>
    </div>
  );
}

function ImportDialog({ editor, standards }: { editor: StandardsEditor; standards: readonly StandardRecord[] }) {
  const state = useSyncExternalStore(editor.subscribe, editor.getState);
  const [mode, setMode] = useState<ImportMode>('new');
  const [target, setTarget] = useState<string | null>(standards[0]?.id ?? null);
  const dialog = state.importing;
  if (!dialog) return null;
  const { preview } = dialog;
  const single = preview.kind === 'single';
  const items = Array.isArray(preview.items) ? preview.items : [];
  const modes: { id: ImportMode; label: string; note: string }[] = [
    { id: 'new', label: '新建', note: '保留原 ID；冲突时自动生成新 ID' },
    { id: 'merge', label: '合并', note: '按 ID 或唯一名称匹配，导入内容会保存为新版本' },
    { id: 'replace', label: '替换', note: single ? '覆盖选中的本地规范并保留其 ID' : '备份后替换整个规范库' },
  ];
  return (
    <ModalDialog
      title="导入规范"
      onClose={() => editor.closeImport()}
      footer={
        <Button loading={dialog.running} disabled={mode === 'replace' && single && !target} onClick={() => void editor.applyImport(mode, target)}>
          {dialog.running ? '正在导入…' : '确认导入'}
        </Button>
      }
    >
      <p className="import-kind">
        {single ? '单条规范' : '完整规范包'} · {`${((Number(preview.sizeBytes) || 0) / 1024).toFixed(1)} KB`}
      </p>
      <p>{`${Number(preview.standardCount) || 0} 套规范`}</p>
      <p>{`${Number(preview.totalRulesCount) || 0} 条规则 · ${Number(preview.totalVersionsCount) || 0} 个历史版本`}</p>
      {preview.source || preview.exportedBy ? <p>{String(preview.source || preview.exportedBy)}</p> : null}
      <p className="import-note">{EXPORT_NOTE}</p>
      <ul className="import-items">
        {items.slice(0, 6).map((item, i) => (
          <li key={i}>
            <strong>{String(item.name ?? '')}</strong> {`v${Number(item.version) || 0} · ${Number(item.rulesCount) || 0} 条规则`}{' '}
            <span className="status">{item.status === 'active' ? `v${Number(item.version) || 0}` : '未保存修改'}</span>
          </li>
        ))}
      </ul>
      {items.length > 6 ? <p>{`另有 ${items.length - 6} 套规范`}</p> : null}
      <fieldset className="import-modes">
        <legend>导入方式</legend>
        {modes.map((m) => (
          <label key={m.id}>
            <input type="radio" name="import-mode" value={m.id} checked={mode === m.id} onChange={() => setMode(m.id)} />
            <strong>{m.label}</strong> <span>{m.note}</span>
          </label>
        ))}
      </fieldset>
      {mode === 'replace' && single ? (
        <label>
          替换目标
          <select value={target ?? ''} onChange={(e) => setTarget(e.target.value || null)}>
            {standards.map((s) => (
              <option key={s.id} value={s.id}>{`${s.name} · v${s.version}`}</option>
            ))}
          </select>
        </label>
      ) : null}
      {mode === 'replace' ? <p className="import-note">替换前会自动备份当前 workspace.json；备份失败时不会修改任何规范。</p> : null}
    </ModalDialog>
  );
}
