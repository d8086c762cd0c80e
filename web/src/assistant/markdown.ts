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
const HEADING = /^ {0,3}(#{1,4})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$/;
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
    const heading = HEADING.exec(line);
    if (heading && heading[2]!.trim() !== '') {
      close();
      blocks.push({ type: 'heading', level: heading[1]!.length, text: heading[2]!.replace(/[ \t]*#+$/, '').trim() });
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

const OPTION_LABEL = /^\*\*(.+?)\*\*[ \t]*[:：]?[ \t]*$/;

/** A paragraph whose first line is a bold label alone and that has more non-empty lines. */
export function optionBlock(block: MarkdownBlock): OptionBlock | null {
  if (block.type !== 'paragraph' || block.lines.length < 2) return null;
  const label = OPTION_LABEL.exec(block.lines[0]!.trim());
  if (!label) return null;
  return { label: label[1]!.replace(/[ \t]*[:：]$/, ''), body: block.lines.slice(1) };
}
