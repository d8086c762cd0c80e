// What the keyboard can reach inside a dialog (or the page): the dialog's
// Tab cycle and the select's Tab out of its list walk the same list, so
// neither lands on a control the other would skip.
const FOCUSABLE = 'button, textarea, input, select, a[href], summary, [tabindex="0"]';

export function focusableIn(root: ParentNode): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => {
    if ((el as HTMLButtonElement).disabled) return false;
    if (el.closest('[hidden], [inert]')) return false;
    const style = el.ownerDocument.defaultView?.getComputedStyle(el);
    return !style || (style.display !== 'none' && style.visibility !== 'hidden');
  });
}

const MODAL = '[role="dialog"][aria-modal="true"]:not([data-motion="exit"])';

/** Open modal dialogs in document order; one that is leaving no longer counts. */
export function openModals(doc: Document = document): Element[] {
  return Array.from(doc.querySelectorAll(MODAL));
}

export function enclosingModal(element: Element | null | undefined): Element | null {
  return element?.closest(MODAL) ?? null;
}
