// The dialog that renames a node group; a blank name is refused in place.

export interface RenameState {
  id: string;
  name: string;
  error: string;
}

export interface CanvasNameDialogProps {
  rename: RenameState;
  onChange(next: RenameState | null): void;
  onSave(id: string, name: string): void;
}

export function CanvasNameDialog({ rename, onChange, onSave }: CanvasNameDialogProps) {
  return (
    <div className="canvas-name-dialog" role="dialog" aria-modal="true" aria-label="修改节点组名称">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          const name = rename.name.trim();
          if (!name) {
            onChange({ ...rename, error: '请填写名称' });
            return;
          }
          onSave(rename.id, name);
        }}
        onKeyDown={(e) => e.key === 'Escape' && onChange(null)}
      >
        <h3>修改节点组名称</h3>
        <label>
          名称
          <input className="text-input" value={rename.name} autoFocus onChange={(e) => onChange({ ...rename, name: e.target.value, error: '' })} />
        </label>
        {rename.error ? <p role="alert">{rename.error}</p> : null}
        <button type="button" className="button secondary" onClick={() => onChange(null)}>
          取消
        </button>
        <button type="submit" className="button primary">
          保存名称
        </button>
      </form>
    </div>
  );
}
