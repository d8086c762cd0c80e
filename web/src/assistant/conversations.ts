// The project assistant's conversations: which one the docked panel shows,
// the canvas nodes it works on, the context that travels with each request,
// the composition of a request (materials, skills, images) and the memory of
// recent requests that lets an interrupted reply resume with exactly the same
// payload. Framework-free; `useAssistantConversations` binds it to React.

import type { CanvasEdge, CanvasNode } from '../canvas/nodes';
import type { CatalogModel } from '../components/catalog';
import { deepCopy, isObject, type JsonObject } from '../lib/values';
import { BRIEF_LIMIT, codePoints, IMAGE_LIMIT, readImageBatches, withBrief, type AssistantChat } from './attachments';
import { buildCanvasEditContext, verifyEditContext, type ContextModel, type EditRequestContext } from './canvasOps';
import { parseAssistantProposals, type AssistantProposal } from './proposalList';
import {
  activeRunNodeIds,
  createSession,
  mentionedSkills,
  publishedRevision,
  skillContextText,
  type AssistantSession,
  type SessionScope,
  type SkillRecordLike,
  type SkillWorkspaceLike,
  type WorkspaceChange,
} from './skillPort';

export const REQUEST_MEMORY = 20;
export const MESSAGES = {
  notLoaded: '技能工作区还未加载，请稍后重试。',
  busy: '当前回复仍在处理中，完成后可切换或新建对话。',
  missing: '找不到这段对话，请从最近记录重新选择。',
  tooManyNodes: '一次最多处理 40 个节点，请减少选择后重新开始对话。',
  briefTooLong: '所选技能与材料过多，请减少选择后继续咨询。',
  tooManyImages: '所选可视材料过多，请缩小素材范围后继续。',
  readingsTooLong: '材料分析内容过多，请缩小素材范围后继续。',
  lostContext: '本次上下文已失效，请重新发送需求。',
};

/** What the root shows of the open project at this moment. */
export interface ConversationRoot {
  projectId: string;
  projectName: string;
  currentView: string;
  nodes: CanvasNode[];
  edges: CanvasEdge[];
  standards: { id: string; name: string }[];
  models: CatalogModel[];
  canCreateProject: boolean;
  canCommitGraph: boolean;
  hasCanvasServices: boolean;
}

export interface RunMaterials {
  text: string;
  notes: string[];
  images: string[];
}

/** The request context snapshot kept per request id. */
export interface RequestSnapshot {
  projectId: string;
  activeProjectId: string;
  selectedNodes: CanvasNode[];
  graph: { projectId: string; nodes: CanvasNode[]; edges: CanvasEdge[] };
  skillTargetIds: string[];
}

export interface ConversationServices {
  getWorkspace(): SkillWorkspaceLike | null;
  update(change: WorkspaceChange): Promise<void>;
  root(): ConversationRoot;
  /** Checks each folder as an input and reads its materials; throws the folder's message. */
  readRunMaterials(folders: CanvasNode[]): Promise<RunMaterials>;
  chat: AssistantChat;
  refreshBalance(): void;
  newId(): string;
  now(): string;
  notify(text: string): void;
  onSkillSession(skillId: string, sessionId: string): void;
  prepare?(proposals: AssistantProposal[], snapshot: RequestSnapshot): unknown[];
}

export interface ConversationState {
  shownId: string | null;
  visible: boolean;
  busy: boolean;
}

const GENERAL = 'general';

export class AssistantConversations {
  private state: ConversationState = { shownId: null, visible: false, busy: false };
  private draft: AssistantSession | null = null;
  private nodeIds: string[] | null = null;
  private readonly snapshots = new Map<string, RequestSnapshot>();
  private readonly payloads = new Map<string, { payload: JsonObject; images: string[] }>();
  private readonly listeners = new Set<() => void>();

  constructor(private readonly services: ConversationServices) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  getState(): ConversationState {
    return this.state;
  }

  private set(change: Partial<ConversationState>) {
    this.state = { ...this.state, ...change };
    for (const l of this.listeners) l();
  }

  // ---- choosing -------------------------------------------------------------

  get shown(): AssistantSession | null {
    const id = this.state.shownId;
    if (!id) return null;
    if (this.draft?.id === id) return this.draft;
    return this.services.getWorkspace()?.sessions.find((s) => s.id === id) ?? null;
  }

  get visible(): boolean {
    return this.state.visible && this.shown !== null;
  }

  close(): void {
    this.set({ visible: false });
  }

  /** Forgets the nodes the shown conversation works on (the canvas they were on went away). */
  clearNodes(): void {
    this.nodeIds = null;
  }

  setBusy(busy: boolean): void {
    if (busy !== this.state.busy) this.set({ busy });
  }

  private currentScopeId(): string {
    return this.services.root().projectId || GENERAL;
  }

  open(sessionId?: string, nodeIds?: string[]): void {
    const workspace = this.services.getWorkspace();
    if (!workspace) return this.services.notify(MESSAGES.notLoaded);
    const switching = sessionId === undefined ? nodeIds !== undefined || !this.inScope(this.shown) : sessionId !== this.state.shownId;
    if (this.state.busy && switching) {
      this.services.notify(MESSAGES.busy);
      return this.set({ visible: true });
    }
    if (sessionId !== undefined) {
      const session = sessionId === this.draft?.id ? this.draft : workspace.sessions.find((s) => s.id === sessionId);
      if (!session) return this.services.notify(MESSAGES.missing);
      if (session.scope.kind === 'skill') {
        this.services.onSkillSession(session.scope.id, session.id);
        return this.set({ visible: false });
      }
      if (session.id !== this.state.shownId) this.nodeIds = null;
      return this.set({ shownId: session.id, visible: true });
    }
    if (nodeIds !== undefined) return this.startNew(nodeIds);
    if (this.inScope(this.shown)) return this.set({ visible: true });
    const scopeId = this.currentScopeId();
    const latest = workspace.sessions
      .filter((s) => s.scope.kind === 'project' && s.scope.id === scopeId)
      .sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0))[0];
    if (latest) {
      this.nodeIds = null;
      return this.set({ shownId: latest.id, visible: true });
    }
    this.startNew();
  }

  /** A new conversation of the current scope, kept in memory until its first message is saved. */
  startNew(nodeIds?: string[]): void {
    if (this.state.busy) {
      this.services.notify(MESSAGES.busy);
      return this.set({ visible: true });
    }
    const root = this.services.root();
    const scope: SessionScope = { kind: 'project', id: root.projectId || GENERAL, label: root.projectName || '通用对话' };
    this.draft = createSession(scope, this.services.newId(), this.services.now());
    this.nodeIds = nodeIds ? [...nodeIds] : root.nodes.filter((n) => n.selected).map((n) => n.id);
    this.set({ shownId: this.draft.id, visible: true });
  }

  private inScope(session: AssistantSession | null): boolean {
    return session !== null && session.scope.kind === 'project' && session.scope.id === this.currentScopeId();
  }

  sessions(): { id: string; title: string; scopeLabel: string }[] {
    const all = this.services.getWorkspace()?.sessions ?? [];
    return [...all]
      .sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0))
      .slice(0, 30)
      .map((s) => ({ id: s.id, title: s.title, scopeLabel: s.scope.label }));
  }

  /** Saves a conversation at the front of the list. */
  async saveSession(session: AssistantSession): Promise<void> {
    await this.services.update((w) => ({ ...w, sessions: [deepCopy(session), ...w.sessions.filter((s) => s.id !== session.id)] }));
    if (this.draft?.id === session.id) this.draft = null;
    for (const l of this.listeners) l();
  }

  // ---- what the shown conversation works on ---------------------------------------

  canAct(session = this.shown): boolean {
    const { projectId } = this.services.root();
    if (!session || session.scope.kind !== 'project' || !projectId) return false;
    return session.scope.id === projectId || session.scope.id === GENERAL;
  }

  selectedNodes(): CanvasNode[] {
    if (!this.canAct()) return [];
    const { nodes } = this.services.root();
    if (this.nodeIds === null) return nodes.filter((n) => n.selected);
    const wanted = new Set(this.nodeIds);
    return nodes.filter((n) => wanted.has(n.id));
  }

  scopeLabel(): string {
    const session = this.shown;
    if (!session) return '';
    const label = session.scope.label;
    if (this.canAct(session)) {
      const count = this.selectedNodes().length;
      if (count) return `${label} · 已选 ${count} 个节点`;
      return session.scope.id === GENERAL ? `${label} · 可操作当前打开的画布` : label;
    }
    return session.scope.kind === 'project' && session.scope.id !== GENERAL ? `${label} · 打开原项目可继续操作` : label;
  }

  referencePaths(): string[] {
    const out: string[] = [];
    for (const node of this.selectedNodes()) {
      if (node.type !== 'image' && node.type !== 'generate') continue;
      const asset = isObject(node.data.asset) ? node.data.asset : {};
      const path = [asset.localPath, node.data.localPath].find((p): p is string => typeof p === 'string' && p.length > 0);
      if (path && !out.includes(path)) out.push(path);
    }
    return out;
  }

  requestContext(): EditRequestContext {
    const root = this.services.root();
    const workspace = this.services.getWorkspace();
    const session = this.shown;
    const acts = this.canAct(session);
    const context: EditRequestContext = {};
    if (root.hasCanvasServices) {
      const actions = ['navigate', 'create_text', 'update_text', 'create_skill', 'workflow'];
      if (root.canCreateProject) actions.push('create_project');
      if (root.canCommitGraph) actions.push('edit_canvas');
      context.supportedActions = actions;
    }
    const projectId = session?.scope.id === GENERAL ? root.projectId : session?.scope.kind === 'project' ? session.scope.id : '';
    if (projectId) context.projectId = projectId;
    context.currentView = root.currentView;
    if (acts) context.canvas = buildCanvasEditContext({ nodes: root.nodes, edges: root.edges }, activeRunNodeIds(workspace?.runs ?? []));
    context.availableStandards = root.standards.slice(0, 100).map((s) => ({ id: s.id, name: [...s.name].slice(0, 160).join('') }));
    context.availableSkills = (workspace?.skills ?? [])
      .filter((s) => s.status === 'published' && s.publishedVersion > 0)
      .slice(0, 100)
      .map((s) => ({ id: s.id, name: publishedRevision(s)?.name ?? s.draft.name }));
    const selected = this.selectedNodes();
    context.selectedNodes = selected
      .filter((n) => n.type !== 'materials')
      .slice(0, 12)
      .map((n) => (n.type === 'text' ? { id: n.id, kind: n.type, text: [...String(n.data.text ?? '')].slice(0, 16_000).join('') } : { id: n.id, kind: n.type }));
    context.availableModels = root.models.filter((m) => m.status === 'enabled').slice(0, 80).map(contextModel);
    context.nodeSummaries = selected.slice(0, 40).map((n) => [...nodeSummary(n, workspace?.skills ?? [])].slice(0, 2000).join(''));
    return context;
  }

  private snapshot(context: EditRequestContext, skillTargetIds: string[]): RequestSnapshot {
    const root = this.services.root();
    return {
      projectId: typeof context.projectId === 'string' ? context.projectId : '',
      activeProjectId: root.projectId,
      selectedNodes: deepCopy(this.selectedNodes()),
      graph: { projectId: root.projectId, nodes: deepCopy(root.nodes), edges: deepCopy(root.edges) },
      skillTargetIds,
    };
  }

  // ---- composing a request ----------------------------------------------------

  async request(payload: JsonObject, images: string[], onEvent?: (event: unknown) => void): Promise<unknown> {
    const requestId = String(payload.requestId ?? '');
    const stored = this.payloads.get(requestId);
    if (stored) return this.send(stored.payload, stored.images, onEvent);
    const root = this.services.root();
    const workspace = this.services.getWorkspace();
    const skills = workspace?.skills ?? [];
    const selected = this.selectedNodes();
    if (selected.length > 40) throw new Error(MESSAGES.tooManyNodes);

    const byId = new Map(root.nodes.map((n) => [n.id, n]));
    const selectedIds = new Set(selected.map((n) => n.id));
    const folders = selected.filter((n) => n.type === 'folder' || n.type === 'materials');
    for (const edge of root.edges) {
      const source = byId.get(edge.source);
      if (edge.data?.kind !== 'skill_input' || !selectedIds.has(edge.target) || byId.get(edge.target)?.type !== 'skill') continue;
      if (source && (source.type === 'folder' || source.type === 'materials') && !folders.includes(source)) folders.push(source);
    }
    const materials = folders.length ? await this.services.readRunMaterials(folders) : { text: '', notes: [], images: [] };

    const messages = Array.isArray(payload.messages) ? payload.messages : [];
    const lastUser = [...messages].reverse().find((m) => isObject(m) && m.role === 'user') as JsonObject | undefined;
    const skillNodes = selected.filter((n) => n.type === 'skill');
    const selectedSkillIds = skillNodes.map((n) => String(n.data.skillId ?? '')).filter(Boolean);
    const targets = mentionedSkills(String(lastUser?.content ?? ''), skills, selectedSkillIds);
    const skillText = skillContextText(targets);
    for (const skill of targets) {
      if (codePoints(skillContextText([skill])) > 20_000) {
        throw new Error(`技能「${skill.draft.name}」内容较长，助手无法完整读取后修改；请在技能管理页用技能助手修改。`);
      }
    }
    const nodeTexts = skillNodes.filter((n) => isObject(n.data.snapshot)).map((n) => skillNodeText(n, targets));
    const context = isObject(payload.context) ? payload.context : {};
    let brief = [String(context.brief ?? ''), skillText, ...nodeTexts, materials.text, ...materials.notes].filter((p) => p.trim() !== '').join('\n\n');
    if (codePoints(brief) > BRIEF_LIMIT) throw new Error(MESSAGES.briefTooLong);

    let allImages = [...new Set([...images, ...materials.images])];
    if (allImages.length > 100) throw new Error(MESSAGES.tooManyImages);
    if (allImages.length > IMAGE_LIMIT) {
      const readings = await readImageBatches(payload, allImages, this.services.chat, () => this.services.newId());
      brief = [brief, ...readings].filter((p) => p.trim() !== '').join('\n\n');
      if (codePoints(brief) > BRIEF_LIMIT) throw new Error(MESSAGES.readingsTooLong);
      allImages = [];
    }
    const final = withBrief(payload, brief);
    this.remember(this.snapshots, requestId, this.snapshot(context as EditRequestContext, targets.map((s) => s.id)));
    this.remember(this.payloads, requestId, { payload: deepCopy(final), images: allImages });
    return this.send(final, allImages, onEvent);
  }

  private async send(payload: JsonObject, images: string[], onEvent?: (event: unknown) => void): Promise<unknown> {
    try {
      return await this.services.chat(deepCopy(payload), [...images], onEvent);
    } finally {
      this.services.refreshBalance();
    }
  }

  private remember<T>(map: Map<string, T>, key: string, value: T) {
    map.delete(key);
    map.set(key, value);
    while (map.size > REQUEST_MEMORY) map.delete(map.keys().next().value!);
  }

  /** The stored payload of a request (for tests and the panel's resume). */
  storedRequest(requestId: string) {
    return this.payloads.get(requestId);
  }

  storedSnapshot(requestId: string) {
    return this.snapshots.get(requestId);
  }

  // ---- actions ---------------------------------------------------------------

  prepareActions(reply: JsonObject, payload: JsonObject): unknown[] {
    let proposals: unknown = reply.proposals;
    if ((proposals === undefined || (Array.isArray(proposals) && proposals.length === 0)) && isObject(reply.plan)) {
      proposals = [{ type: 'workflow', title: String(reply.plan.title ?? '工作流'), plan: reply.plan }];
    }
    const list = parseAssistantProposals(proposals ?? []);
    const context = (isObject(payload.context) ? payload.context : {}) as EditRequestContext;
    for (const p of list) if (p.type === 'edit_canvas') verifyEditContext(p.edit, context);
    const snapshot = this.snapshots.get(String(payload.requestId ?? ''));
    if (!snapshot) throw new Error(MESSAGES.lostContext);
    return this.services.prepare ? this.services.prepare(list, snapshot) : [];
  }
}

function contextModel(m: CatalogModel): ContextModel & JsonObject {
  const video = m.mediaType === 'video';
  const caps = m.capabilities ?? {};
  const out: ContextModel & JsonObject = {
    id: m.id,
    mediaType: m.mediaType ?? 'image',
    name: m.name ?? m.id,
    aspects: (video ? caps.aspectRatios ?? [] : m.aspects ?? []).slice(0, 40),
    resolutions: (video ? caps.resolutions ?? [] : m.imageSizes ?? []).slice(0, 40),
  };
  if (Array.isArray(caps.durationsSeconds)) out.durationsSeconds = caps.durationsSeconds.slice(0, 100);
  if (Array.isArray(caps.supportedMethods)) out.methods = [...caps.supportedMethods];
  if (typeof caps.supportsImageReferences === 'boolean') out.supportsImageReferences = caps.supportsImageReferences;
  if (typeof caps.supportsGenerateAudio === 'boolean') out.supportsGenerateAudio = caps.supportsGenerateAudio;
  return out;
}

function nodeSummary(n: CanvasNode, skills: SkillRecordLike[]): string {
  const head = `${n.id} · ${n.type} · `;
  const d = n.data;
  if (n.type === 'text') return head + String(d.text ?? '');
  if (n.type === 'generate' || n.type === 'video') return `${head}${String(d.prompt ?? '')}；状态：${String(d.status ?? '')}；${String(d.errorText ?? '')}`;
  if (n.type === 'skill') {
    const skill = skills.find((s) => s.id === d.skillId);
    const snapshot = isObject(d.snapshot) ? d.snapshot : {};
    return `${head}${String(skill?.draft.name ?? snapshot.name ?? '')}；${String(d.brief ?? '')}`;
  }
  return head.slice(0, -3);
}

function skillNodeText(n: CanvasNode, targets: SkillRecordLike[]): string {
  const s = n.data.snapshot as JsonObject;
  const name = String(s.name ?? '');
  const version = String(s.version ?? n.data.skillVersion ?? '');
  const brief = `本次要求：${String(n.data.brief ?? '')}`;
  if (targets.some((t) => t.id === n.data.skillId)) return `当前选中技能「${name}」画布上为 v${version}\n${brief}`;
  return [
    `当前选中技能「${name}」v${version}`,
    `用途：${String(s.description ?? '')}`,
    `工作方法：${String(s.instructions ?? '')}`,
    `输入要求：${String(s.inputHint ?? '')}`,
    `交付要求：${String(s.outputHint ?? '')}`,
    `参考：${String(s.referenceNotes ?? '')}`,
    brief,
  ].join('\n');
}
