// The validated proposals of one reply turned into actions the panel runs:
// each applies only while what it touches is as it was when the request was
// sent, saves, and offers undo, retry of the save and a way to look.

import type { CanvasEdge, CanvasNode } from '../canvas/nodes';
import { createCanvasNode } from '../canvas/nodes';
import { deepCopy } from '../lib/values';
import { errorText } from './attachments';
import { applyCanvasEdit, type EditResources } from './applyEdit';
import { describeCanvasEdit, graphEditFingerprint } from './canvasOps';
import { parseAssistantProposals, type AssistantPageId, type AssistantProposal, type ExecutionPlanLike } from './proposalList';
import type { RequestSnapshot } from './conversations';
import { findSkillByName, type SkillRecordLike, type SkillWorkspaceLike, type WorkspaceChange } from './skillPort';

export interface ActionReceipt {
  message: string;
  open?: () => void;
  openLabel?: string;
  undo?: () => Promise<string | void>;
  retrySave?: () => Promise<void>;
  scope?: { kind: 'project'; id: string; label: string };
}

export interface AssistantAction {
  id: string;
  title: string;
  detail: string;
  execute(): Promise<ActionReceipt>;
}

export interface ProposalServices {
  readGraph(): { projectId: string; nodes: CanvasNode[]; edges: CanvasEdge[] } | null;
  setNodes(change: (nodes: CanvasNode[]) => CanvasNode[]): void;
  commitGraph?(nodes: CanvasNode[], edges: CanvasEdge[]): void;
  persist(): Promise<void>;
  focusNodes?(ids: string[]): void;
  readResources?(): EditResources;
  readWorkspace(): SkillWorkspaceLike | null;
  updateWorkspace(change: WorkspaceChange): Promise<void>;
  recoverPersistence(): Promise<void>;
  navigate(page: AssistantPageId): void;
  openSkill(skillId: string): void;
  createProject(name: string): Promise<{ id: string; name: string } | null>;
  addWorkflow(plan: ExecutionPlanLike, nodeIds: string[]): Promise<void>;
  newId(): string;
  now(): number;
  isoNow(): string;
}

export const CANVAS_PAGE: AssistantPageId = 'projects';
export const PAGE_LABELS: Record<AssistantPageId, string> = {
  create: '创作', projects: '无限画布', history: '历史记录', standards: '规范', skills: '技能管理', settings: '设置',
};
export const ACTION_TTL_MS = 600_000;

export const ACTION_MESSAGES = {
  again: '这项建议已经应用或正在处理中。',
  expired: '这项建议已过期，请重新提出需求。',
  noProject: '请先创建或选择一个项目，再重新提出需求。',
  otherProject: '请先打开此对话所属项目，不能在其他项目应用建议。',
  saveFailedSuffix: '；本地保存失败，请重试保存。',
  undoSaveFailed: '已撤销本次修改，但本地保存失败，请重试保存。',
  noCanvasEdit: '当前客户端未接通画布编辑，请更新后重新发送需求。',
  undoneTwice: '已经撤销本次修改。',
  canvasMoved: '画布已修改或开始运行，不能覆盖后续操作。',
  projectSwitched: '当前项目已切换，请在当前项目重新提出新建画布的需求。',
  projectUnsure: '无法确认新画布已打开，请查看项目列表，避免重复创建。',
  materialsChanged: '所选素材已修改或删除，请根据最新素材重新制定计划。',
  skillChanged: '该技能在建议生成后已被修改，请重新提出需求。',
  textChanged: '目标文字未选择、已修改或已锁定，请重新提出需求。',
  textUndoChanged: '文字已修改或锁定，不能覆盖后续编辑。',
  createdTextUsed: '文字已修改或被其他节点使用，不能直接撤销。',
};

export function prepareAssistantProposals(list: unknown, snapshotIn: RequestSnapshot, services: ProposalServices): AssistantAction[] {
  const proposals = parseAssistantProposals(list);
  const snapshot = deepCopy(snapshotIn);
  const preparedAt = services.now();
  const workspace = services.readWorkspace();
  return proposals.map((p) => makeAction(p, snapshot, services, preparedAt, workspace));
}

function makeAction(p: AssistantProposal, snapshot: RequestSnapshot, s: ProposalServices, preparedAt: number, workspace: SkillWorkspaceLike | null): AssistantAction {
  let applied = false;
  let running = false;
  const fail = (m: string): never => {
    throw new Error(m);
  };
  const projectTest = () => {
    if (!snapshot.projectId) fail(ACTION_MESSAGES.noProject);
    if (s.readGraph()?.projectId !== snapshot.projectId) fail(ACTION_MESSAGES.otherProject);
  };
  const openCanvas = (ids?: string[]) => () => {
    projectTest();
    s.navigate(CANVAS_PAGE);
    if (ids?.length) s.focusNodes?.(ids);
  };
  const retrySave = async () => {
    projectTest();
    await s.persist();
  };
  /** The save after an action: on failure the message says so and the receipt offers a retry. */
  const saved = async (receipt: ActionReceipt): Promise<ActionReceipt> => {
    try {
      await s.persist();
      return receipt;
    } catch {
      return { ...receipt, message: receipt.message + ACTION_MESSAGES.saveFailedSuffix, retrySave };
    }
  };
  const undoSave = async (): Promise<string | void> => {
    try {
      await s.persist();
    } catch {
      return ACTION_MESSAGES.undoSaveFailed;
    }
  };

  const matchedSkill = p.type === 'create_skill' && workspace ? findSkillByName(workspace.skills, p.skill.name, snapshot.skillTargetIds) : undefined;
  const matchedCopy = matchedSkill ? JSON.stringify(matchedSkill) : '';

  const run: () => Promise<ActionReceipt> = (() => {
    switch (p.type) {
      case 'edit_canvas':
        return async () => {
          projectTest();
          if (!snapshot.graph || !s.commitGraph || !s.readResources) fail(ACTION_MESSAGES.noCanvasEdit);
          const live = s.readGraph()!;
          const before = { nodes: deepCopy(live.nodes), edges: deepCopy(live.edges) };
          const resources = s.readResources!();
          const next = applyCanvasEdit(p.edit, snapshot.graph, live, resources);
          s.commitGraph!(next.nodes, next.edges);
          applied = true;
          const after = graphEditFingerprint(s.readGraph() ?? next);
          s.navigate(CANVAS_PAGE);
          s.focusNodes?.(next.affectedIds);
          const n = (p.edit.create?.length ?? 0) + (p.edit.copy?.length ?? 0);
          let undone = false;
          return saved({
            message: `已应用画布修改：新建 ${n} 个节点、建立 ${p.edit.connect?.length ?? 0} 条连线。生成任务尚未启动。`,
            open: openCanvas(next.affectedIds),
            openLabel: '查看画布',
            undo: async () => {
              projectTest();
              if (undone) return ACTION_MESSAGES.undoneTwice;
              const now = s.readGraph()!;
              const busy = new Set(s.readResources!().activeNodeIds);
              if (graphEditFingerprint(now) !== after || next.affectedIds.some((id) => busy.has(id))) fail(ACTION_MESSAGES.canvasMoved);
              s.commitGraph!(before.nodes, before.edges);
              undone = true;
              return undoSave();
            },
          });
        };
      case 'navigate':
        return async () => {
          s.navigate(p.view);
          applied = true;
          return { message: `已打开${PAGE_LABELS[p.view]}。` };
        };
      case 'create_project':
        return async () => {
          const current = snapshot.activeProjectId || snapshot.projectId;
          if ((s.readGraph()?.projectId ?? '') !== current) fail(ACTION_MESSAGES.projectSwitched);
          const made = await s.createProject(p.name);
          applied = true;
          if (!made?.id || s.readGraph()?.projectId !== made.id) fail(ACTION_MESSAGES.projectUnsure);
          s.navigate(CANVAS_PAGE);
          return {
            message: `已创建并保存“${p.name}”项目，已进入新画布。后续对话将操作这个画布。`,
            scope: { kind: 'project', id: made!.id, label: made!.name || p.name },
          };
        };
      case 'workflow':
        return async () => {
          projectTest();
          const live = new Map((s.readGraph()?.nodes ?? []).map((n) => [n.id, n]));
          const same = snapshot.selectedNodes.every((n) => live.has(n.id) && JSON.stringify(live.get(n.id)!.data) === JSON.stringify(n.data));
          if (!same) fail(ACTION_MESSAGES.materialsChanged);
          applied = true;
          try {
            await s.addWorkflow(p.plan, snapshot.selectedNodes.map((n) => n.id));
          } catch (error) {
            return {
              message: `工作流添加未完成：${errorText(error)}。画布可能已保留部分节点；请先查看画布并重试保存，核对后再制定计划。`,
              open: openCanvas(),
              openLabel: '查看画布',
              retrySave: async () => {
                projectTest();
                await s.recoverPersistence();
                await s.persist();
              },
            };
          }
          return { message: '工作流已加入画布，尚未启动生成。请检查参数、设置预算后执行。', open: openCanvas(), openLabel: '查看画布' };
        };
      case 'update_text':
        return async () => {
          projectTest();
          const chosen = snapshot.selectedNodes.find((n) => n.id === p.nodeId);
          const live = s.readGraph()?.nodes.find((n) => n.id === p.nodeId);
          if (!chosen || chosen.type !== 'text' || !live || live.type !== 'text' || live.data.locked === true || live.data.text !== chosen.data.text) fail(ACTION_MESSAGES.textChanged);
          const old = String(live!.data.text ?? '');
          applied = true;
          s.setNodes((nodes) => nodes.map((n) => (n.id === p.nodeId ? { ...n, data: { ...n.data, text: p.text } } : n)));
          return saved({
            message: '已更新文字节点。',
            open: openCanvas([p.nodeId]),
            openLabel: '查看画布',
            undo: async () => {
              projectTest();
              const now = s.readGraph()?.nodes.find((n) => n.id === p.nodeId);
              if (!now || now.type !== 'text' || now.data.locked === true || now.data.text !== p.text) fail(ACTION_MESSAGES.textUndoChanged);
              s.setNodes((nodes) => nodes.map((n) => (n.id === p.nodeId ? { ...n, data: { ...n.data, text: old } } : n)));
              return undoSave();
            },
          });
        };
      case 'create_text':
        return async () => {
          projectTest();
          const nodes = s.readGraph()?.nodes ?? [];
          const last = nodes[nodes.length - 1];
          const made = createCanvasNode('text', last ? { x: last.position.x + 40, y: last.position.y + 180 } : { x: 140, y: 280 }, { text: p.text });
          const print = JSON.stringify(made.data);
          applied = true;
          s.setNodes((list) => [...list, made]);
          return saved({
            message: '已在画布新建文字节点。',
            open: openCanvas([made.id]),
            openLabel: '查看画布',
            undo: async () => {
              projectTest();
              const graph = s.readGraph();
              const now = graph?.nodes.find((n) => n.id === made.id);
              const used = graph?.edges.some((e) => e.source === made.id || e.target === made.id) ||
                graph?.nodes.some((n) => n.type === 'group' && Array.isArray(n.data.memberIds) && (n.data.memberIds as string[]).includes(made.id));
              if (!now || JSON.stringify(now.data) !== print || used) fail(ACTION_MESSAGES.createdTextUsed);
              s.setNodes((list) => list.filter((n) => n.id !== made.id));
              return undoSave();
            },
          });
        };
      case 'create_skill':
        return matchedSkill ? updateSkill(p, matchedSkill, matchedCopy, s, () => (applied = true)) : createSkillAction(p, s, () => (applied = true));
    }
  })();

  const detail = (() => {
    switch (p.type) {
      case 'edit_canvas':
        return describeCanvasEdit(p.edit, snapshot.graph);
      case 'create_project':
        return `新建“${p.name}”项目和空白画布，保存当前项目后进入新画布。`;
      case 'navigate':
        return `打开${PAGE_LABELS[p.view]}`;
      case 'workflow':
        return `${p.plan.steps.length} 个步骤，只添加待确认计划；生成前仍需检查预算。`;
      case 'create_skill':
        return matchedSkill
          ? `更新现有技能「${matchedSkill.draft.name}」：v${matchedSkill.publishedVersion} → v${matchedSkill.publishedVersion + 1}。旧版本保留，可在技能管理中恢复；画布上已添加的该技能节点点「升级」后才使用新版本。\n\n${p.skill.instructions}`
          : `${p.skill.name}\n${p.skill.instructions}`;
      case 'update_text': {
        const chosen = snapshot.selectedNodes.find((n) => n.id === p.nodeId && n.type === 'text');
        return `修改前：${chosen ? String(chosen.data.text ?? '') : '未选择该文字节点'}\n\n修改后：${p.text}`;
      }
      case 'create_text':
        return p.text;
    }
  })();

  return {
    id: s.newId(),
    title: p.title,
    detail,
    async execute() {
      if (applied || running) fail(ACTION_MESSAGES.again);
      if (s.now() - preparedAt > ACTION_TTL_MS) fail(ACTION_MESSAGES.expired);
      running = true;
      try {
        return await run();
      } finally {
        running = false;
      }
    },
  };
}

// ---- skills --------------------------------------------------------------------

type SkillProposal = Extract<AssistantProposal, { type: 'create_skill' }>;

function published(skill: SkillRecordLike, fields: SkillProposal['skill'], now: string): SkillRecordLike {
  const version = skill.publishedVersion + 1;
  const draft = { ...fields, standardIds: [...skill.draft.standardIds] };
  return { ...skill, draft, publishedVersion: version, revisions: [...skill.revisions, { ...deepCopy(draft), version, publishedAt: now }], status: 'published', updatedAt: now };
}

const skillInUse = (s: ProposalServices, id: string, version?: number) =>
  (s.readGraph()?.nodes ?? []).some((n) => n.type === 'skill' && n.data.skillId === id && (version === undefined || n.data.skillVersion === version)) ||
  (s.readWorkspace()?.runs ?? []).some((r) => r.skillId === id && (version === undefined || r.skillVersion === version));

async function writeSkill(s: ProposalServices, change: WorkspaceChange, stands: () => boolean): Promise<boolean> {
  try {
    await s.updateWorkspace(change);
    return true;
  } catch (error) {
    if (!stands()) throw error;
    return false;
  }
}

function updateSkill(p: SkillProposal, matched: SkillRecordLike, copy: string, s: ProposalServices, markApplied: () => void) {
  return async (): Promise<ActionReceipt> => {
    const current = s.readWorkspace()?.skills.find((k) => k.id === matched.id);
    if (!current || JSON.stringify(current) !== copy) throw new Error(ACTION_MESSAGES.skillChanged);
    const next = published(current, p.skill, s.isoNow());
    markApplied();
    const find = () => s.readWorkspace()?.skills.find((k) => k.id === matched.id);
    const ok = await writeSkill(s, (w) => ({ ...w, skills: w.skills.map((k) => (k.id === next.id ? next : k)) }), () => find()?.publishedVersion === next.publishedVersion);
    const v = next.publishedVersion;
    return {
      message: ok ? `已更新技能「${next.draft.name}」为 v${v}。画布上已添加的该技能节点点「升级」后使用新版本。` : `技能已更新为 v${v}，但本地保存失败；请重试保存。`,
      ...(ok ? {} : { retrySave: () => s.recoverPersistence() }),
      open: () => s.openSkill(next.id),
      openLabel: '查看技能',
      undo: async () => {
        if (JSON.stringify(find()) !== JSON.stringify(next)) throw new Error('技能已再次修改，不能撤销这次更新。');
        if (skillInUse(s, next.id, v)) throw new Error('新版本已在使用，不能撤销；可在技能管理中恢复旧版本。');
        const back = await writeSkill(s, (w) => ({ ...w, skills: w.skills.map((k) => (k.id === next.id ? current : k)) }), () => find()?.publishedVersion === current.publishedVersion);
        if (!back) return '已恢复更新前的技能，但本地保存失败，请重试保存。';
      },
    };
  };
}

function createSkillAction(p: SkillProposal, s: ProposalServices, markApplied: () => void) {
  return async (): Promise<ActionReceipt> => {
    const now = s.isoNow();
    const base: SkillRecordLike = {
      id: s.newId(), draft: { ...p.skill, standardIds: [] }, publishedVersion: 0, revisions: [], status: 'draft', createdAt: now, updatedAt: now,
    };
    const skill = published(base, p.skill, now);
    markApplied();
    const find = () => s.readWorkspace()?.skills.find((k) => k.id === skill.id);
    const ok = await writeSkill(s, (w) => ({ ...w, skills: [skill, ...w.skills] }), () => find() !== undefined);
    return {
      message: ok ? '技能已保存。在画布双击，添加“调用技能”节点后即可选择使用。' : '技能已创建，但本地保存失败；请重试保存。',
      ...(ok ? {} : { retrySave: () => s.recoverPersistence() }),
      open: () => s.openSkill(skill.id),
      openLabel: '查看技能',
      undo: async () => {
        if (JSON.stringify(find()) !== JSON.stringify(skill)) throw new Error('技能已修改，不能覆盖后续编辑。');
        if (skillInUse(s, skill.id)) throw new Error('技能已在使用，不能撤销创建；可在技能管理中归档。');
        const gone = await writeSkill(s, (w) => ({ ...w, skills: w.skills.filter((k) => k.id !== skill.id) }), () => find() === undefined);
        if (!gone) return '已撤销技能草稿，但本地保存失败，请重试保存。';
      },
    };
  };
}

