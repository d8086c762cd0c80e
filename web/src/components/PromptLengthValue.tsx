import { useEffect, useRef, useState } from 'react';
import { parsePromptLength } from './promptLength';

export function PromptLengthValue({ value, onChange }: { value: number; onChange: (value: number) => void }) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(String(value));
  const inputRef = useRef<HTMLInputElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const refocus = useRef(false);

  useEffect(() => {
    if (editing) {
      inputRef.current?.focus();
      inputRef.current?.select();
    } else if (refocus.current) {
      refocus.current = false;
      buttonRef.current?.focus();
    }
  }, [editing]);

  const apply = () => {
    const next = parsePromptLength(draft);
    if (next !== null && next !== value) onChange(next);
    setEditing(false);
  };

  return (
    <span className="prompt-length-value">
      {editing ? (
        <input
          ref={inputRef}
          type="number"
          min={100}
          max={1000}
          step={100}
          aria-label="输入提示词长度"
          value={draft}
          onChange={(event) => setDraft(event.target.value)}
          onBlur={apply}
          onKeyDown={(event) => {
            if (event.key === 'Enter') {
              event.preventDefault();
              refocus.current = true;
              apply();
            } else if (event.key === 'Escape') {
              event.preventDefault();
              refocus.current = true;
              setEditing(false);
            }
          }}
        />
      ) : (
        <button
          ref={buttonRef}
          type="button"
          title="点击输入长度（100–1000 字，步长 100）"
          aria-label={`编辑提示词长度，当前 ${value} 字`}
          onClick={() => {
            setDraft(String(value));
            setEditing(true);
          }}
        >
          {value}
        </button>
      )}
      <span>字</span>
    </span>
  );
}
