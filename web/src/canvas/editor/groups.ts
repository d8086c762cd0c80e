// Groups enclose, take in and carry their members; locking stops what the
// user may do to a node. React Flow's node changes pass through here in the
// order filterLockedChanges, clampMemberMoves, apply, moveGroupMembers, and
// fitGroupsToMembers (../document) when a size changed.

import { createCanvasNode, type CanvasNode, type IdSource, type XY } from '../nodes';

export const GROUP_MARGIN = { side: 12, top: 44, bottom: 12 };
export const GROUP_DEFAULT_SIZE = { width: 400, height: 300 };
export const GROUP_DEFAULT_NAME = '节点组';

/** The node changes this module reads (React Flow's NodeChange members). */
export type NodeChange =
  | { type: 'position'; id: string; position?: XY; dragging?: boolean }
  | { type: 'dimensions'; id: string; dimensions?: { width: number; height: number }; resizing?: boolean; setAttributes?: boolean | 'width' | 'height' }
  | { type: 'select'; id: string; selected: boolean }
  | { type: 'remove'; id: string }
  | { type: 'add' | 'replace'; id?: string; item?: CanvasNode; [key: string]: unknown };

export type ChangeOrigin = 'user' | 'program';

export const memberIdsOf = (group: CanvasNode): string[] =>
  Array.isArray(group.data.memberIds) ? group.data.memberIds.filter((id): id is string => typeof id === 'string') : [];

const hasResults = (n: CanvasNode) => n.type === 'generate' && Array.isArray(n.data.results) && n.data.results.length >= 2;

/** A member's box for group fitting and member moves (240 x 220 when unknown). */
export function memberBox(n: CanvasNode) {
  const width = n.width ?? n.measured?.width ?? 240;
  const height = (n.height ?? n.measured?.height ?? 220) + (hasResults(n) && n.height === undefined ? 48 : 0);
  return { left: n.position.x, top: n.position.y, right: n.position.x + width, bottom: n.position.y + height, width, height };
}

export function groupBox(g: CanvasNode) {
  const width = g.width ?? GROUP_DEFAULT_SIZE.width;
  const height = g.height ?? GROUP_DEFAULT_SIZE.height;
  return { left: g.position.x, top: g.position.y, right: g.position.x + width, bottom: g.position.y + height, width, height };
}

export function groupsOf(nodes: CanvasNode[], nodeId: string): CanvasNode[] {
  return nodes.filter((n) => n.type === 'group' && memberIdsOf(n).includes(nodeId));
}

export function createGroupFromSelection(nodes: CanvasNode[], ids: Iterable<string>, name?: string, idSource?: IdSource): CanvasNode | null {
  const wanted = new Set(ids);
  const grouped = new Set(nodes.filter((n) => n.type === 'group').flatMap(memberIdsOf));
  const members = nodes.filter((n) => wanted.has(n.id) && n.type !== 'group' && !grouped.has(n.id));
  if (members.length < 2) return null;
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  for (const m of members) {
    const width = m.width ?? 240;
    const height = (m.height ?? 180) + (hasResults(m) ? 48 : 0);
    left = Math.min(left, m.position.x);
    top = Math.min(top, m.position.y);
    right = Math.max(right, m.position.x + width);
    bottom = Math.max(bottom, m.position.y + height);
  }
  const group = createCanvasNode('group', { x: left - 28, y: top - 60 }, {}, idSource);
  return {
    ...group,
    width: right - left + 56,
    height: bottom - top + 88,
    data: { ...group.data, name: name?.trim() || GROUP_DEFAULT_NAME, memberIds: members.map((m) => m.id) },
  };
}

const contains = (g: CanvasNode, p: XY) => {
  const b = groupBox(g);
  return p.x >= b.left && p.x <= b.right && p.y >= b.top && p.y <= b.bottom;
};

/** The smallest group whose frame holds a point. */
export function groupAt(nodes: CanvasNode[], point: XY): CanvasNode | undefined {
  let best: CanvasNode | undefined;
  let area = Infinity;
  for (const g of nodes) {
    if (g.type !== 'group' || !contains(g, point)) continue;
    const b = groupBox(g);
    if (b.width * b.height < area) {
      area = b.width * b.height;
      best = g;
    }
  }
  return best;
}

export function addNodeToGroup(nodes: CanvasNode[], node: CanvasNode, groupId?: string): CanvasNode[] {
  if (node.type === 'group') return [...nodes, node];
  const group = groupId ? nodes.find((n) => n.id === groupId && n.type === 'group') : groupAt(nodes, node.position);
  if (!group || group.data.locked === true) return [...nodes, node];
  const width = node.width ?? 240;
  const height = node.height ?? 220;
  const b = groupBox(group);
  const gw = Math.max(b.width, width + 24);
  const gh = Math.max(b.height, height + 56);
  const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);
  const position = {
    x: clamp(node.position.x, b.left + 12, b.left + gw - 12 - width),
    y: clamp(node.position.y, b.top + 44, b.top + gh - 12 - height),
  };
  const grown = { ...group, width: gw, height: gh, data: { ...group.data, memberIds: [...memberIdsOf(group), node.id] } };
  return [...nodes.map((n) => (n === group ? grown : n)), { ...node, position }];
}

export type ResizeHandle = 'top-left' | 'top' | 'top-right' | 'right' | 'bottom-right' | 'bottom' | 'bottom-left' | 'left';

export function groupResizeLimits(nodes: CanvasNode[], groupId: string, handle: ResizeHandle = 'bottom-right') {
  const group = nodes.find((n) => n.id === groupId);
  const memberSet = new Set(group ? memberIdsOf(group) : []);
  const members = nodes.filter((n) => memberSet.has(n.id)).map(memberBox);
  if (!group || members.length === 0) return { minWidth: 180, minHeight: 120 };
  const g = groupBox(group);
  const left = Math.min(...members.map((m) => m.left));
  const top = Math.min(...members.map((m) => m.top));
  const right = Math.max(...members.map((m) => m.right));
  const bottom = Math.max(...members.map((m) => m.bottom));
  return {
    minWidth: Math.max(180, handle.includes('left') ? g.right - (left - 12) : right + 12 - g.left),
    minHeight: Math.max(120, handle.includes('top') ? g.bottom - (top - 44) : bottom + 12 - g.top),
  };
}

const positionChanges = (changes: NodeChange[]) =>
  changes.filter((c): c is Extract<NodeChange, { type: 'position' }> => c.type === 'position' && c.position !== undefined);

/** Members dragged without their group stay inside its frame; every moved node takes one common displacement. */
export function clampMemberMoves(nodes: CanvasNode[], changes: NodeChange[]): NodeChange[] {
  const moves = positionChanges(changes);
  if (moves.length === 0) return changes;
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const movedIds = new Set(moves.map((c) => c.id));
  const groups = nodes.filter((n) => n.type === 'group');
  const movedGroupMembers = new Set(groups.filter((g) => movedIds.has(g.id)).flatMap(memberIdsOf));
  const loose = moves.filter((c) => {
    const node = byId.get(c.id);
    return node && node.type !== 'group' && !movedGroupMembers.has(c.id) && groups.some((g) => memberIdsOf(g).includes(c.id));
  });
  if (loose.length === 0) return changes;
  const first = byId.get(loose[0]!.id)!;
  let dx = loose[0]!.position!.x - first.position.x;
  let dy = loose[0]!.position!.y - first.position.y;
  let loX = -Infinity, hiX = Infinity, loY = -Infinity, hiY = Infinity;
  for (const c of loose) {
    const m = memberBox(byId.get(c.id)!);
    for (const g of groups) {
      if (!memberIdsOf(g).includes(c.id)) continue;
      const b = groupBox(g);
      loX = Math.max(loX, b.left + 12 - m.left);
      hiX = Math.min(hiX, b.right - 12 - m.right);
      loY = Math.max(loY, b.top + 44 - m.top);
      hiY = Math.min(hiY, b.bottom - 12 - m.bottom);
    }
  }
  dx = Math.min(Math.max(dx, loX), hiX);
  dy = Math.min(Math.max(dy, loY), hiY);
  return changes.map((c) => {
    if (c.type !== 'position' || c.position === undefined) return c;
    const node = byId.get(c.id);
    if (!node || node.type === 'group' || movedGroupMembers.has(c.id)) return c;
    return { ...c, position: { x: node.position.x + dx, y: node.position.y + dy } };
  });
}

/** A moved group (not resized in the same batch) carries its unlocked members. */
export function moveGroupMembers(before: CanvasNode[], after: CanvasNode[], changes: NodeChange[]): CanvasNode[] {
  const old = new Map(before.map((n) => [n.id, n]));
  const resized = new Set(changes.filter((c) => c.type === 'dimensions').map((c) => c.id));
  const movedSelf = new Set(positionChanges(changes).map((c) => c.id));
  const shift = new Map<string, XY>();
  for (const c of positionChanges(changes)) {
    const was = old.get(c.id);
    const now = after.find((n) => n.id === c.id);
    if (!was || !now || now.type !== 'group' || resized.has(c.id)) continue;
    const d = { x: now.position.x - was.position.x, y: now.position.y - was.position.y };
    if (d.x === 0 && d.y === 0) continue;
    for (const id of memberIdsOf(now)) if (!movedSelf.has(id) && !shift.has(id)) shift.set(id, d);
  }
  if (shift.size === 0) return after;
  return after.map((n) => {
    const d = shift.get(n.id);
    if (!d || n.data.locked === true) return n;
    return { ...n, position: { x: n.position.x + d.x, y: n.position.y + d.y } };
  });
}

export function removeFromGroups(nodes: CanvasNode[], nodeId: string): CanvasNode[] {
  return nodes.map((n) =>
    n.type === 'group' && memberIdsOf(n).includes(nodeId) ? { ...n, data: { ...n.data, memberIds: memberIdsOf(n).filter((id) => id !== nodeId) } } : n,
  );
}

/** Moves a group and every member, locked or not. */
export function moveGroupBy(nodes: CanvasNode[], groupId: string, d: XY): CanvasNode[] {
  const group = nodes.find((n) => n.id === groupId && n.type === 'group');
  if (!group) return nodes;
  const moving = new Set([groupId, ...memberIdsOf(group)]);
  return nodes.map((n) => (moving.has(n.id) ? { ...n, position: { x: n.position.x + d.x, y: n.position.y + d.y } } : n));
}

export function lockedNodeIds(nodes: CanvasNode[]): Set<string> {
  const out = new Set<string>();
  for (const n of nodes) {
    if (n.data.locked !== true) continue;
    out.add(n.id);
    if (n.type === 'group') for (const id of memberIdsOf(n)) out.add(id);
  }
  return out;
}

/** Drops the user's moves and resizes of locked nodes; the program's changes pass. */
export function filterLockedChanges(nodes: CanvasNode[], changes: NodeChange[], origin: ChangeOrigin = 'user'): NodeChange[] {
  if (origin === 'program') return changes;
  const locked = lockedNodeIds(nodes);
  if (locked.size === 0) return changes;
  return changes.filter((c) => {
    if (!c.id || !locked.has(c.id)) return true;
    if (c.type === 'position') return false;
    if (c.type === 'dimensions') return !(c.resizing !== undefined || c.setAttributes);
    return true;
  });
}
