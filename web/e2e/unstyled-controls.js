// The controls of the shown page that the browser draws in its own look
// instead of the interface's: native selects, buttons with the browser's
// raised border, text fields with its own border, and summaries
// with the native disclosure triangle. One expression, evaluated in the page
// by the browser suites and by the real-window tests; its value is a list of
// "kind: name" lines, empty when every control is styled.
(() => {
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  const name = (el) =>
    (el.getAttribute('aria-label') || el.getAttribute('placeholder') || el.textContent || el.className || el.tagName).trim().replace(/\s+/g, ' ').slice(0, 40);
  const sides = (s) => [s.borderTopStyle, s.borderRightStyle, s.borderBottomStyle, s.borderLeftStyle];
  const found = [];
  for (const el of document.querySelectorAll('select')) found.push(`native select: ${name(el)}`);
  for (const el of document.querySelectorAll('button')) {
    if (!shown(el)) continue;
    if (sides(getComputedStyle(el)).some((side) => side === 'outset' || side === 'inset')) found.push(`browser button: ${name(el)}`);
  }
  const fields = 'textarea, input:not([type]), input[type="text"], input[type="search"], input[type="number"], input[type="url"], input[type="email"]';
  for (const el of document.querySelectorAll(fields)) {
    if (!shown(el)) continue;
    const s = getComputedStyle(el);
    // Browsers draw fields sunken, square, in their grey or (WebKit) in the text's own colour;
    // the interface's fields are rounded with a hairline (dark only while focused).
    const bordered = s.borderTopStyle !== 'none' && parseFloat(s.borderTopWidth) > 0;
    const ownColour = s.borderTopColor === s.color && el !== document.activeElement;
    if (sides(s).includes('inset') || (bordered && (s.borderTopColor === 'rgb(118, 118, 118)' || ownColour || parseFloat(s.borderTopLeftRadius) === 0))) {
      found.push(`browser field: ${name(el)}`);
    }
  }
  for (const el of document.querySelectorAll('summary')) {
    if (!shown(el)) continue;
    const s = getComputedStyle(el);
    if (s.display === 'list-item' && s.listStyleType !== 'none') found.push(`native disclosure: ${name(el)}`);
  }
  return found;
})()
