// One skill as a file: the skill JSON file, which keeps its standard links,
// and the Markdown text with a short header that other AI tools write as
// "SKILL.md". Readers turn either into a new draft skill.

import { browserUuid } from '../lib/services';
import { cutText } from '../lib/text';
import { isObject } from '../lib/values';
import { checkSkillDraft, createSkill, publishSkill, SkillDocumentError, type SkillDraft, type SkillRecord } from './documents';

export const MAX_SKILL_FILE_CHARS = 100_000;

const SECTIONS = [
  { key: 'inputHint', heading: '输入要求' },
  { key: 'outputHint', heading: '交付要求' },
  { key: 'referenceNotes', heading: '参考说明' },
] as const;

type SectionKey = (typeof SECTIONS)[number]['key'];

const markerLine = (key: SectionKey) => `<!-- lumidra:${key} -->`;
const MARKERS = new Map<string, SectionKey>(SECTIONS.map((s) => [markerLine(s.key), s.key]));

export const TEXT_IMPORT_NOTE = '从文本导入；文中的附件、脚本与外部路径仅保留为说明，未加载外部文件或执行代码。';

const fail = (message: string): never => {
  throw new SkillDocumentError(message);
};

const nowIso = () => new Date().toISOString();

export function exportSkillJson(skill: SkillRecord): string {
  return JSON.stringify({ format: 'lumidra-skill', schemaVersion: 1, skill: checkSkillDraft(skill.draft) }, null, 2);
}

export function exportSkillText(skill: SkillRecord): string {
  const draft = checkSkillDraft(skill.draft);
  const blocks = [
    ['---', `name: ${JSON.stringify(draft.name)}`, `description: ${JSON.stringify(draft.description)}`, '---'].join('\n'),
    draft.instructions.trim(),
  ];
  for (const { key, heading } of SECTIONS) {
    const value = draft[key].trim();
    if (value) blocks.push(`${markerLine(key)}\n## ${heading}\n\n${value}`);
  }
  return `${blocks.join('\n\n')}\n`;
}

function newDraftSkill(draft: SkillDraft, id: string, now: string): SkillRecord {
  const skill = createSkill(id, now);
  skill.draft = checkSkillDraft(draft);
  return skill;
}

export function importSkillJson(text: string, id: string = browserUuid.v4(), now: string = nowIso()): SkillRecord {
  if (text.length > MAX_SKILL_FILE_CHARS) fail('技能文件过大');
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return fail('技能文件不是有效 JSON');
  }
  if (!isObject(value) || value.format !== 'lumidra-skill' || value.schemaVersion !== 1) fail('不支持此技能文件版本');
  return newDraftSkill(checkSkillDraft((value as Record<string, unknown>).skill), id, now);
}

// ---------------------------------------------------------------- the text file

const HEADER_END = /^(---|\.\.\.)\s*$/;
const KEY_LINE = /^[A-Za-z0-9_-]+\s*:/;
const BLOCK = /^([|>])[-+]?\s*(#.*)?$/;

function readHeaderValue(raw: string, following: string[]): string {
  const value = raw.trim();
  const block = BLOCK.exec(value);
  if (block) {
    const lines: string[] = [];
    for (const line of following) {
      if (line !== '' && line[0] !== ' ' && line[0] !== '\t') break;
      lines.push(line.trim());
    }
    return lines.join(block[1] === '|' ? '\n' : ' ').trim();
  }
  if (value.length >= 2 && value.startsWith('"') && value.endsWith('"')) {
    try {
      const parsed: unknown = JSON.parse(value);
      if (typeof parsed === 'string') return parsed;
    } catch {
      // Not JSON: the quotes alone go.
    }
    return value.slice(1, -1);
  }
  if (value.length >= 2 && value.startsWith("'") && value.endsWith("'")) return value.slice(1, -1).replace(/''/g, "'");
  return value.replace(/\s+#.*$/, '').trim();
}

interface Header {
  name?: string;
  description?: string;
}

function splitHeader(text: string): { header: Header; body: string } {
  if (!text.startsWith('---\n')) return { header: {}, body: text };
  const lines = text.split('\n');
  let end = -1;
  for (let i = 1; i < lines.length; i++) {
    if (HEADER_END.test(lines[i]!)) {
      end = i;
      break;
    }
  }
  if (end < 0) {
    if (lines.some((line) => line.startsWith('name:') || line.startsWith('description:'))) fail('技能文件的头部信息未结束，请补上 ---');
    return { header: {}, body: text };
  }
  const headerLines = lines.slice(1, end);
  if (!headerLines.some((line) => KEY_LINE.test(line))) return { header: {}, body: text };
  const header: Header = {};
  headerLines.forEach((line, index) => {
    for (const key of ['name', 'description'] as const) {
      if (line.startsWith(`${key}:`)) header[key] = readHeaderValue(line.slice(key.length + 1), headerLines.slice(index + 1));
    }
  });
  return { header, body: lines.slice(end + 1).join('\n').trim() };
}

const SECTION_TEXT = /^(<!-- lumidra:[A-Za-z]+ -->)(?:\n(?:##[^\n]*(?:\n|$))?([\s\S]*))?$/;

function splitSections(body: string): { body: string; sections: Partial<Record<SectionKey, string>> } {
  const lines = body.split('\n');
  const first = lines.findIndex((line) => MARKERS.has(line));
  if (first < 0) return { body, sections: {} };
  const sections: Partial<Record<SectionKey, string>> = {};
  let current: string[] = [];
  const close = () => {
    const match = SECTION_TEXT.exec(current.join('\n').trim());
    const key = match ? MARKERS.get(match[1]!) : undefined;
    const rest = match?.[2]?.trim();
    if (key && rest) sections[key] = rest;
  };
  for (const line of lines.slice(first)) {
    if (MARKERS.has(line) && current.length) {
      close();
      current = [];
    }
    current.push(line);
  }
  close();
  return { body: lines.slice(0, first).join('\n').trim(), sections };
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const ATX = /^ {0,3}#{1,6}\s+(.*?)(?:\s+#+)?\s*$/;
const SETEXT_UNDERLINE = /^ {0,3}(=+|-+)$/;

/** The first heading outside fenced code, with the lines it takes. */
function findTitle(body: string): { title: string; withoutHeading: string } | null {
  const lines = body.split('\n');
  let fence: string | null = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    const open = FENCE.exec(line);
    if (fence) {
      if (open && open[1]![0] === fence) fence = null;
      continue;
    }
    if (open) {
      fence = open[1]![0]!;
      continue;
    }
    const atx = ATX.exec(line);
    if (atx && atx[1]!.trim()) return { title: atx[1]!.trim(), withoutHeading: [...lines.slice(0, i), ...lines.slice(i + 1)].join('\n') };
    const next = lines[i + 1];
    if (line.trim() && next !== undefined && SETEXT_UNDERLINE.test(next)) {
      return { title: line.trim(), withoutHeading: [...lines.slice(0, i), ...lines.slice(i + 2)].join('\n') };
    }
  }
  return null;
}

export function importSkillText(text: unknown, fileName = 'SKILL.md', id: string = browserUuid.v4(), now: string = nowIso()): SkillRecord {
  if (typeof text !== 'string' || text.length > MAX_SKILL_FILE_CHARS) fail('技能文本文件过大或内容无效');
  const normal = (text as string).replace(/^\uFEFF/, '').replace(/\r\n?/g, '\n').trim();
  const { header, body: rawBody } = splitHeader(normal);
  if (!rawBody.trim()) fail('技能文件缺少工作方法正文');
  const { body, sections } = splitSections(rawBody.trim());
  if (!body) fail('技能文件缺少工作方法正文');
  if (body.length > 24000) fail('技能工作方法不能超过 24000 个字，请精简后导入');
  const title = findTitle(body);
  if (title && !title.withoutHeading.trim()) fail('技能文件只有标题，缺少工作方法正文');
  const fileStem = (fileName.split(/[\\/]/).pop() ?? '').replace(/\.(md|txt)$/i, '').trim();
  const name = [header.name?.trim(), title?.title, fileStem, '导入技能'].find((candidate) => candidate) as string;
  return newDraftSkill(
    {
      name: cutText(name, 100),
      description: header.description ?? '',
      instructions: body,
      inputHint: sections.inputHint ?? '',
      outputHint: sections.outputHint ?? '',
      referenceNotes: sections.referenceNotes ?? TEXT_IMPORT_NOTE,
      standardIds: [],
    },
    id,
    now,
  );
}

export const isSkillTextFile = (fileName: string): boolean => /\.(md|txt)$/i.test(fileName);

/** A chosen or dropped file as a new published skill, ready for the canvas. */
export function importSkillFile(text: string, fileName: string, id: string = browserUuid.v4(), now: string = nowIso()): SkillRecord {
  const skill = isSkillTextFile(fileName) ? importSkillText(text, fileName, id, now) : importSkillJson(text, id, now);
  if (!skill.draft.name.trim() || !skill.draft.instructions.trim()) fail('技能名称和指令不能为空');
  return publishSkill(skill, now);
}
