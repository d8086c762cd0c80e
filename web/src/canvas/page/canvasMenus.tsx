// The entries of the two canvas menus: the create menu (new nodes, the import
// entry, the quote menu of a connection dropped on the pane) and the context
// menu of the chosen nodes or a group.

import type { CatalogModel } from '../../components/catalog';
import type { JsonObject } from '../../lib/values';
import type { StandardRecord } from '../../pages/standards/records';
import { canvasNodeLabel } from '../editor/find';
import { memberIdsOf } from '../editor/groups';
import { batchReadiness } from '../generation/rules';
import type { CanvasNode, NodeKind, XY } from '../nodes';
import { comparableResults, contextMenuEntries, CREATE_GROUPS, IMPORT_ENTRY, NODE_KIND_LABELS, QUOTE_KINDS, type CreateMode } from './canvasPageLogic';
import type { CanvasMenuItem } from './CanvasMenu';
import { CanvasMenuIcon } from './CanvasMenuIcon';
import type { RenameState } from './CanvasNameDialog';
import type { EditNodes } from './pageEdits';
import type { CanvasPageProps } from './pageServices';

export interface CreateMenuState {
  mode: CreateMode;
  x: number;
  y: number;
  flow: XY;
  fromNodeId?: string;
  openedAt: number;
}

export interface ContextMenuState {
  x: number;
  y: number;
  nodeIds: string[];
  groupId?: string;
}

export type MenuSection = { label?: string; items: CanvasMenuItem[] };

/** The viewer in compare mode over result pictures: the downloaded file first, the remote address when the file has gone. */
export function compareResults(list: CanvasNode[], onOpenViewer: CanvasPageProps['onOpenViewer'], toAssetUrl: (path: string) => string): void {
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  onOpenViewer?.(
    list.map((n) => {
      const path = text(n.data.localPath);
      const remote = text(n.data.url) || text((n.data.asset as JsonObject | null)?.thumbnail);
      return { src: path ? toAssetUrl(path) : remote, fallbackSrc: path && remote ? remote : undefined, label: `${canvasNodeLabel(n)} · ${n.id.slice(-6)}`, mediaType: 'image', prompt: text(n.data.prompt) };
    }),
    true,
  );
}

export interface ContextMenuCommands {
  props: CanvasPageProps;
  catalogModels: CatalogModel[];
  standards: StandardRecord[];
  catalogReady: boolean;
  hasCopiedNodes: boolean;
  splitImage(nodeId: string): void;
  runBatch(kind: 'generate' | 'helpwrite', ids: string[], rerun?: boolean): void;
  createGroup(ids: string[]): void;
  compare(list: CanvasNode[]): void;
  pasteCopied(inPlace: boolean): boolean;
  notify(text: string): void;
  selectOnly(ids: ReadonlySet<string>): void;
  rename(state: RenameState): void;
  editNodes: EditNodes;
  fitImages(ids: string[]): Promise<void>;
  lockNodes(ids: string[], locked: boolean): void;
}

export function contextMenuSections(menu: ContextMenuState, c: ContextMenuCommands): MenuSection[] {
  const { props } = c;
  const runner = props.runner;
  const menuNodes = runner.nodes.filter((n) => menu.nodeIds.includes(n.id));
  const pool = runner.nodes.map((n) => ({ ...n, selected: menu.nodeIds.includes(n.id) }));
  const ready = (kind: 'generate' | 'helpwrite') => batchReadiness(pool, runner.edges, kind, c.catalogModels, c.standards, c.catalogReady).runnableIds.length;
  const entries = contextMenuEntries(menuNodes, runner.nodes, {
    assistantAvailable: Boolean(props.onAskAssistant),
    hasCopiedNodes: c.hasCopiedNodes,
    runRecordExists: props.runRecordExists === true,
    groupId: menu.groupId,
    readyHelpWrites: ready('helpwrite'),
    readyGenerates: ready('generate'),
    comparableCount: comparableResults(menuNodes).length,
  });
  const group = menu.groupId ? runner.nodes.find((n) => n.id === menu.groupId) : undefined;
  const run: Record<string, () => void> = {
    ask: () => props.onAskAssistant?.(menu.nodeIds),
    split: () => c.splitImage(menu.nodeIds[0]!),
    'run-helpwrite': () => c.runBatch('helpwrite', menu.nodeIds),
    'rerun-helpwrite': () => c.runBatch('helpwrite', menu.nodeIds, true),
    'run-generate': () => c.runBatch('generate', menu.nodeIds),
    'confirm-unknown': () => props.onRunHelpWrite?.(menuNodes.filter((n) => n.type === 'helpwrite' && n.data.status === 'unknown').map((n) => n.id), true),
    group: () => c.createGroup(menu.nodeIds),
    compare: () => c.compare(comparableResults(menuNodes)),
    'paste-in-place': () => c.pasteCopied(true),
    'run-group': () => props.onStartWorkflowRun?.(menu.groupId),
    'compare-group': () => {
      const members = comparableResults(runner.nodes.filter((n) => group && memberIdsOf(group).includes(n.id)));
      if (members.length < 2) c.notify('组内至少需要两张可查看的图片结果');
      else c.compare(members);
    },
    'select-helpwrite': () => c.selectOnly(new Set(runner.nodes.filter((n) => group && memberIdsOf(group).includes(n.id) && n.type === 'helpwrite').map((n) => n.id))),
    'select-generate': () => c.selectOnly(new Set(runner.nodes.filter((n) => group && memberIdsOf(group).includes(n.id) && n.type === 'generate').map((n) => n.id))),
    rename: () => group && c.rename({ id: group.id, name: String(group.data.name || '节点组'), error: '' }),
    dissolve: () => group && c.editNodes((ns) => ns.filter((n) => n.id !== group.id)),
    'fit-images': () => void c.fitImages(menu.nodeIds),
    lock: () => c.lockNodes(menu.nodeIds, true),
    unlock: () => c.lockNodes(menu.nodeIds, false),
  };
  const sections: MenuSection[] = [];
  for (const entry of entries) {
    const last = sections.at(-1);
    const item = { key: entry.id, label: entry.label, onChoose: run[entry.id] ?? (() => undefined) };
    if (last && last.label === entry.section) last.items.push(item);
    else sections.push({ label: entry.section, items: [item] });
  }
  return sections;
}

export function createMenuSections(menu: CreateMenuState, create: (menu: CreateMenuState, kind: NodeKind) => void, pickFiles: (point: XY | null) => Promise<void>): MenuSection[] {
  const item = (kind: NodeKind): CanvasMenuItem => ({ key: kind, label: NODE_KIND_LABELS[kind]!, icon: <CanvasMenuIcon kind={kind} />, onChoose: () => create(menu, kind) });
  if (menu.mode === 'quote') return [{ items: QUOTE_KINDS.map(item) }];
  return [
    ...CREATE_GROUPS.map((g) => ({ label: g.label, items: g.kinds.map(item) })),
    { label: '导入', items: [{ key: 'import', label: IMPORT_ENTRY, icon: <CanvasMenuIcon kind="import" />, onChoose: () => void pickFiles({ x: menu.x, y: menu.y }) }] },
  ];
}
