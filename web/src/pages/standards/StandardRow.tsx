import { useRef, type KeyboardEvent } from 'react';
import { ActionMenu, type ActionMenuItem } from '../../components/ActionMenu';
import { STANDARD_DRAG_TYPE } from './folders';
import type { StandardRecord } from './records';

export type Point = { x: number; y: number };

export function StandardRow({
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
