import { useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent } from 'react';
import { ActionMenu, type ActionMenuItem } from '../../components/ActionMenu';
import { Button } from '../../components/Button';
import { ModalDialog } from '../../components/ModalDialog';
import { ExitPresence } from '../../components/motion';
import type { StandardsEditor } from './editor';
import { rulesFromText, saveStateText, versionDetail, versionTime } from './library';
import { restorableVersions, type StandardRecord } from './records';
import { StandardImagesPanel } from './StandardImagesPanel';

export type EditorTab = 'text' | 'images';

export function StandardEditorPane({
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
