// What the history page asks of the root: a record's text carried over to
// the create page, and a continued plan put into a project's canvas.
//
//   const handlers = createHistoryHandlers({ create, references, ... });
//   handlers.reuse(record, keepReferences);              // false when the create page is busy
//   await handlers.applyContinuation(record, '__new', plan);   // throws the message for the dialog

import type { HistoryRecord } from './workspace/document';
import type { NoticeKind } from '../lib/notifications';
import type { CanvasEdge, CanvasNode } from '../canvas/nodes';
import { cutText } from '../lib/text';
import { text, type JsonObject } from '../lib/values';
import { messageOf } from '../platform/errors';
import { CanvasAddRefusal, importLocalImagesInChunks, type CanvasPort } from '../pages/history/canvasAdd';
import type { ContinuationPlan } from '../pages/history/continuation';

export const NEW_PROJECT_TARGET = '__new';
export const CREATE_BUSY = '生成页正在处理任务，请完成后再复用提示词。';
export const WAIT_FOR_PROJECT = '请等待当前项目操作结束。';
export const MISSING_REFERENCES = '原参考文件缺失或不可用。请检查文件，或取消恢复原参考素材后继续。';

export interface ReuseCreatePort {
  /** The create page writes a prompt or submits. */
  busy(): boolean;
  /** Manual mode with this brief and prompt, and the send switch. */
  take(brief: string, prompt: string, sendReferences: boolean): void;
  references(): readonly JsonObject[];
  removeReference(id: string): void;
  clearSessionResults(): void;
}

export interface HistoryHandlerPorts {
  create: ReuseCreatePort;
  canvas: CanvasPort & {
    create(name: string): Promise<unknown>;
    open(id: string): Promise<unknown>;
    /** Selects and frames these nodes when the project's canvas shows. */
    focus?(projectId: string, nodeIds: string[]): void;
  };
  /** Sizes and stacks image nodes from their pictures. */
  measure(nodes: CanvasNode[]): Promise<CanvasNode[]>;
  showCreatePage(): void;
  notify(kind: NoticeKind, text: string): void;
}

export interface HistoryHandlers {
  reuse(record: HistoryRecord, keepReferences: boolean): boolean;
  applyContinuation(record: HistoryRecord, target: string, plan: ContinuationPlan): Promise<void>;
  applying(): boolean;
  /** Sizes and stacks image nodes from their pictures. */
  measure(nodes: CanvasNode[]): Promise<CanvasNode[]>;
}

export function continuationProjectName(record: HistoryRecord): string {
  return `续作 · ${cutText(text(record.brief).trim() || '历史方案', 40)}`;
}

export function createHistoryHandlers(ports: HistoryHandlerPorts): HistoryHandlers {
  let applying = false;

  const reuse = (record: HistoryRecord, keepReferences: boolean): boolean => {
    const { create, notify } = ports;
    if (create.busy()) {
      notify('warning', CREATE_BUSY);
      return false;
    }
    const keep = keepReferences && create.references().length > 0;
    if (!keep) for (const r of [...create.references()]) if (typeof r.id === 'string') create.removeReference(r.id);
    create.take(text(record.brief), text(record.prompt), keep);
    create.clearSessionResults();
    ports.showCreatePage();
    notify('success', '已带入提示词，请检查当前参数后开始生成。');
    return true;
  };

  const applyContinuation = async (record: HistoryRecord, target: string, plan: ContinuationPlan): Promise<void> => {
    const { canvas } = ports;
    if (applying || canvas.operationRunning()) throw new Error(WAIT_FOR_PROJECT);
    applying = true;
    try {
      const images = plan.nodes.filter((n) => n.type === 'image');
      const paths = images.map((n) => text(n.data.localPath));
      let assets: JsonObject[];
      try {
        assets = await importLocalImagesInChunks(paths, (chunk) => canvas.importImages(chunk));
      } catch (error) {
        // The shell refuses a whole chunk for one missing file; either way the plan cannot be built.
        if (error instanceof CanvasAddRefusal) throw error;
        throw new Error(MISSING_REFERENCES);
      }
      if (assets.length < paths.length) throw new Error(MISSING_REFERENCES);

      if (target === NEW_PROJECT_TARGET) await canvas.create(continuationProjectName(record));
      else if (canvas.current()?.id !== target) await canvas.open(target);
      const open = canvas.current();
      if (!open || (target !== NEW_PROJECT_TARGET && open.id !== target)) throw new Error('目标项目未打开，请重新选择。');

      const assetOf = new Map(images.map((n, i) => [n.id, assets[i]!]));
      const prepared = plan.nodes.map((n): CanvasNode => {
        const asset = assetOf.get(n.id);
        return asset ? { ...n, selected: true, data: { ...n.data, asset, localPath: asset.localPath } } : { ...n, selected: true };
      });
      const nodes = await ports.measure(prepared);
      if (canvas.current()?.id !== open.id) throw new Error('当前画布已切换，请重新选择续作项目。');
      const edges: CanvasEdge[] = plan.edges;
      try {
        await canvas.addAndSave(open.id, nodes, edges);
      } catch (error) {
        throw new Error(`方案未保存，请重试：${messageOf(error)}`);
      }
      if (plan.nodes[0]) canvas.focus?.(open.id, [plan.nodes[0].id]);
      ports.notify('success', '已恢复待编辑方案，请检查参数与素材后手动生成。');
    } finally {
      applying = false;
    }
  };

  return { reuse, applyContinuation, applying: () => applying, measure: (nodes) => ports.measure(nodes) };
}
