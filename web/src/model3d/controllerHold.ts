// The 3D controller kept on a project runner, made with the runner or by the
// canvas host when it first shows; apart from the host so the start of the
// interface reaches it without the canvas's 3D views.
import type { Invoke } from '../api/commandClient';
import type { CanvasEdge, CanvasNode } from '../canvas/nodes';
import type { Clock, UuidSource } from '../lib/services';
import { Model3dController } from './controllerLogic';
import { loadModel3dEngine } from './engine';
import type { Model3dJob } from './jobs';

export interface Model3dCanvasRunner {
  readonly nodes: CanvasNode[];
  readonly edges: CanvasEdge[];
  setNodes(update: (nodes: CanvasNode[]) => CanvasNode[]): void;
  setEdges(update: (edges: CanvasEdge[]) => CanvasEdge[]): void;
  persist(): Promise<void>;
  readonly model3dRunner: { current: unknown };
}

export interface Hooks {
  pickFile(): Promise<string | null>;
  openRecords(): void;
  jobChanged(job: Model3dJob): void;
  openViewer(nodeId: string): void;
}
export interface Held {
  controller: Model3dController;
  hooks: Hooks | null;
  /** Made with the project runner: it lives (and polls) until the runner closes. */
  withRunner: boolean;
  dispose(): void;
}

export interface Model3dControllerDeps {
  invoke: Invoke;
  uuid: UuidSource;
  clock: Clock;
}

function makeHeld(runner: Model3dCanvasRunner, { invoke, uuid, clock }: Model3dControllerDeps, withRunner: boolean): Held {
  const held: Held = { controller: null as never, hooks: null, withRunner, dispose: () => held.controller.unmount() };
  held.controller = new Model3dController({
    invoke,
    graph: { getNodes: () => runner.nodes, getEdges: () => runner.edges, setNodes: (update) => runner.setNodes(update) },
    persist: () => runner.persist(),
    loadEngine: loadModel3dEngine,
    pickGlb: () => held.hooks?.pickFile() ?? Promise.resolve(null),
    uuid,
    clock,
    openRecords: () => held.hooks?.openRecords(),
    jobChanged: (job) => held.hooks?.jobChanged(job),
    openViewer: (nodeId) => held.hooks?.openViewer(nodeId),
  });
  runner.model3dRunner.current = held;
  return held;
}

export const heldOf = (runner: Model3dCanvasRunner): Held | null => {
  const current = runner.model3dRunner.current as Held | null;
  return current && current.controller instanceof Model3dController ? current : null;
};

/**
 * The 3D controller of a project runner, made with the runner so that a
 * workflow's 3D step can submit and be followed while the canvas is not
 * shown; the runner's dispose ends it.
 */
export function attachModel3dController(runner: Model3dCanvasRunner, deps: Model3dControllerDeps): Model3dController {
  const existing = heldOf(runner);
  if (existing) return existing.controller;
  const held = makeHeld(runner, deps, true);
  held.controller.setActive(false);
  held.controller.mount();
  return held.controller;
}

export function heldFor(runner: Model3dCanvasRunner, invoke: Invoke, uuid: UuidSource, clock: Clock): Held {
  return heldOf(runner) ?? makeHeld(runner, { invoke, uuid, clock }, false);
}
