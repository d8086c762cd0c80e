import { useEffect, useRef, useState } from 'react';

export function NewFolderInput({ initial, error, onCommit, onCancel }: { initial: string; error: string; onCommit(text: string): boolean; onCancel(): void }) {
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
