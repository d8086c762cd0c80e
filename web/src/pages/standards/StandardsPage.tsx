import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type DragEvent, type KeyboardEvent } from 'react';
import { ActionMenu, type ActionMenuItem } from '../../components/ActionMenu';
import { Button, EmptyState } from '../../components/Button';
import { ModalDialog } from '../../components/ModalDialog';
import { ExitPresence } from '../../components/motion';
import type { DropRouter } from '../../components/dropRouter';
import { useDropTarget } from '../../components/useDropTarget';
import { filterStandards, rulesFromText, saveStateText, versionDetail, versionTime, EXPORT_NOTE, type StatusFilter } from './library';
import { imagesByRole, MAX_ENABLED_IMAGES, restorableVersions, ROLE_LABELS, searchStandards, type ImageRole, type StandardImage, type StandardRecord } from './records';
import { ProofingViewer } from '../../components/proofing/ProofingViewer';
import { Select } from '../../components/Select';
import type { ImportMode, StandardsEditor } from './editor';
import { folderOf, groupStandards, NEW_FOLDER_NAME, STANDARD_DRAG_TYPE, type StandardFolder } from './folders';

export interface StandardsPageProps {
  editor: StandardsEditor;
  standards: readonly StandardRecord[];
  folders: readonly StandardFolder[];
  usage: ReadonlyMap<string, number>;
  assistant: boolean;
  drops: DropRouter | null;
  toAssetUrl(path: string): string;
}

const CHIPS: { id: StatusFilter; label: string }[] = [
  { id: 'all', label: '全部' },
  { id: 'active', label: '使用中' },
  { id: 'archived', label: '已归档' },
];

type EditorTab = 'text' | 'images';
type Point = { x: number; y: number };
const UNFILED = '';

export function StandardsPage({ editor, standards, folders, usage, assistant, drops, toAssetUrl }: StandardsPageProps) {
  const state = useSyncExternalStore(editor.subscribe, editor.getState);
  const [query, setQuery] = useState('');
  const [filter, setFilter] = useState<StatusFilter>('all');
  const [dragging, setDragging] = useState(false);
  const [rowDragging, setRowDragging] = useState(false);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const [contextMenu, setContextMenu] = useState<{ id: string; at: Point } | null>(null);
  const [newFolder, setNewFolder] = useState<{ text: string; error: string; moveId?: string } | null>(null);
  const [folderRename, setFolderRename] = useState<{ id: string; text: string; error: string } | null>(null);
  const [tab, setTab] = useState<EditorTab>('text');
  const narrowed = query.trim() !== '' || filter !== 'all';
  const expansionKey = `${filter}\n${query}`;
  const [expansion, setExpansion] = useState<{ key: string; collapsed: ReadonlySet<string> }>({ key: expansionKey, collapsed: new Set() });
  const collapsedNow = expansion.key === expansionKey ? expansion.collapsed : EMPTY_SET;
  const selected = standards.find((s) => s.id === state.selectedId) ?? standards[0];
  const shown = useMemo(() => filterStandards(searchStandards(standards, query), filter), [standards, query, filter]);
  const { groups, unfiled } = useMemo(() => groupStandards(shown, folders, narrowed, collapsedNow), [shown, folders, narrowed, collapsedNow]);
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

  const toggleFolder = (id: string) => {
    if (!narrowed) {
      editor.toggleFolder(id);
      return;
    }
    const next = new Set(collapsedNow);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setExpansion({ key: expansionKey, collapsed: next });
  };

  const rowMenu = (s: StandardRecord): ActionMenuItem[] => {
    const current = folderOf(s, folders);
    return [
      { label: '重命名', disabled: s.status === 'archived' || locked, action: () => void editor.startRename(s.id) },
      {
        label: '移动到文件夹',
        items: [
          { label: '未分类', checked: current === null, action: () => void editor.moveToFolder(s.id, null) },
          ...folders.map((f) => ({ label: f.name, checked: current === f.id, action: () => void editor.moveToFolder(s.id, f.id) })),
          { label: '新建文件夹…', separatorBefore: true, action: () => setNewFolder({ text: NEW_FOLDER_NAME, error: '', moveId: s.id }) },
        ],
      },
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
  };

  const dropProps = (folderId: string) => ({
    onDragOver: (event: DragEvent) => {
      if (!event.dataTransfer.types.includes(STANDARD_DRAG_TYPE)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'move';
      if (dropTarget !== folderId) setDropTarget(folderId);
    },
    onDragLeave: () => setDropTarget((t) => (t === folderId ? null : t)),
    onDrop: (event: DragEvent) => {
      const id = event.dataTransfer.getData(STANDARD_DRAG_TYPE);
      setDropTarget(null);
      setRowDragging(false);
      if (!id) return;
      event.preventDefault();
      void editor.moveToFolder(id, folderId || null);
    },
  });

  const rows = (list: readonly StandardRecord[]) => (
    <ul className="standards-rows">
      {list.map((s) => (
        <StandardRow
          key={s.id}
          standard={s}
          selected={s.id === selected?.id}
          locked={locked}
          menu={rowMenu(s)}
          onSelect={() => void editor.select(s.id)}
          onRename={() => void editor.startRename(s.id)}
          onDelete={() => void editor.remove(s.id, usage.get(s.id) ?? 0)}
          onMenuAt={(at) => setContextMenu({ id: s.id, at })}
          onDragState={(on) => {
            setRowDragging(on);
            if (!on) setDropTarget(null);
          }}
        />
      ))}
    </ul>
  );

  const menuStandard = contextMenu ? standards.find((s) => s.id === contextMenu.id) : undefined;
  const renamingFolder = folderRename ? folders.find((f) => f.id === folderRename.id) : undefined;

  return (
    <section className="standards-page" aria-label="规范管理">
      <aside className="standards-list">
        <header className="standards-list-head">
          <div>
            <h2>规范库</h2>
            <span className="standards-count">{`${standards.length} 套 · ${folders.length} 个文件夹`}</span>
          </div>
          <ActionMenu
            label="新建"
            items={[
              { label: '新建规范', action: create },
              { label: '新建文件夹', action: () => setNewFolder({ text: NEW_FOLDER_NAME, error: '' }) },
              { label: '导入规范…', description: state.busy ? '处理中…' : '仅含文字规范', disabled: state.busy, action: () => void editor.chooseImport() },
              { label: '导出规范库…', disabled: state.busy, action: () => void editor.exportPack() },
            ]}
          >
            新建
          </ActionMenu>
        </header>
        <div className="standards-search">
          <input type="search" className="text-input" aria-label="搜索规范" placeholder="搜索名称或标签" value={query} onChange={(e) => setQuery(e.target.value)} />
          {query ? (
            <button type="button" className="button ghost" aria-label="清除搜索" onClick={() => setQuery('')}>
              ×
            </button>
          ) : null}
        </div>
        <div className="segmented standards-chips" role="group" aria-label="规范状态">
          {CHIPS.map((chip) => (
            <button key={chip.id} type="button" aria-pressed={filter === chip.id} onClick={() => setFilter(chip.id)}>
              {chip.label}
            </button>
          ))}
        </div>
        {newFolder ? (
          <NewFolderInput
            initial={newFolder.text}
            error={newFolder.error}
            onCommit={(text) => {
              const outcome = editor.createFolder(text, newFolder.moveId);
              if (outcome.close) setNewFolder(null);
              else setNewFolder({ ...newFolder, text, error: outcome.message });
              return outcome.close;
            }}
            onCancel={() => setNewFolder(null)}
          />
        ) : null}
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
        <div className="standards-tree" role="listbox" aria-label="规范列表">
          {groups.map(({ folder, standards: inFolder, expanded }) => (
            <div key={folder.id} className="standards-folder" role="group" aria-label={folder.name}>
              <div className={`standards-folder-head${dropTarget === folder.id ? ' is-drop-target' : ''}`} {...dropProps(folder.id)}>
                <button type="button" className="standards-folder-toggle" aria-expanded={expanded} onClick={() => toggleFolder(folder.id)}>
                  <span aria-hidden="true">{expanded ? '▾' : '▸'}</span>
                  <span className="standards-folder-name">{folder.name}</span>
                  <span className="standards-folder-count">{inFolder.length}</span>
                </button>
                <ActionMenu
                  label={`文件夹 ${folder.name} 更多操作`}
                  items={[
                    { label: '重命名', action: () => setFolderRename({ id: folder.id, text: folder.name, error: '' }) },
                    { label: '删除文件夹', danger: true, action: () => void editor.deleteFolder(folder.id) },
                  ]}
                >
                  ⋯
                </ActionMenu>
              </div>
              {expanded ? inFolder.length > 0 ? rows(inFolder) : <p className="standards-folder-empty">拖入规范，或在规范上点 ⋯ 移动到此处</p> : null}
            </div>
          ))}
          {folders.length > 0 ? (
            <div className={`standards-unfiled-label${dropTarget === UNFILED ? ' is-drop-target' : ''}`} {...dropProps(UNFILED)}>
              未分类
            </div>
          ) : null}
          {rows(unfiled)}
        </div>
      </aside>
      <div className="standards-editor">
        {selected ? (
          <StandardEditorPane
            key={selected.id}
            editor={editor}
            standard={selected}
            assistant={assistant}
            locked={locked}
            menu={rowMenu(selected)}
            tab={tab}
            onTab={setTab}
            toAssetUrl={toAssetUrl}
          />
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
      {dragging && !rowDragging ? (
        <div className="standards-drop-overlay" role="status">
          <strong>松开以导入规范</strong>
          <span>支持 .lumidra-standard / .lumidra-standard-pack，仅含文字规范</span>
        </div>
      ) : null}
      {contextMenu && menuStandard ? (
        <ActionMenu
          key={`${contextMenu.id}:${contextMenu.at.x}:${contextMenu.at.y}`}
          at={contextMenu.at}
          label={`${menuStandard.name} 更多操作`}
          items={rowMenu(menuStandard)}
          onClose={() => setContextMenu(null)}
        />
      ) : null}
      <ExitPresence>{state.importing ? <ImportDialog editor={editor} standards={standards} /> : null}</ExitPresence>
      <ExitPresence>
        {folderRename && renamingFolder ? (
          <ModalDialog
            title="重命名文件夹"
            onClose={() => setFolderRename(null)}
            footer={
              <>
                <Button kind="secondary" onClick={() => setFolderRename(null)}>
                  取消
                </Button>
                <Button
                  onClick={() => {
                    const error = editor.renameFolder(folderRename.id, folderRename.text);
                    if (error === null) setFolderRename(null);
                    else setFolderRename({ ...folderRename, error });
                  }}
                >
                  保存名称
                </Button>
              </>
            }
          >
            <label className="field">
              名称
              <input value={folderRename.text} onChange={(e) => setFolderRename({ ...folderRename, text: e.target.value, error: '' })} />
            </label>
            {folderRename.error ? <span className="field-error">{folderRename.error}</span> : null}
          </ModalDialog>
        ) : null}
      </ExitPresence>
    </section>
  );
}

const EMPTY_SET: ReadonlySet<string> = new Set();
const ROLE_ORDER: readonly ImageRole[] = ['subject', 'style', 'composition', 'negative'];

function StandardRow({
  standard: s,
  selected,
  locked,
  menu,
  onSelect,
  onRename,
  onDelete,
  onMenuAt,
  onDragState,
}: {
  standard: StandardRecord;
  selected: boolean;
  locked: boolean;
  menu: ActionMenuItem[];
  onSelect(): void;
  onRename(): void;
  onDelete(): void;
  onMenuAt(at: Point): void;
  onDragState(on: boolean): void;
}) {
  const rowRef = useRef<HTMLLIElement>(null);
  // The menu key also raises a contextmenu event: the key already opened the menu below the row.
  const fromKey = useRef(false);
  const below = () => {
    const r = rowRef.current?.getBoundingClientRect();
    onMenuAt(r ? { x: r.left + 8, y: r.bottom } : { x: 8, y: 8 });
  };
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'F2') {
      event.preventDefault();
      if (s.status !== 'archived') onRename();
    } else if (event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) {
      event.preventDefault();
      fromKey.current = true;
      below();
    } else if (event.key === 'Delete') {
      event.preventDefault();
      onDelete();
    }
  };
  return (
    <li
      ref={rowRef}
      className={`standards-row${selected ? ' is-selected' : ''}`}
      role="option"
      aria-selected={selected}
      draggable={!locked}
      onDragStart={(event) => {
        event.dataTransfer.setData(STANDARD_DRAG_TYPE, s.id);
        event.dataTransfer.effectAllowed = 'move';
        onDragState(true);
      }}
      onDragEnd={() => onDragState(false)}
      onContextMenu={(event) => {
        event.preventDefault();
        if (fromKey.current) {
          fromKey.current = false;
          return;
        }
        onMenuAt({ x: event.clientX, y: event.clientY });
      }}
    >
      <button
        type="button"
        className="standards-row-main"
        disabled={locked}
        onClick={onSelect}
        onKeyDown={onKeyDown}
        onKeyUp={() => {
          fromKey.current = false;
        }}
      >
        <span className="standards-row-name">{s.name}</span>
        {s.status === 'archived' ? <span className="status">已归档</span> : null}
        <span className="standards-row-version">{`v${s.version}`}</span>
      </button>
      <ActionMenu label={`${s.name} 更多操作`} items={menu}>
        ⋯
      </ActionMenu>
    </li>
  );
}

function NewFolderInput({ initial, error, onCommit, onCancel }: { initial: string; error: string; onCommit(text: string): boolean; onCancel(): void }) {
  const [text, setText] = useState(initial);
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  const commit = () => {
    if (done.current) return;
    if (onCommit(text)) done.current = true;
    // A refused name keeps the focus in the input.
    else window.setTimeout(() => ref.current?.focus(), 0);
  };
  return (
    <div className="standards-new-folder">
      <input
        ref={ref}
        aria-label="文件夹名称"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            commit();
          } else if (e.key === 'Escape') {
            e.preventDefault();
            done.current = true;
            onCancel();
          }
        }}
        onBlur={commit}
      />
      {error ? <span className="field-error">{error}</span> : null}
    </div>
  );
}

function StandardEditorPane({
  editor,
  standard,
  assistant,
  locked,
  menu,
  tab,
  onTab,
  toAssetUrl,
}: {
  editor: StandardsEditor;
  standard: StandardRecord;
  assistant: boolean;
  locked: boolean;
  menu: ActionMenuItem[];
  tab: EditorTab;
  onTab(tab: EditorTab): void;
  toAssetUrl(path: string): string;
}) {
  const state = useSyncExternalStore(editor.subscribe, editor.getState);
  const archived = standard.status === 'archived';
  const [text, setText] = useState(standard.rules.join('\n'));
  const [tagInput, setTagInput] = useState<string | null>(null);
  const [tagError, setTagError] = useState('');
  const [instruction, setInstruction] = useState('');
  const [versionsOpen, setVersionsOpen] = useState(false);
  const renaming = state.renaming?.id === standard.id ? state.renaming : null;
  const renameRef = useRef<HTMLInputElement>(null);
  const tabRefs = { text: useRef<HTMLButtonElement>(null), images: useRef<HTMLButtonElement>(null) };
  const renameOpen = renaming !== null;

  // Rules changed from outside (AI, restore, import): the text follows them.
  useEffect(() => {
    if (rulesFromText(text).join('\n') !== standard.rules.join('\n')) setText(standard.rules.join('\n'));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [standard.rules]);

  useEffect(() => {
    if (!renameOpen) return;
    renameRef.current?.focus();
    renameRef.current?.select();
  }, [renameOpen]);

  const applyTag = (close: boolean, typed = tagInput ?? '') => {
    const error = editor.addTags(typed);
    setTagError(error ?? '');
    if (!error) setTagInput(close || !typed.trim() ? null : '');
  };

  const switchTab = (next: EditorTab) => {
    onTab(next);
    tabRefs[next].current?.focus();
  };
  const onTabKey = (event: KeyboardEvent) => {
    const next: EditorTab | null =
      event.key === 'ArrowLeft' || event.key === 'ArrowRight' ? (tab === 'text' ? 'images' : 'text') : event.key === 'Home' ? 'text' : event.key === 'End' ? 'images' : null;
    if (!next) return;
    event.preventDefault();
    switchTab(next);
  };

  return (
    <article className="standard-editor" aria-label={standard.name}>
      <header className="standard-editor-head">
        {renaming ? (
          <div className="standard-rename">
            <input
              ref={renameRef}
              aria-label="规范名称"
              value={renaming.text}
              onChange={(e) => editor.setRenameText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  editor.applyRename();
                }
                if (e.key === 'Escape') {
                  e.preventDefault();
                  editor.cancelRename();
                }
              }}
              onBlur={() => editor.applyRename()}
            />
            {renaming.error ? <span className="field-error">{renaming.error}</span> : null}
          </div>
        ) : (
          <button type="button" className="standard-name" aria-label="重命名规范" disabled={archived} onClick={() => void editor.startRename(standard.id)}>
            <h2 className="clamp-2" title={standard.name}>
              {standard.name}
            </h2>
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
              onPaste={(e) => {
                const pasted = e.clipboardData.getData('text');
                if (!/[,，\r\n]/.test(pasted)) return;
                e.preventDefault();
                applyTag(false, `${tagInput}${pasted}`);
              }}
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
            <span className="standard-history-long">历史版本</span>
            <span className="standard-history-short">历史</span>
            {` v${standard.version}`}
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
      <div className="segmented standard-tabs" role="tablist" aria-label="规范内容">
        {(['text', 'images'] as const).map((id) => (
          <button
            key={id}
            ref={tabRefs[id]}
            type="button"
            role="tab"
            id={`standard-tab-${id}`}
            aria-selected={tab === id}
            aria-controls={`standard-panel-${id}`}
            tabIndex={tab === id ? 0 : -1}
            onClick={() => onTab(id)}
            onKeyDown={onTabKey}
          >
            {id === 'text' ? `文字规范 ${standard.rules.length}` : `图片规范 ${standard.images.length}`}
          </button>
        ))}
      </div>
      {tab === 'text' ? (
        <div role="tabpanel" id="standard-panel-text" aria-labelledby="standard-tab-text" className="standard-text-panel">
          <label className="standard-rules">
            <span>
              规则内容 · 每行一条规则 <span className="standard-rules-count">{`${standard.rules.length} 条`}</span>
            </span>
            <textarea
              className="text-input"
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
              className="text-input"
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
        </div>
      ) : (
        <div role="tabpanel" id="standard-panel-images" aria-labelledby="standard-tab-images">
          <StandardImagesPanel editor={editor} standard={standard} disabled={archived || state.busy} adding={state.addingImages} toAssetUrl={toAssetUrl} />
        </div>
      )}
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

function StandardImagesPanel({
  editor,
  standard,
  disabled,
  adding,
  toAssetUrl,
}: {
  editor: StandardsEditor;
  standard: StandardRecord;
  disabled: boolean;
  adding: boolean;
  toAssetUrl(path: string): string;
}) {
  const [open, setOpen] = useState<string | null>(null);
  const [viewer, setViewer] = useState<number | null>(null);
  const groups = imagesByRole(standard.images);
  const ordered = ROLE_ORDER.flatMap((role) => groups[role]);
  const enabled = standard.images.filter((i) => i.enabled).length;
  const label = (image: StandardImage) => image.title || ROLE_LABELS[image.role];
  return (
    <div className="standard-images">
      <div className="standard-images-head">
        <span>{`已启用 ${enabled} / ${MAX_ENABLED_IMAGES} 张参考图`}</span>
        <Button kind="secondary" icon="image" disabled={disabled || adding} onClick={() => void editor.addImages()}>
          {adding ? '导入中…' : '添加图片'}
        </Button>
      </div>
      {standard.images.length === 0 ? (
        <EmptyState
          icon="image"
          title="用参考图补充规范"
          text={
            <>
              添加图片后，可以指定主体、风格、构图或反例，并填写需要保留的特征。
              <br />
              启用的图片会随这套规范一起用于帮写。
            </>
          }
        />
      ) : (
        ROLE_ORDER.filter((role) => groups[role].length > 0).map((role) => (
          <section key={role} className="standard-image-group" aria-label={ROLE_LABELS[role]}>
            <h3>
              {ROLE_LABELS[role]} <span className="standard-image-count">{groups[role].length}</span>
            </h3>
            <ul className="standard-image-cards">
              {groups[role].map((image, index) => (
                <li key={image.id} className={`standard-image-card${image.enabled ? '' : ' is-disabled'}`}>
                  <button type="button" className="standard-image-thumb" aria-label={`查看 ${label(image)}`} onClick={() => setViewer(ordered.indexOf(image))}>
                    <img src={toAssetUrl(image.thumbnail || image.localPath)} alt="" loading="lazy" />
                  </button>
                  <span className="standard-image-title">{label(image)}</span>
                  <label className="standard-image-enabled">
                    <input type="checkbox" checked={image.enabled} disabled={disabled} onChange={(e) => editor.setImageEnabled(image.id, e.target.checked)} />
                    启用
                  </label>
                  <button type="button" className="button ghost" aria-expanded={open === image.id} onClick={() => setOpen(open === image.id ? null : image.id)}>
                    {open === image.id ? '收起设置' : '编辑图片规范'}
                  </button>
                  {open === image.id ? (
                    <div className="standard-image-settings">
                      <label className="field">
                        标题
                        <DraftField value={image.title} disabled={disabled} onChange={(v) => editor.setImageField(image.id, 'title', v)} />
                      </label>
                      <label className="field">
                        备注
                        <DraftField value={image.note} disabled={disabled} multiline onChange={(v) => editor.setImageField(image.id, 'note', v)} />
                      </label>
                      <label className="field">
                        角色
                        <Select aria-label="角色" value={image.role} disabled={disabled} onChange={(e) => editor.setImageField(image.id, 'role', e.target.value)}>
                          {ROLE_ORDER.map((r) => (
                            <option key={r} value={r}>
                              {ROLE_LABELS[r]}
                            </option>
                          ))}
                        </Select>
                      </label>
                      <div className="standard-image-actions">
                        <Button
                          kind="ghost"
                          disabled={disabled || index === 0}
                          title={index === 0 ? '已经是当前角色的第一张' : undefined}
                          onClick={() => editor.moveImage(image.id, 'up')}
                        >
                          上移
                        </Button>
                        <Button
                          kind="ghost"
                          disabled={disabled || index === groups[role].length - 1}
                          title={index === groups[role].length - 1 ? '已经是当前角色的最后一张' : undefined}
                          onClick={() => editor.moveImage(image.id, 'down')}
                        >
                          下移
                        </Button>
                        <Button kind="ghost" disabled={disabled} onClick={() => editor.removeImage(image.id)}>
                          删除
                        </Button>
                      </div>
                    </div>
                  ) : null}
                </li>
              ))}
            </ul>
          </section>
        ))
      )}
      {viewer !== null && ordered.length > 0 ? (
        <ProofingViewer
          sources={ordered.map((image) => ({
            id: image.id,
            src: toAssetUrl(image.localPath),
            fallbackSrc: image.thumbnail ? toAssetUrl(image.thumbnail) : undefined,
            label: label(image),
          }))}
          initialIndex={Math.max(0, viewer)}
          onClose={() => setViewer(null)}
        />
      ) : null}
    </div>
  );
}

/** A text field that keeps what is typed while the record stores its trimmed form. */
function DraftField({ value, disabled, multiline, onChange }: { value: string; disabled: boolean; multiline?: boolean; onChange(value: string): void }) {
  const [text, setText] = useState(value);
  useEffect(() => {
    if (text.trim() !== value) setText(value);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [value]);
  const change = (next: string) => {
    setText(next);
    onChange(next);
  };
  return multiline ? (
    <textarea rows={2} value={text} disabled={disabled} onChange={(e) => change(e.target.value)} />
  ) : (
    <input value={text} disabled={disabled} onChange={(e) => change(e.target.value)} />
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
      closeLabel="关闭导入窗口"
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
          <Select aria-label="替换目标" value={target ?? ''} onChange={(e) => setTarget(e.target.value || null)}>
            {standards.map((s) => (
              <option key={s.id} value={s.id}>{`${s.name} · v${s.version}`}</option>
            ))}
          </Select>
        </label>
      ) : null}
      {mode === 'replace' ? <p className="import-note">替换前会自动备份当前 workspace.json；备份失败时不会修改任何规范。</p> : null}
    </ModalDialog>
  );
}
