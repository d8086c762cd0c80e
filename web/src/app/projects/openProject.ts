// The project open in the interface: its last acknowledged document and its
// canvas as the editor holds it, opened, created and saved through the
// project commands. One project is open at a time; an operation (open,
// create, save) runs alone.
//
//   const open = new OpenProject({ client, loadCanvas: loadCanvasDocument });
//   await open.create('续作 · 海报');  await open.addAndSave(open.current()!.id, nodes, edges);

import { serializeCanvasDocument, emptyCanvasDocument, type CanvasDocument, type Viewport } from '../../canvas/document';
import type { CanvasEdge, CanvasNode } from '../../canvas/nodes';
import { isInteger, isObject, text } from '../../lib/values';

export interface ProjectCommands {
  createLocalProject(name: string, canvas: unknown): Promise<unknown>;
  getLocalProject(id: string): Promise<unknown>;
  setActiveLocalProject(id: string): Promise<unknown>;
  saveLocalProject(id: string, expectedRevision: number, name: string, canvas: unknown): Promise<unknown>;
}

export interface ProjectDocument {
  id: string;
  name: string;
  revision: number;
  canvas: unknown;
}

export interface OpenProjectState {
  document: ProjectDocument;
  canvas: CanvasDocument;
}

export interface OpenProjectServices {
  client: ProjectCommands;
  /** The canvas reader with its guards; throws what must be shown. */
  loadCanvas(canvas: unknown): CanvasDocument;
  /** A project was created or opened: the list shows it. */
  onListChanged?(): void;
}

export const SAVE_ACK_MISMATCH = '项目保存回执异常（项目或版本与提交不匹配），已停止重复写入，请重试或重新打开项目确认。';

function readDocument(value: unknown): ProjectDocument {
  if (!isObject(value) || !text(value.id) || !isInteger(value.revision) || value.revision < 1) throw new Error('读取到的项目或版本不匹配');
  return { id: text(value.id), name: text(value.name), revision: value.revision, canvas: value.canvas };
}

export class OpenProject {
  private state: OpenProjectState | null = null;
  private running = false;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly services: OpenProjectServices) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  getSnapshot = (): OpenProjectState | null => this.state;

  private emit(): void {
    for (const l of [...this.listeners]) l();
  }

  current(): { id: string; name: string; viewport: Viewport } | null {
    return this.state ? { id: this.state.document.id, name: this.state.document.name, viewport: this.state.canvas.viewport } : null;
  }

  operationRunning(): boolean {
    return this.running;
  }

  private async exclusive<T>(body: () => Promise<T>): Promise<T> {
    if (this.running) throw new Error('请等待当前项目操作结束。');
    this.running = true;
    this.emit();
    try {
      return await body();
    } finally {
      this.running = false;
      this.emit();
    }
  }

  private take(document: ProjectDocument): OpenProjectState {
    const canvas = this.services.loadCanvas(document.canvas);
    this.state = { document, canvas };
    this.emit();
    return this.state;
  }

  /** Creates a project with an empty canvas and opens it. */
  create(name: string): Promise<OpenProjectState> {
    return this.exclusive(async () => {
      const document = readDocument(await this.services.client.createLocalProject(name, serializeCanvasDocument(emptyCanvasDocument())));
      const opened = this.take(document);
      this.services.onListChanged?.();
      return opened;
    });
  }

  /** Opens a project of the library (the open one stays as it is). */
  open(id: string): Promise<OpenProjectState> {
    if (this.state?.document.id === id) return Promise.resolve(this.state);
    return this.exclusive(async () => {
      const document = readDocument(await this.services.client.getLocalProject(id));
      const opened = this.take(document);
      await this.services.client.setActiveLocalProject(id);
      this.services.onListChanged?.();
      return opened;
    });
  }

  private async save(state: OpenProjectState, canvas: CanvasDocument): Promise<void> {
    const { document } = state;
    const stored = serializeCanvasDocument(canvas);
    const reply = readDocument(await this.services.client.saveLocalProject(document.id, document.revision, document.name, stored));
    if (reply.id !== document.id || reply.revision !== document.revision + 1) throw new Error(SAVE_ACK_MISMATCH);
    if (this.state === state) {
      this.state = { document: reply, canvas };
      this.emit();
    }
  }

  /**
   * Adds nodes and edges to the open project (the others deselected) and
   * saves it at once; the canvas in memory changes only once the save is
   * acknowledged, so a failed save leaves it as it was.
   */
  addAndSave(projectId: string, nodes: CanvasNode[], edges: CanvasEdge[]): Promise<void> {
    return this.exclusive(async () => {
      const state = this.state;
      if (!state || state.document.id !== projectId) throw new Error('当前画布已切换，请在目标画布重新添加。');
      const canvas: CanvasDocument = {
        ...state.canvas,
        nodes: [...state.canvas.nodes.map((n) => (n.selected ? { ...n, selected: false } : n)), ...nodes.map((n) => ({ ...n, selected: true }))],
        edges: [...state.canvas.edges, ...edges],
      };
      await this.save(state, canvas);
    });
  }
}
