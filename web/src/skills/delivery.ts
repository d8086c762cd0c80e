// What a skill run hands over: the delivery items with their file names, the
// Word and readable copies of text results, the hand-over folder for
// intermediate JSON, the folder label, and the saved files turned back into
// materials for the next skill.

import { cutText } from '../lib/text';
import { isObject } from '../lib/values';
import type { RunArtifact, SkillRun, TextFormat } from './documents';
import { materialKey, type SkillMaterial } from './materials';

export const HANDOVER_FOLDER = '交接文件';
export const WORD_COPY_SUFFIX = '#word';

export type DeliveryEntry =
  | { kind: 'text'; id: string; name: string; text: string; format?: TextFormat; handover?: boolean }
  | { kind: 'image' | 'video'; id: string; name: string; localPath: string };

export interface DeliveryItem {
  id: string;
  name: string;
  kind: 'text' | 'image' | 'video';
  localPath?: string;
  text?: string;
  format?: TextFormat;
  folder?: string;
}

export interface DeliveryItemResult {
  id: string;
  name: string;
  status: 'saved' | 'failed';
  error?: string;
  path?: string;
}

export interface DeliveryResult {
  directory: string;
  complete: boolean;
  items: DeliveryItemResult[];
}

const UNSAFE = /[<>:"/\\|?*\u0000-\u001f]/g;

export function deliveryFileName(name: string): string {
  const trimmed = name.trim();
  const word = /(?:^|\s)([A-Za-z0-9_-]+)\.(?:md|txt|json|docx)$/i.exec(trimmed);
  let stem = word ? word[1]! : trimmed.replace(/\s+(?:markdown|json|word|docx|md|txt)$/i, '');
  stem = stem
    .replace(UNSAFE, '-')
    .replace(/\.(?:md|txt|json|docx|png|jpg|jpeg|webp|mp4|mov)$/i, '')
    .replace(/\./g, '-')
    .replace(/^[\s-]+/, '')
    .replace(/[\s.-]+$/, '');
  return cutText(stem, 80) || '交付物';
}

/** Names are unique per folder, compared case-insensitively: "报告.md", then "报告（2）.md". */
class FolderNames {
  private readonly taken = new Map<string, Set<string>>();

  claim(folder: string, stem: string, extension: string): string {
    const names = this.taken.get(folder) ?? new Set<string>();
    this.taken.set(folder, names);
    const full = (s: string) => (extension ? `${s}.${extension}` : s);
    let name = full(stem);
    for (let n = 2; names.has(name.toLowerCase()); n++) name = full(`${stem}（${n}）`);
    names.add(name.toLowerCase());
    return name;
  }
}

const extensionOf = (path: string): string => {
  const base = path.split(/[\\/]/).pop() ?? '';
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : '';
};

export function buildDeliveryItems(entries: readonly DeliveryEntry[]): DeliveryItem[] {
  const names = new FolderNames();
  const items: DeliveryItem[] = [];
  for (const entry of entries) {
    const stem = deliveryFileName(entry.name);
    if (entry.kind !== 'text') {
      items.push({ id: entry.id, name: names.claim('', stem, extensionOf(entry.localPath)), kind: entry.kind, localPath: entry.localPath });
      continue;
    }
    const format = entry.format ?? 'md';
    if (format === 'json' && entry.handover) {
      items.push({ id: entry.id, name: names.claim(HANDOVER_FOLDER, stem, 'json'), kind: 'text', text: entry.text, format: 'json', folder: HANDOVER_FOLDER });
      continue;
    }
    const name = names.claim('', stem, format);
    items.push({ id: entry.id, name, kind: 'text', text: entry.text, format });
    const base = name.slice(0, -(format.length + 1));
    if (format === 'md') {
      items.push({ id: entry.id + WORD_COPY_SUFFIX, name: names.claim('', base, 'docx'), kind: 'text', text: entry.text, format: 'docx' });
    } else if (format === 'json') {
      items.push({ id: entry.id + WORD_COPY_SUFFIX, name: names.claim('', `${base}（阅读版）`, 'docx'), kind: 'text', text: jsonToMarkdown(entry.text, stem), format: 'docx' });
    }
  }
  return items;
}

/** The entries of a run: terminal results, and intermediate JSON as hand-over. */
export function runDeliveryEntries(run: SkillRun): DeliveryEntry[] {
  const depended = new Set((run.plan?.steps ?? []).flatMap((s) => s.dependsOn));
  const entries: DeliveryEntry[] = [];
  for (const step of run.steps) {
    const terminal = !depended.has(step.id);
    for (const artifact of step.artifacts) {
      const entry = artifactEntry(artifact, !terminal);
      if (entry && (terminal || (entry.kind === 'text' && entry.format === 'json'))) entries.push(entry);
    }
  }
  return entries;
}

function artifactEntry(artifact: RunArtifact, handover: boolean): DeliveryEntry | null {
  if (artifact.kind === 'text') {
    if (artifact.text === undefined) return null;
    return { kind: 'text', id: artifact.id, name: artifact.name, text: artifact.text, format: artifact.format, ...(handover ? { handover: true } : {}) };
  }
  return artifact.localPath ? { kind: artifact.kind, id: artifact.id, name: artifact.name, localPath: artifact.localPath } : null;
}

// ---------------------------------------------------------------- readable copies of JSON

type Scalar = string | number | boolean | null;
const isScalar = (value: unknown): value is Scalar => value === null || ['string', 'number', 'boolean'].includes(typeof value);
const isScalarList = (value: unknown): value is Scalar[] => Array.isArray(value) && value.every(isScalar);
const scalarText = (value: Scalar): string => (value === null ? '—' : String(value));
const flatValue = (value: unknown): string => (isScalar(value) ? scalarText(value) : isScalarList(value) ? value.map(scalarText).join('、') : JSON.stringify(value));
const cell = (value: string) => value.replace(/\|/g, '\\|').replace(/\r\n|\r|\n/g, '<br>');
const heading = (level: number, text: string) => `${'#'.repeat(Math.min(level, 6))} ${text}`;

function renderValue(value: unknown, level: number, out: string[]): void {
  if (isScalar(value)) {
    out.push(scalarText(value), '');
    return;
  }
  if (Array.isArray(value)) {
    if (value.length === 0) out.push('（空）', '');
    else if (isScalarList(value)) out.push(...value.map((v) => `- ${scalarText(v)}`), '');
    else if (value.every((v) => isObject(v) && Object.values(v).every((m) => isScalar(m) || isScalarList(m)))) {
      const columns = [...new Set(value.flatMap((v) => Object.keys(v as object)))];
      const row = (cells: string[]) => `| ${cells.join(' | ')} |`;
      out.push(row(columns.map(cell)), row(columns.map(() => '---')));
      for (const v of value as Record<string, unknown>[]) out.push(row(columns.map((c) => cell(c in v ? flatValue(v[c]) : '—'))));
      out.push('');
    } else {
      value.forEach((element, index) => {
        out.push(heading(level, `第 ${index + 1} 项`), '');
        renderValue(element, level + 1, out);
      });
    }
    return;
  }
  const entries = Object.entries(value as Record<string, unknown>);
  const flat = entries.filter(([, v]) => isScalar(v) || isScalarList(v));
  for (const [key, v] of flat) out.push(`- **${key}**：${flatValue(v)}`);
  if (flat.length) out.push('');
  for (const [key, v] of entries.filter(([, m]) => !(isScalar(m) || isScalarList(m)))) {
    out.push(heading(level, key), '');
    renderValue(v, level + 1, out);
  }
}

export function jsonToMarkdown(text: string, title: string): string {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return text;
  }
  const out = [`# ${title}`, ''];
  renderValue(value, 2, out);
  return `${out.join('\n').replace(/\n+$/, '')}\n`;
}

// ---------------------------------------------------------------- labels

const pad = (n: number) => String(n).padStart(2, '0');

export function deliveryLabel(createdAt: string, name: string): string {
  const time = Date.parse(createdAt);
  const date = new Date(time);
  const when = Number.isFinite(time)
    ? `${String(date.getFullYear()).padStart(4, '0')}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}${pad(date.getMinutes())}`
    : '';
  const cleaned = cutText(name.replace(UNSAFE, '-').replace(/\s+/g, ' ').replace(/[\s.]+$/, '').trim(), 60);
  return [when, cleaned].filter(Boolean).join(' ') || '技能交付';
}

// ---------------------------------------------------------------- saved files as the next skill's input

export interface DeliveryServices {
  importSkillMaterials(paths: string[]): Promise<unknown>;
}

export async function importDeliveredFiles(items: readonly DeliveryItemResult[], guard: () => void, services: DeliveryServices): Promise<SkillMaterial[]> {
  const paths = [...new Set(items.filter((i) => i.status === 'saved' && !i.id.endsWith(WORD_COPY_SUFFIX) && i.path).map((i) => i.path!))];
  if (paths.length > 500) throw new Error('输出超过 500 个文件，请分批整理后作为下一技能的输入。');
  const materials: SkillMaterial[] = [];
  for (let start = 0; start < paths.length; start += 100) {
    guard();
    const reply = await services.importSkillMaterials(paths.slice(start, start + 100));
    materials.push(...(Array.isArray(reply) ? (reply as SkillMaterial[]) : []));
  }
  guard();
  const seen = new Set<string>();
  return materials.filter((m) => !seen.has(materialKey(m)) && seen.add(materialKey(m)));
}

export interface DeliveryRequest {
  targetDir: string;
  runId: string;
  version: number;
  label?: string;
  items: DeliveryItem[];
}

/**
 * The argument of `deliver_skill_artifacts`: entries de-duplicated by
 * artifact id, and a label only when exactly one run contributed.
 */
export function deliveryRequest(
  folder: { targetDir: string; version: number },
  runId: string,
  entries: readonly DeliveryEntry[],
  onlyRun: Pick<SkillRun, 'createdAt' | 'title' | 'skillSnapshot'> | null,
): DeliveryRequest {
  const seen = new Set<string>();
  const unique = entries.filter((e) => !seen.has(e.id) && seen.add(e.id));
  const request: DeliveryRequest = { targetDir: folder.targetDir, runId, version: folder.version, items: buildDeliveryItems(unique) };
  if (onlyRun) request.label = deliveryLabel(onlyRun.createdAt, onlyRun.skillSnapshot.name || onlyRun.title);
  return request;
}

interface SourceNode {
  id: string;
  data: Record<string, unknown>;
}

/**
 * What a folder saved by hand receives: every artifact edge into it adds a
 * finished run's entries, a text, or a downloaded picture or video. Returns
 * the entries and the runs that contributed.
 */
export function manualDeliveryEntries(
  folderId: string,
  nodes: readonly SourceNode[],
  edges: readonly { source: string; target: string; data?: { kind?: string } }[],
  runs: ReadonlyMap<string, SkillRun>,
  projectId: string,
): { entries: DeliveryEntry[]; runs: SkillRun[] } {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const entries: DeliveryEntry[] = [];
  const contributing: SkillRun[] = [];
  for (const edge of edges) {
    if (edge.target !== folderId || edge.data?.kind !== 'artifact') continue;
    const source = byId.get(edge.source);
    if (!source) continue;
    const data = source.data;
    if (data.kind === 'skill') {
      const run = runs.get(String(data.runId ?? ''));
      if (!run) continue;
      if (run.projectId !== projectId || run.status !== 'succeeded') throw new Error('请先完成当前项目的上游技能，再保存输出。');
      entries.push(...runDeliveryEntries(run));
      contributing.push(run);
    } else if (data.kind === 'text') {
      entries.push({ kind: 'text', id: source.id, name: '文档', text: String(data.text ?? ''), format: 'md' });
    } else if ((data.kind === 'image' || data.kind === 'generate' || data.kind === 'video') && typeof data.localPath === 'string' && data.localPath) {
      entries.push({ kind: data.kind === 'video' ? 'video' : 'image', id: source.id, name: data.kind === 'video' ? '视频' : '图片', localPath: data.localPath });
    }
  }
  if (!entries.some((e) => !(e.kind === 'text' && e.handover))) throw new Error('还没有可保存的内容，请连接已完成的技能或素材。');
  return { entries, runs: contributing };
}
