import { useEffect, useId, useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { focusableIn, openModals } from './focus';
import { Icon } from './Icon';
import { MotionLayer, useMotionState } from './motion';

/** The last open modal dialog in the document is the one that handles keys. */
function isTopmost(section: HTMLElement): boolean {
  const all = openModals(section.ownerDocument);
  return all[all.length - 1] === section;
}

export interface ModalDialogProps {
  title: ReactNode;
  onClose: () => void;
  children: ReactNode;
  footer?: ReactNode;
  className?: string;
  restoreFocus?: () => HTMLElement | null | undefined;
  initialFocus?: string;
  /** The close button's accessible name ("关闭编辑窗口" unless a dialog names its own). */
  closeLabel?: string;
}

export function ModalDialog({ title, onClose, children, footer, className, restoreFocus, initialFocus, closeLabel = '关闭编辑窗口' }: ModalDialogProps) {
  const sectionRef = useRef<HTMLElement>(null);
  const headingId = useId();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  // While it plays its exit (inside ExitPresence) the dialog is gone for the
  // keyboard: its keys unbind and the focus goes back at once.
  const open = useMotionState() === 'open';

  useEffect(() => {
    const section = sectionRef.current;
    if (!section || !open) return;
    const before = section.ownerDocument.activeElement as HTMLElement | null;
    const initial =
      (initialFocus ? section.querySelector<HTMLElement>(initialFocus) : null) ??
      section.querySelector<HTMLElement>('textarea:not([disabled]), input:not([disabled])') ??
      section.querySelector<HTMLElement>('button:not([disabled])');
    initial?.focus();

    const onKey = (event: KeyboardEvent) => {
      // A control inside (an open menu or list) has taken the key.
      if (event.defaultPrevented || !isTopmost(section)) return;
      if (event.key === 'Escape') {
        if (event.isComposing) return;
        const from = event.target as HTMLElement | null;
        if (from?.closest?.('[data-select-menu="true"]') || from?.getAttribute?.('aria-expanded') === 'true') return;
        event.preventDefault();
        closeRef.current();
        return;
      }
      if (event.key !== 'Tab') return;
      const items = focusableIn(section);
      if (items.length === 0) return;
      const active = section.ownerDocument.activeElement as HTMLElement | null;
      const index = active ? items.indexOf(active) : -1;
      if (index === -1 || !section.contains(active)) {
        event.preventDefault();
        (event.shiftKey ? items[items.length - 1] : items[0])?.focus();
        return;
      }
      if (!event.shiftKey && index === items.length - 1) {
        event.preventDefault();
        items[0]?.focus();
      } else if (event.shiftKey && index === 0) {
        event.preventDefault();
        items[items.length - 1]?.focus();
      }
    };
    section.ownerDocument.addEventListener('keydown', onKey);
    return () => {
      section.ownerDocument.removeEventListener('keydown', onKey);
      const target = restoreFocus?.() ?? before;
      if (target && target.isConnected) target.focus({ preventScroll: true });
    };
    // The dialog binds its keys once while it is open.
  }, [open]);

  return createPortal(
    <MotionLayer
      className="editor-dialog-backdrop"
      onMouseDown={(event) => {
        if (open && event.target === event.currentTarget) onClose();
      }}
    >
      <section
        ref={sectionRef}
        className={`editor-dialog${className ? ` ${className}` : ''}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={headingId}
        data-motion={open ? 'open' : 'exit'}
      >
        <header className="editor-dialog-header">
          <h2 id={headingId} className="clamp-2" title={typeof title === 'string' ? title : undefined}>
            {title}
          </h2>
          <button type="button" className="editor-dialog-close" aria-label={closeLabel} onClick={onClose}>
            <Icon name="close" size={12} />
            <span>关闭</span>
          </button>
        </header>
        <div className="editor-dialog-body">{children}</div>
        {footer ? <footer className="editor-dialog-footer">{footer}</footer> : null}
      </section>
    </MotionLayer>,
    document.body,
  );
}
