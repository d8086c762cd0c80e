import { useState, useSyncExternalStore } from 'react';
import { Button } from '../../components/Button';
import { ModalDialog } from '../../components/ModalDialog';
import { Select } from '../../components/Select';
import type { ImportMode, StandardsEditor } from './editor';
import { EXPORT_NOTE } from './library';
import type { StandardRecord } from './records';

export function ImportDialog({ editor, standards }: { editor: StandardsEditor; standards: readonly StandardRecord[] }) {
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
