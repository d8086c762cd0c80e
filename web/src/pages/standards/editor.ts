// The standards page's working state and actions, without the screen.
// The page renders `getState()` and calls these methods; every effect goes
// through the injected ports.

import type { Clock, TimerId } from '../../lib/services';
import { messageOf } from '../../platform/errors';
import type { StandardCommands } from './ports';
import { StandardAutoPublisher, type EditingSession } from './autoPublisher';
import {
  IMAGE_LIMIT_MESSAGE,
  addStandardImage,
  archiveStandard,
  deleteStandardFromList,
  editStandard,
  moveStandardImage,
  normalizeStandard,
  removeStandardImage,
  renameStandard,
  rollbackStandard,
  setStandardImageEnabled,
  setStandardImageNote,
  setStandardImageRole,
  setStandardImageTitle,
  unarchiveStandard,
  type StandardImage,
  type StandardRecord,
} from './records';
import { createFolder, deleteFolder, renameFolder, withFolder, type StandardFolder } from './folders';
import {
  FLUSH_DELAY_MS,
  addTags,
  aiModifyBlocker,
  deleteConfirmText,
  droppedImportPath,
  exportNotice,
  importNotice,
  newStandard,
  sameRules,
  type ImportCounts,
  type SaveState,
} from './library';

export interface ImportPreview {
  kind?: string;
  sizeBytes?: number;
  standardCount?: number;
  totalRulesCount?: number;
  totalVersionsCount?: number;
  source?: string;
  exportedBy?: string;
  contentHash?: string;
  items?: { name?: string; version?: number; rulesCount?: number; status?: string }[];
  [key: string]: unknown;
}

export type ImportMode = 'new' | 'merge' | 'replace';

export interface StandardsEditorPorts {
  commands: StandardCommands;
  /** The workspace's standards list. */
  read(): readonly StandardRecord[];
  /** Sets the list in the interface (saved with the next workspace save). */
  change(list: StandardRecord[]): void;
  /** Sets the list and saves the workspace at once. */
  persist(list: StandardRecord[]): Promise<void>;
  /** The library's folders. */
  readFolders(): readonly StandardFolder[];
  /** Sets the folders (saved with the workspace document). */
  changeFolders(list: StandardFolder[]): void;
  /** The image dialog: the chosen paths, or null. */
  openImages(): Promise<string[] | null>;
  notify(kind: 'success' | 'info' | 'warning' | 'error', text: string): void;
  confirm(text: string, options: { title: string; okLabel: string; cancelLabel?: string }): Promise<boolean>;
  openFile(): Promise<string | null>;
  saveFile(defaultPath: string, filter: string): Promise<string | null>;
  uuid(): string;
  clock: Clock;
  now(): string;
  /** Whether the hosted standards assistant is on. */
  assistant(): boolean;
}

export interface EditorState {
  selectedId: string | null;
  saveState: SaveState;
  busy: boolean;
  aiRunning: boolean;
  importing: { path: string; preview: ImportPreview; running: boolean } | null;
  /** The inline rename of the selected standard. */
  renaming: { id: string; text: string; error: string } | null;
  /** Images being imported for the images tab. */
  addingImages: boolean;
}

/** The outcome of the new-folder input: close it, or keep it open with the message. */
export type FolderInputOutcome = { close: true } | { close: false; message: string };


export class StandardsEditor {
  private state: EditorState = {
    selectedId: null,
    saveState: 'saved',
    busy: false,
    aiRunning: false,
    importing: null,
    renaming: null,
    addingImages: false,
  };
  private readonly listeners = new Set<() => void>();
  private readonly publisher: StandardAutoPublisher;
  private readonly sessions = new Map<string, EditingSession>();
  private timer: TimerId | null = null;

  constructor(private readonly ports: StandardsEditorPorts) {
    this.publisher = new StandardAutoPublisher({ read: ports.read, change: ports.change, persist: ports.persist, now: ports.now });
  }

  getState = (): EditorState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<EditorState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  /** The selected standard: the one with the selected id, else the first. */
  selected(): StandardRecord | undefined {
    const list = this.ports.read();
    return list.find((s) => s.id === this.state.selectedId) ?? list[0];
  }

  private session(standard: StandardRecord): EditingSession {
    let session = this.sessions.get(standard.id);
    if (!session) {
      session = this.publisher.openSession(standard);
      this.sessions.set(standard.id, session);
    }
    return session;
  }

  private get locked(): boolean {
    return this.state.busy || this.state.aiRunning;
  }

  async select(id: string): Promise<void> {
    if (this.locked) return;
    const current = this.selected();
    if (current && current.id !== id) {
      if (this.state.renaming) this.set({ renaming: null });
      await this.flushSession(current.id).catch(() => undefined);
    }
    this.set({ selectedId: id, saveState: 'saved' });
    const next = this.selected();
    if (next) this.session(next);
    this.scheduleIfDraft();
  }

  /** Applies a change of one standard: marks its session and sets the list. */
  private apply(record: StandardRecord): void {
    const list = this.ports.read().map((s) => (s.id === record.id ? record : s));
    this.publisher.mark(this.session(record), record);
    this.ports.change(list);
    this.scheduleIfDraft();
  }

  private scheduleIfDraft(): void {
    const standard = this.selected();
    if (!standard || standard.status !== 'draft') return;
    this.set({ saveState: 'saving' });
    if (this.timer !== null) this.ports.clock.clearTimeout(this.timer);
    const id = standard.id;
    this.timer = this.ports.clock.setTimeout(() => {
      this.timer = null;
      void this.flushSession(id).catch(() => undefined);
    }, FLUSH_DELAY_MS);
  }

  private async flushSession(id: string): Promise<void> {
    const session = this.sessions.get(id);
    if (!session) return;
    this.set({ saveState: 'saving' });
    try {
      await this.publisher.flush(session);
      if (this.selected()?.id === id) this.set({ saveState: 'saved' });
      else {
        this.sessions.delete(id);
        if (this.state.saveState === 'saving') this.set({ saveState: 'saved' });
      }
    } catch (error) {
      this.set({ saveState: 'error' });
      throw error;
    }
  }

  /** Flushes every session and persists the list (the page's close, an update's install). */
  async flushAll(): Promise<void> {
    if (this.timer !== null) this.ports.clock.clearTimeout(this.timer);
    this.timer = null;
    for (const id of [...this.sessions.keys()]) await this.flushSession(id);
    await this.ports.persist([...this.ports.read()]);
  }

  retry(): void {
    void this.flushAll().catch(() => undefined);
  }

  createStandard(): void {
    const list = this.ports.read();
    const record = newStandard(this.ports.uuid(), list);
    this.ports.change([...list, record]);
    void this.select(record.id);
  }

  setRules(rules: string[]): void {
    const standard = this.selected();
    if (!standard || standard.status === 'archived' || this.locked) return;
    if (sameRules(rules, standard.rules)) return;
    this.apply(editStandard(standard, rules, '人工编辑'));
  }

  /** Adds typed tags; the refusal message, or null. */
  addTags(typed: string): string | null {
    const standard = this.selected();
    if (!standard || standard.status === 'archived') return null;
    const result = addTags(standard.tags, typed);
    if (!result.ok) return result.message;
    if (result.changed) this.apply({ ...editStandard(standard, standard.rules, '标签编辑'), tags: result.tags });
    return null;
  }

  removeTag(tag: string): void {
    const standard = this.selected();
    if (!standard || standard.status === 'archived') return;
    this.apply({ ...editStandard(standard, standard.rules, '标签编辑'), tags: standard.tags.filter((t) => t !== tag) });
  }

  /** Opens the inline rename (the heading, F2, the menu); another standard is selected first. */
  async startRename(id: string): Promise<void> {
    const target = this.ports.read().find((s) => s.id === id);
    if (!target || target.status === 'archived' || this.locked) return;
    if (this.selected()?.id !== id) await this.select(id);
    if (this.selected()?.id !== id) return;
    this.set({ renaming: { id, text: target.name, error: '' } });
  }

  setRenameText(text: string): void {
    if (this.state.renaming) this.set({ renaming: { ...this.state.renaming, text, error: '' } });
  }

  cancelRename(): void {
    if (this.state.renaming) this.set({ renaming: null });
  }

  /** Enter or leaving the input: applies the name, or keeps the input open with the rule's message. */
  applyRename(): void {
    const open = this.state.renaming;
    if (!open) return;
    const error = this.rename(open.id, open.text);
    this.set({ renaming: error ? { ...open, error } : null });
  }

  /** Renames; the error message, or null on success. */
  rename(id: string, name: string): string | null {
    const list = this.ports.read();
    const target = list.find((s) => s.id === id);
    if (!target || target.status === 'archived') return null;
    if (name === target.name) return null;
    const result = renameStandard(list, id, name);
    if (!result.ok) return result.message;
    this.apply(result.standard);
    this.ports.notify('success', `规范已重命名为“${result.standard.name}”，将自动保存。`);
    return null;
  }

  // ---- folders -------------------------------------------------------------

  /** The new-folder input's Enter or blur; `moveId` (from the move submenu) goes into the new folder. */
  createFolder(name: string, moveId?: string): FolderInputOutcome {
    const id = this.ports.uuid();
    const result = createFolder(this.ports.readFolders(), name, id);
    if (result.ok === 'closed') return { close: true };
    if (result.ok === false) return { close: false, message: result.message };
    this.ports.changeFolders(result.folders);
    if (moveId) void this.moveToFolder(moveId, id);
    return { close: true };
  }

  /** The name dialog's "保存名称": the field's message, or null when stored. A taken name is also a notice. */
  renameFolder(id: string, name: string): string | null {
    const result = renameFolder(this.ports.readFolders(), id, name);
    if (result.ok === true) {
      this.ports.changeFolders(result.folders);
      return null;
    }
    if (result.ok === false && result.message !== '请填写名称') this.ports.notify('warning', result.message);
    return result.ok === false ? result.message : null;
  }

  async deleteFolder(id: string): Promise<void> {
    const folder = this.ports.readFolders().find((f) => f.id === id);
    if (!folder) return;
    const ok = await this.ports.confirm(`删除文件夹“${folder.name}”？其中规范将回到未分类，不会被删除。`, {
      title: '删除文件夹',
      okLabel: '删除文件夹',
      cancelLabel: '取消',
    });
    if (!ok) return;
    const next = deleteFolder(this.ports.readFolders(), this.ports.read(), id);
    this.ports.changeFolders(next.folders);
    await this.persistList(next.standards);
  }

  /** Expands or collapses a folder for good (no search or filter is active). */
  toggleFolder(id: string): void {
    this.ports.changeFolders(this.ports.readFolders().map((f) => (f.id === id ? { ...f, collapsed: !f.collapsed } : f)));
  }

  /** Moves a standard into a folder, or (null) back to "未分类". */
  async moveToFolder(id: string, folderId: string | null): Promise<void> {
    const standard = this.ports.read().find((s) => s.id === id);
    if (!standard || (standard.folderId ?? null) === folderId) return;
    if (folderId && !this.ports.readFolders().some((f) => f.id === folderId)) return;
    await this.persistOne(withFolder(standard, folderId));
  }

  // ---- reference images ----------------------------------------------------

  private editableImages(): StandardRecord | null {
    const standard = this.selected();
    if (!standard || standard.status === 'archived' || this.state.busy) return null;
    return standard;
  }

  private applyImages(standard: StandardRecord, images: StandardImage[]): void {
    this.apply({ ...editStandard(standard, standard.rules, '图片规范'), images });
  }

  /** "添加图片": imports the chosen files and adds them as enabled subject images up to the limit. */
  async addImages(): Promise<void> {
    if (!this.editableImages() || this.state.addingImages) return;
    this.set({ addingImages: true });
    try {
      const paths = await this.ports.openImages();
      if (!paths || paths.length === 0) return;
      const assets = await this.ports.commands.importReferencePaths([...paths]);
      const standard = this.editableImages();
      if (!standard) return;
      let images = standard.images;
      let added = 0;
      for (const asset of Array.isArray(assets) ? assets : []) {
        const a = (asset ?? {}) as { id?: unknown; localPath?: unknown; thumbnail?: unknown; name?: unknown };
        // The same file imported again is the same asset: it is listed once.
        if (typeof a.id === 'string' && images.some((i) => i.id === a.id)) continue;
        const result = addStandardImage(images, {
          id: a.id,
          localPath: a.localPath,
          thumbnail: a.thumbnail,
          title: typeof a.name === 'string' ? a.name : '',
          note: '',
          role: 'subject',
        });
        if (!result.ok) {
          this.ports.notify('warning', result.message);
          break;
        }
        images = result.images;
        added += 1;
      }
      if (added > 0) {
        this.applyImages(standard, images);
        this.ports.notify('success', `已添加 ${added} 张参考图，保存后会随规范一起保留。`);
      }
    } catch (error) {
      this.ports.notify('error', `添加参考图失败：${messageOf(error)}`);
    } finally {
      this.set({ addingImages: false });
    }
  }

  setImageEnabled(id: string, enabled: boolean): void {
    const standard = this.editableImages();
    if (!standard) return;
    const result = setStandardImageEnabled(standard.images, id, enabled);
    if (!result.ok) {
      this.ports.notify('warning', IMAGE_LIMIT_MESSAGE);
      return;
    }
    if (result.images.some((img, i) => img !== standard.images[i])) this.applyImages(standard, result.images);
  }

  moveImage(id: string, direction: 'up' | 'down'): void {
    const standard = this.editableImages();
    if (!standard) return;
    const images = moveStandardImage(standard.images, id, direction);
    if (images.every((img, i) => img.sortOrder === standard.images[i]?.sortOrder)) return;
    this.applyImages(standard, images);
    this.ports.notify('success', '参考图顺序已更新，将自动保存。');
  }

  removeImage(id: string): void {
    const standard = this.editableImages();
    if (!standard || !standard.images.some((i) => i.id === id)) return;
    this.applyImages(standard, removeStandardImage(standard.images, id));
    this.ports.notify('success', '参考图已移除，将自动保存；历史引用仍保留。');
  }

  /** The card's "标题", "备注" and "角色" fields. */
  setImageField(id: string, field: 'title' | 'note' | 'role', value: string): void {
    const standard = this.editableImages();
    if (!standard) return;
    const set = field === 'title' ? setStandardImageTitle : field === 'note' ? setStandardImageNote : setStandardImageRole;
    const images = set(standard.images, id, value);
    const before = standard.images.find((i) => i.id === id);
    const after = images.find((i) => i.id === id);
    if (!before || !after || before[field] === after[field]) return;
    this.applyImages(standard, images);
  }

  async restoreVersion(version: number): Promise<void> {
    const standard = this.selected();
    if (!standard || standard.status === 'archived') return;
    if (this.state.saveState !== 'saved') {
      const ok = await this.ports.confirm(`恢复到 v${version}？当前未保存的修改会被替换。`, { title: '恢复规范版本', okLabel: '恢复此版本', cancelLabel: '取消' });
      if (!ok) return;
    }
    try {
      await this.flushSession(standard.id);
    } catch {
      this.ports.notify('error', '保存失败，请重试后恢复历史版本。');
      return;
    }
    const current = this.ports.read().find((s) => s.id === standard.id);
    const restored = current ? rollbackStandard(current, version) : null;
    if (!restored) {
      this.ports.notify('error', `找不到 v${version} 的快照，无法恢复。`);
      return;
    }
    // A restore is a version of its own, not a rewrite of this session's one.
    this.sessions.set(current!.id, this.publisher.openSession(current!));
    this.apply(restored);
    this.ports.notify('success', `已恢复 v${version} 的规则，保存为新版本`);
  }

  async archive(id: string): Promise<void> {
    const standard = this.ports.read().find((s) => s.id === id);
    if (!standard || standard.status !== 'active') return;
    const isSelected = this.selected()?.id === id;
    if (isSelected && this.state.saveState !== 'saved') return;
    const text = isSelected ? `归档“${standard.name}”？历史引用会保留，归档后它不会出现在生成规范选项中。` : `归档“${standard.name}”？历史引用会保留。`;
    if (!(await this.ports.confirm(text, { title: '归档设计规范', okLabel: '归档', cancelLabel: '取消' }))) return;
    const latest = this.ports.read().find((s) => s.id === id);
    if (!latest || latest.status !== 'active') return;
    const archived = archiveStandard(latest, this.ports.now());
    await this.persistOne(archived);
    this.ports.notify('success', `已归档“${standard.name}”。`);
  }

  async unarchive(id: string): Promise<void> {
    const standard = this.ports.read().find((s) => s.id === id);
    if (!standard || standard.status !== 'archived') return;
    const restored = unarchiveStandard(standard, this.ports.now());
    const session = this.sessions.get(id);
    if (session) session.official = restored;
    await this.persistOne(restored);
  }

  private persistOne(record: StandardRecord): Promise<void> {
    return this.persistList(this.ports.read().map((s) => (s.id === record.id ? record : s)));
  }

  /** Saves a list whose records changed outside an editing session (archive, folders). */
  private async persistList(list: StandardRecord[]): Promise<void> {
    const before = new Map(this.ports.read().map((s) => [s.id, s]));
    for (const record of list) {
      const session = this.sessions.get(record.id);
      if (session && record !== before.get(record.id) && record.status !== 'draft') session.official = record;
    }
    try {
      await this.ports.persist(list);
    } catch (error) {
      this.ports.notify('error', `保存失败：${messageOf(error)}`);
    }
  }

  async remove(id: string, usage: number): Promise<void> {
    if (this.state.busy) return;
    const standard = this.ports.read().find((s) => s.id === id);
    if (!standard) return;
    const ok = await this.ports.confirm(deleteConfirmText(standard.name, usage), { title: '删除设计规范', okLabel: '删除规范', cancelLabel: '取消' });
    if (!ok) return;
    this.set({ busy: true });
    try {
      await this.ports.commands.backupWorkspaceBeforeStandardDelete();
      const selectedId = this.selected()?.id ?? null;
      const { list, selectedId: next } = deleteStandardFromList(this.ports.read(), id);
      this.sessions.delete(id);
      await this.ports.persist(list);
      if (selectedId === id) this.set({ selectedId: next, saveState: 'saved' });
      this.ports.notify('success', `已删除“${standard.name}”，删除前备份已保存。`);
    } catch (error) {
      this.ports.notify('error', `删除失败：${messageOf(error)}`);
    } finally {
      this.set({ busy: false });
    }
  }

  private async fileOperation(run: () => Promise<void>, failure: string): Promise<void> {
    if (this.state.busy) return;
    this.set({ busy: true });
    try {
      await run();
    } catch (error) {
      this.ports.notify('error', `${failure}${messageOf(error)}`);
    } finally {
      this.set({ busy: false });
    }
  }

  exportOne(id: string): Promise<void> {
    const standard = this.ports.read().find((s) => s.id === id);
    if (!standard) return Promise.resolve();
    return this.fileOperation(async () => {
      const target = await this.ports.saveFile(`${standard.name}.lumidra-standard`, 'single');
      if (!target) return;
      const written = await this.ports.commands.exportStandard(normalizeStandard(standard), target);
      this.ports.notify('success', exportNotice(typeof written === 'string' && written ? written : target));
    }, '导出失败：');
  }

  exportPack(): Promise<void> {
    const list = this.ports.read();
    if (list.length === 0) {
      this.ports.notify('info', '规范库为空，暂无内容可导出。');
      return Promise.resolve();
    }
    return this.fileOperation(async () => {
      const target = await this.ports.saveFile('Lumidra-规范库.lumidra-standard-pack', 'pack');
      if (!target) return;
      const written = await this.ports.commands.exportStandardsPack(list.map((s) => normalizeStandard(s)), target);
      this.ports.notify('success', exportNotice(typeof written === 'string' && written ? written : target));
    }, '导出失败：');
  }

  chooseImport(): Promise<void> {
    return this.fileOperation(async () => {
      const path = await this.ports.openFile();
      if (path) await this.readImport(path);
    }, '无法读取规范文件：');
  }

  dropImport(paths: readonly string[]): void {
    const { path, error, note } = droppedImportPath(paths);
    if (error) this.ports.notify('warning', error);
    if (!path) return;
    if (note) this.ports.notify('info', note);
    void this.fileOperation(() => this.readImport(path), '无法读取规范文件：');
  }

  private async readImport(path: string): Promise<void> {
    const preview = ((await this.ports.commands.readStandardImport(path)) ?? {}) as ImportPreview;
    this.set({ importing: { path, preview, running: false } });
  }

  closeImport(): void {
    if (this.state.importing?.running) return;
    this.set({ importing: null });
  }

  async applyImport(mode: ImportMode, targetId: string | null): Promise<void> {
    const dialog = this.state.importing;
    if (!dialog || dialog.running) return;
    const single = dialog.preview.kind === 'single';
    if (mode === 'replace' && single && !targetId) {
      this.ports.notify('warning', '请选择要替换的目标规范。');
      return;
    }
    this.set({ importing: { ...dialog, running: true }, busy: true });
    try {
      let backedUp = false;
      if (mode === 'replace') {
        await this.ports.commands.backupWorkspaceBeforeStandardImport();
        backedUp = true;
      }
      const result = ((await this.ports.commands.applyStandardImport(
        dialog.path,
        mode,
        [...this.ports.read()],
        mode === 'replace' && single ? targetId ?? undefined : undefined,
        typeof dialog.preview.contentHash === 'string' ? dialog.preview.contentHash : '',
      )) ?? {}) as { standards?: unknown[] } & ImportCounts;
      const list = (Array.isArray(result.standards) ? result.standards : []).map((s) => normalizeStandard(s));
      await this.ports.persist(list);
      const target = mode === 'replace' && single && targetId && list.some((s) => s.id === targetId) ? targetId : list[list.length - 1]?.id ?? null;
      this.sessions.clear();
      this.set({ importing: null, selectedId: target, saveState: 'saved' });
      this.ports.notify('success', importNotice(result, backedUp));
    } catch (error) {
      this.set({ importing: { ...dialog, running: false } });
      this.ports.notify('error', `导入失败：${messageOf(error)}`);
    } finally {
      this.set({ busy: false });
    }
  }

  /** AI modification; true when the instruction was used (the page clears it). */
  async aiModify(instruction: string): Promise<boolean> {
    const standard = this.selected();
    if (!standard || this.state.aiRunning) return false;
    const trimmed = instruction.trim();
    if (!trimmed) {
      this.ports.notify('warning', '请先填写修改内容。');
      return false;
    }
    const blocker = aiModifyBlocker(standard, this.ports.assistant());
    if (blocker) {
      this.ports.notify('warning', blocker === '请先填写至少一条规范规则' ? '请先填写至少一条规范规则，再使用 AI 修改。' : blocker);
      return false;
    }
    const rules = [...standard.rules];
    this.set({ aiRunning: true });
    try {
      const reply = await this.ports.commands.modifyStandard(rules, trimmed);
      const now = this.ports.read().find((s) => s.id === standard.id);
      if (!now || now.status === 'archived' || this.selected()?.id !== standard.id) throw '规范已切换、归档或删除，本次回复未覆盖已有内容。';
      if (!sameRules(now.rules, rules)) throw '规则内容已改变，本次回复未覆盖新修改，请基于当前规则重试。';
      const next = Array.isArray(reply) ? reply : Array.isArray((reply as { rules?: unknown })?.rules) ? (reply as { rules: unknown[] }).rules : [];
      this.set({ aiRunning: false });
      this.apply(editStandard(now, next, 'AI 修改'));
      this.ports.notify('success', '规则已更新，将自动保存。');
      return true;
    } catch (error) {
      this.ports.notify('error', `修改规范失败：${messageOf(error)}`);
      return false;
    } finally {
      if (this.state.aiRunning) this.set({ aiRunning: false });
    }
  }

  dispose(): void {
    if (this.timer !== null) this.ports.clock.clearTimeout(this.timer);
    this.timer = null;
  }
}
