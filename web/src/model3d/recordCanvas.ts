// What the 3D records put on the open canvas: a white model as a 3D node, or a
// captured view as an image node (with a generate node set up to photograph
// it). Both land at the canvas point under the screen position (320, 220).
import type { Viewport } from '../canvas/document';
import type { CanvasEdge, CanvasNode } from '../canvas/nodes';
import type { RecordSelection } from '../model3d-library-dialog/libraryLogic';
import type { ReferenceMode } from '../model3d-viewer/renderings';
import type { Invoke } from '../api/commandClient';
import type { Model3dJob } from './jobs';
import { createModel3dNodeFromAsset, createModel3dViewNodes } from './model3dNodes';

export const RECORD_CANVAS_MESSAGES = {
  added: '白模已加入当前画布。',
  noCanvas: '请先打开画布项目。',
  switched: '当前画布已切换，请重新截取参考图。',
} as const;

export interface RecordCanvasPort {
  current(): { id: string; viewport: Viewport } | null;
  /** Adds the nodes (the new ones selected, the others not) and saves the project; throws when it could not. */
  addAndSave(projectId: string, nodes: CanvasNode[], edges: CanvasEdge[]): Promise<void>;
  /** Gives image nodes the size of their pictures. */
  measure(nodes: CanvasNode[]): Promise<CanvasNode[]>;
  invoke: Invoke;
  showCanvas(): void;
  now(): string;
}

export const viewPoint = (viewport: Viewport) => ({ x: (320 - viewport.x) / viewport.zoom, y: (220 - viewport.y) / viewport.zoom });

export type RecordCanvasNotice = { kind: 'success' | 'error'; text: string } | null;
const refused = (text: string): RecordCanvasNotice => ({ kind: 'error', text });

/** The record dialog's "加入画布": returns what to tell the user. */
export async function addRecordToCanvas(selection: RecordSelection, port: RecordCanvasPort): Promise<RecordCanvasNotice> {
  const target = port.current();
  if (!target) return refused(RECORD_CANVAS_MESSAGES.noCanvas);
  const node = createModel3dNodeFromAsset(
    { ...selection.asset },
    viewPoint(target.viewport),
    selection.referencePaths,
    (selection.job as Model3dJob | undefined) ?? null,
    selection.context ?? null,
    selection.camera ?? null,
  );
  await port.addAndSave(target.id, [{ ...node, selected: true }], []);
  port.showCanvas();
  return { kind: 'success', text: RECORD_CANVAS_MESSAGES.added };
}

/** A view captured in the records' viewer, saved as "{name}_参考" and placed on the canvas that was open when it was taken. */
export async function snapshotRecordToCanvas(
  selection: RecordSelection,
  capture: { image: string; camera: unknown; makeGenerator: boolean; mode: ReferenceMode },
  port: RecordCanvasPort,
): Promise<RecordCanvasNotice> {
  const target = port.current();
  if (!target) return refused(RECORD_CANVAS_MESSAGES.noCanvas);
  const saved = (await port.invoke('save_model3d_view', { name: `${selection.asset.name}_参考`, png: capture.image })) as ViewImage;
  if (port.current()?.id !== target.id) return refused(RECORD_CANVAS_MESSAGES.switched);
  const made = createModel3dViewNodes({
    asset: { ...selection.asset },
    camera: capture.camera,
    image: saved,
    mode: capture.mode,
    photos: selection.referencePaths,
    position: viewPoint(target.viewport),
    makeGenerator: capture.makeGenerator,
    now: port.now(),
  });
  const measured = await port.measure(made.nodes);
  if (port.current()?.id !== target.id) return refused(RECORD_CANVAS_MESSAGES.switched);
  await port.addAndSave(target.id, measured, made.edges);
  port.showCanvas();
  return null;
}

type ViewImage = { localPath: string; width?: number; height?: number; [key: string]: unknown };
