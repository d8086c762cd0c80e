import { useMemo, useState, useSyncExternalStore, type DragEvent } from 'react';
import { ActionMenu, type ActionMenuItem } from '../../components/ActionMenu';
import { Button, EmptyState } from '../../components/Button';
import { ModalDialog } from '../../components/ModalDialog';
import { ExitPresence } from '../../components/motion';
import type { DropRouter } from '../../components/dropRouter';
import { useDropTarget } from '../../components/useDropTarget';
import { filterStandards, type StatusFilter } from './library';
import { searchStandards, type StandardRecord } from './records';
import type { StandardsEditor } from './editor';
import { folderOf, groupStandards, NEW_FOLDER_NAME, STANDARD_DRAG_TYPE, type StandardFolder } from './folders';
import { ImportDialog } from './ImportDialog';
import { NewFolderInput } from './NewFolderInput';
import { StandardEditorPane, type EditorTab } from './StandardEditorPane';
import { StandardRow, type Point } from './StandardRow';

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
