// The small markdown dialect of the assistant's replies. Model output is
// outside input: the parser yields plain blocks and spans, and the view builds
// elements from them only (no HTML, no links, no pictures).
//
//   parseAssistantMarkdown('## 步骤\n- 一\n- 二')   // [{ type: 'heading', … }, { type: 'list', … }]

export type MarkdownBlock =
  | { type: 'rule' }
  | { type: 'heading'; level: number; text: string }
  | { type: 'list'; ordered: boolean; items: string[] }
  | { type: 'paragraph'; lines: string[] };

export type InlineSpan = { type: 'text' | 'bold' | 'code'; text: string };

const RULE = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const BULLET = /^[-*•][ \t]+(.*)$/;
const NUMBERED = /^\d{1,3}[.)、][ \t]+(.*)$/;

export function parseAssistantMarkdown(text: string): MarkdownBlock[] {
  const blocks: MarkdownBlock[] = [];
  let paragraph: string[] | null = null;
  let list: { ordered: boolean; items: string[] } | null = null;
  const close = () => {
    if (paragraph) blocks.push({ type: 'paragraph', lines: paragraph });
    if (list) blocks.push({ type: 'list', ...list });
    paragraph = null;
    list = null;
  };
  for (const line of text.replace(/\r\n?/g, '\n').split('\n')) {
    if (line.trim() === '') {
      close();
      continue;
    }
    if (RULE.test(line)) {
      close();
      blocks.push({ type: 'rule' });
      continue;
    }
    const heading = parseHeading(line);
    if (heading) {
      close();
      blocks.push({ type: 'heading', ...heading });
      continue;
    }
    const bullet = BULLET.exec(line);
    const numbered = bullet ? null : NUMBERED.exec(line);
    if (bullet || numbered) {
      const ordered = numbered !== null;
      if (!list || list.ordered !== ordered) {
        close();
        list = { ordered, items: [] };
      }
      list.items.push((bullet ?? numbered)![1]!);
      continue;
    }
    if (list) close();
    if (!paragraph) paragraph = [];
    paragraph.push(line);
  }
  close();
  return blocks;
}

// Blank runs are walked once from each end: a pattern with a lazy group before
// optional blanks rescans such a run from every position in it.
const isBlank = (c: string | undefined) => c === ' ' || c === '\t';
// What a pattern's "." does not cross; a line holding one is no heading or label.
const hasLineSeparator = (text: string) => text.includes('\u2028') || text.includes('\u2029');

function trimBlanksEnd(text: string, from = 0): number {
  let end = text.length;
  while (end > from && isBlank(text[end - 1])) end--;
  return end;
}

/** The text without a closing run of "#" and the blanks before it. */
function withoutClosingMarks(text: string): string {
  let end = text.length;
  while (end > 0 && text[end - 1] === '#') end--;
  if (end === text.length) return text;
  while (end > 0 && isBlank(text[end - 1])) end--;
  return text.slice(0, end);
}

/** At most three spaces, one to four "#", blanks and text (closing "#" removed). */
export function parseHeading(line: string): { level: number; text: string } | null {
  let at = 0;
  while (at < 4 && line[at] === ' ') at++;
  if (at > 3) return null;
  let marks = at;
  while (marks < line.length && line[marks] === '#') marks++;
  const level = marks - at;
  if (level < 1 || level > 4 || !isBlank(line[marks])) return null;
  if (hasLineSeparator(line)) return null;
  let start = marks;
  while (start < line.length && isBlank(line[start])) start++;
  const end = trimBlanksEnd(line, start);
  // A closing run counts only after a blank, so "## ##" keeps its marks here.
  let closing = end;
  while (closing > start && line[closing - 1] === '#') closing--;
  let body = end;
  if (closing < end && closing > start && isBlank(line[closing - 1])) {
    body = closing;
    while (isBlank(line[body - 1])) body--;
  }
  const raw = line.slice(start, body);
  if (raw.trim() === '') return null;
  return { level, text: withoutClosingMarks(raw).trim() };
}

/** Bold spans between double asterisks and code spans between backticks; everything else is text. */
export function parseInline(text: string): InlineSpan[] {
  const out: InlineSpan[] = [];
  const pattern = /\*\*(.+?)\*\*|`([^`]+)`/g;
  let last = 0;
  for (let m = pattern.exec(text); m; m = pattern.exec(text)) {
    if (m.index > last) out.push({ type: 'text', text: text.slice(last, m.index) });
    out.push(m[1] !== undefined ? { type: 'bold', text: m[1] } : { type: 'code', text: m[2]! });
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push({ type: 'text', text: text.slice(last) });
  return out;
}

export const plainInline = (text: string) => parseInline(text).map((s) => s.text).join('');

export interface OptionBlock {
  label: string;
  body: string[];
}

const isColon = (c: string | undefined) => c === ':' || c === '：';

/** The label of a line that is "**label**", optionally with a colon after it. */
export function optionLabel(line: string): string | null {
  if (!line.startsWith('**') || hasLineSeparator(line)) return null;
  let end = trimBlanksEnd(line);
  if (isColon(line[end - 1])) end = trimBlanksEnd(line.slice(0, end - 1));
  if (end < 5 || line[end - 1] !== '*' || line[end - 2] !== '*') return null;
  const label = line.slice(2, end - 2);
  if (!isColon(label[label.length - 1])) return label;
  return label.slice(0, trimBlanksEnd(label.slice(0, -1)));
}

/** A paragraph whose first line is a bold label alone and that has more non-empty lines. */
export function optionBlock(block: MarkdownBlock): OptionBlock | null {
  if (block.type !== 'paragraph' || block.lines.length < 2) return null;
  const label = optionLabel(block.lines[0]!.trim());
  if (label === null) return null;
  return { label, body: block.lines.slice(1) };
}
