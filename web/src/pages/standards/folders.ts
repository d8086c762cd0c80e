// Folders of the standards library: reading what was stored, creating,
// renaming and deleting folders, moving standards, and grouping the shown
// standards under their folders. Pure functions over plain records.

import { isObject } from '../../lib/values';
import type { StandardRecord } from './records';

export interface StandardFolder {
  id: string;
  name: string;
  collapsed: boolean;
}

export const NEW_FOLDER_NAME = '新文件夹';
export const FOLDER_EXISTS = '文件夹名称已存在';
export const FOLDER_NAME_REQUIRED = '请填写名称';
/** The data type a dragged standard row carries (its id). */
export const STANDARD_DRAG_TYPE = 'application/x-lumidra-standard';

/** Stored folders: objects with a non-blank id and a text name; the first of a repeated id wins. */
export function normalizeFolders(value: unknown): StandardFolder[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  const out: StandardFolder[] = [];
  for (const entry of value) {
    if (!isObject(entry) || typeof entry.id !== 'string' || !entry.id.trim() || seen.has(entry.id)) continue;
    seen.add(entry.id);
    out.push({ id: entry.id, name: typeof entry.name === 'string' ? entry.name : '', collapsed: entry.collapsed === true });
  }
  return out;
}

const sameName = (a: string, b: string) => a.trim().toLocaleLowerCase() === b.trim().toLocaleLowerCase();

export type FolderResult = { ok: true; folders: StandardFolder[] } | { ok: false; message: string } | { ok: 'closed' };

/** "新建文件夹": an empty name just closes the input; a name held by another folder (any case) is refused. */
export function createFolder(folders: readonly StandardFolder[], name: string, id: string): FolderResult {
  const trimmed = name.trim();
  if (!trimmed) return { ok: 'closed' };
  if (folders.some((f) => sameName(f.name, trimmed))) return { ok: false, message: FOLDER_EXISTS };
  return { ok: true, folders: [...folders, { id, name: trimmed, collapsed: false }] };
}

/** The name dialog: an empty name asks for one, a name of another folder is refused. */
export function renameFolder(folders: readonly StandardFolder[], id: string, name: string): FolderResult {
  const trimmed = name.trim();
  if (!trimmed) return { ok: false, message: FOLDER_NAME_REQUIRED };
  if (folders.some((f) => f.id !== id && sameName(f.name, trimmed))) return { ok: false, message: `${FOLDER_EXISTS}。` };
  return { ok: true, folders: folders.map((f) => (f.id === id ? { ...f, name: trimmed } : f)) };
}

/** The folder goes; its standards come back to "未分类" (they are never deleted). */
export function deleteFolder(
  folders: readonly StandardFolder[],
  standards: readonly StandardRecord[],
  id: string,
): { folders: StandardFolder[]; standards: StandardRecord[] } {
  return {
    standards: standards.map((s) => (s.folderId === id ? withFolder(s, null) : s)),
    folders: folders.filter((f) => f.id !== id),
  };
}

/** Sets or (null) removes the standard's folder. */
export function withFolder(standard: StandardRecord, folderId: string | null): StandardRecord {
  const { folderId: _old, ...rest } = standard;
  return folderId ? { ...rest, folderId } : rest;
}

/** The folder a standard shows in: its `folderId` when that names a folder, else none (unfiled). */
export function folderOf(standard: StandardRecord, folders: readonly StandardFolder[]): string | null {
  return standard.folderId && folders.some((f) => f.id === standard.folderId) ? standard.folderId : null;
}

export interface FolderGroup {
  folder: StandardFolder;
  standards: StandardRecord[];
  expanded: boolean;
}

/**
 * The folders with their shown standards and the unfiled rest. Without a
 * search or filter every folder shows and its stored `collapsed` counts;
 * with one, folders without matches are hidden and `collapsedNow` (the
 * temporary expansion) counts.
 */
export function groupStandards(
  shown: readonly StandardRecord[],
  folders: readonly StandardFolder[],
  narrowed: boolean,
  collapsedNow: ReadonlySet<string>,
): { groups: FolderGroup[]; unfiled: StandardRecord[] } {
  const byFolder = new Map<string, StandardRecord[]>(folders.map((f) => [f.id, []]));
  const unfiled: StandardRecord[] = [];
  for (const s of shown) {
    const id = folderOf(s, folders);
    if (id) byFolder.get(id)!.push(s);
    else unfiled.push(s);
  }
  const groups: FolderGroup[] = [];
  for (const folder of folders) {
    const list = byFolder.get(folder.id)!;
    if (narrowed && list.length === 0) continue;
    groups.push({ folder, standards: list, expanded: narrowed ? !collapsedNow.has(folder.id) : !folder.collapsed });
  }
  return { groups, unfiled };
}
