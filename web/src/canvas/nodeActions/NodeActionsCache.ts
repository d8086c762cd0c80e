// Per-node views of the canvas actions. Each node component subscribes to its
// own entry; an entry changes only when something the node shows changed:
// its data, the catalogues and standards, its task's state, its flags, or the
// data and edges of anything upstream of it.
//
//   cache.sync(actions, nodes, edges, expanded);   // on every render of the page
//   useLayoutEffect(() => cache.flush());           // after layout: each changed node hears once

import type { CanvasEdge, CanvasNode } from '../nodes';
import type { CanvasActions } from './CanvasActions';

export type NodeActions = CanvasActions;

// The node's view is made when its component first reads it: React Flow draws
// only the nodes in view, so most entries of a large canvas are never read.
interface Entry {
  keys: unknown[];
  actions: CanvasActions;
  value: NodeActions | null;
}

const own = (id: string, value: string | null) => (value === id ? id : null);

export function narrowActions(actions: CanvasActions, nodeId: string): NodeActions {
  return {
    ...actions,
    settings: actions.settings?.nodeId === nodeId ? actions.settings : null,
    importingNodeId: own(nodeId, actions.importingNodeId),
    dropVideoNodeId: own(nodeId, actions.dropVideoNodeId),
    activeComposerNodeId: own(nodeId, actions.activeComposerNodeId),
    singleSelectedNodeId: own(nodeId, actions.singleSelectedNodeId),
  };
}

export class NodeActionsCache {
  private readonly entries = new Map<string, Entry>();
  private readonly listeners = new Map<string, Set<() => void>>();
  private readonly changed = new Set<string>();
  private readonly upstream = new Map<string, { parts: unknown[]; token: object }>();

  get(nodeId: string): NodeActions | undefined {
    const entry = this.entries.get(nodeId);
    if (!entry) return undefined;
    return (entry.value ??= narrowActions(entry.actions, nodeId));
  }

  subscribe(nodeId: string, listener: () => void): () => void {
    let set = this.listeners.get(nodeId);
    if (!set) this.listeners.set(nodeId, (set = new Set()));
    set.add(listener);
    return () => {
      set.delete(listener);
      if (set.size === 0 && this.listeners.get(nodeId) === set) this.listeners.delete(nodeId);
    };
  }

  sync(actions: CanvasActions, nodes: readonly CanvasNode[], edges: readonly CanvasEdge[], expandedPrompts: ReadonlySet<string>): void {
    const byId = new Map(nodes.map((n) => [n.id, n]));
    const into = new Map<string, CanvasEdge[]>();
    for (const e of edges) {
      const list = into.get(e.target);
      if (list) list.push(e);
      else into.set(e.target, [e]);
    }
    const upstream = this.upstreamTokens(nodes, byId, into);
    for (const node of nodes) {
      const keys = this.keysOf(actions, node, expandedPrompts);
      keys.push(upstream.get(node.id));
      const entry = this.entries.get(node.id);
      if (entry && entry.keys.length === keys.length && entry.keys.every((k, i) => k === keys[i])) continue;
      this.entries.set(node.id, { keys, actions, value: null });
      this.changed.add(node.id);
    }
    for (const id of this.entries.keys()) {
      if (byId.has(id)) continue;
      this.entries.delete(id);
      this.changed.add(id);
    }
  }

  /** Tells the listeners of every node changed since the last flush, once each. */
  flush(): void {
    const ids = [...this.changed];
    this.changed.clear();
    for (const id of ids) for (const listener of [...(this.listeners.get(id) ?? [])]) listener();
  }

  private keysOf(a: CanvasActions, node: CanvasNode, expanded: ReadonlySet<string>): unknown[] {
    const id = node.id;
    const taskId = typeof node.data.taskId === 'string' ? node.data.taskId : '';
    const inputs = a.standardInputs.get(id);
    return [
      node.data,
      a.catalogModels,
      a.videoCatalogModels,
      a.catalogState,
      a.standards,
      a.lowDetail,
      a.taskPollError,
      taskId ? a.taskStates.get(taskId) : undefined,
      taskId ? a.downloadRetries.get(taskId) : undefined,
      a.importingNodeId === id,
      a.dropVideoNodeId === id,
      a.singleSelectedNodeId === id,
      a.activeComposerNodeId === id,
      a.settings?.nodeId === id ? a.settings.kind : null,
      inputs ? `${inputs.connected}/${inputs.usable}/${inputs.missing}` : '',
      expanded.has(id),
    ];
  }

  /**
   * One token per node that stays the same object while nothing upstream of
   * the node changed (the edges into it with their data, the data of their
   * sources, and so on upstream). Each node is visited once, so a long chain
   * costs as much as its length.
   */
  private upstreamTokens(nodes: readonly CanvasNode[], byId: Map<string, CanvasNode>, into: Map<string, CanvasEdge[]>): Map<string, object> {
    const tokens = new Map<string, object>();
    const visiting = new Set<string>();
    const loop = {};
    for (const start of nodes) {
      if (tokens.has(start.id)) continue;
      // depth first without recursion: a node is settled once all its sources are
      const stack = [start.id];
      while (stack.length > 0) {
        const id = stack.at(-1)!;
        if (tokens.has(id)) {
          stack.pop();
          continue;
        }
        const incoming = into.get(id) ?? [];
        if (!visiting.has(id)) {
          visiting.add(id);
          for (const e of incoming) if (byId.has(e.source) && !tokens.has(e.source) && !visiting.has(e.source)) stack.push(e.source);
          continue;
        }
        const parts: unknown[] = [];
        for (const e of incoming) parts.push(e.id, e.data, byId.get(e.source)?.data, tokens.get(e.source) ?? loop);
        const last = this.upstream.get(id);
        const token = last && last.parts.length === parts.length && last.parts.every((p, i) => p === parts[i]) ? last.token : {};
        this.upstream.set(id, { parts, token });
        tokens.set(id, token);
        visiting.delete(id);
        stack.pop();
      }
    }
    for (const id of this.upstream.keys()) if (!byId.has(id)) this.upstream.delete(id);
    return tokens;
  }
}
