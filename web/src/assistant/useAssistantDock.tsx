// The project assistant as the root mounts it: one conversation controller
// for the life of the interface, and the panel it shows in the frame's dock.
// The open project reaches it through a canvas port over the project runner;
// while none is given, canvas actions answer that no canvas is connected.

import { lazy, Suspense, useCallback, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import type { CanvasNode } from '../canvas/nodes';
import { enabledModels, type CatalogModel } from '../components/catalog';
import type { DropRouter } from '../components/dropRouter';
import type { JsonObject } from '../lib/values';
import type { HostPlatform } from '../platform/types';
import type { AttachmentImage, AttachmentText } from './attachments';
import type { AssistantDock } from './dock';
import { AssistantConversations, type ConversationServices, type RunMaterials } from './conversations';
import { prepareAssistantProposals, type ProposalServices } from './proposals';
import { canvasViewKey, type AssistantCanvasPort } from './canvasPort';
import { activeRunNodeIds, type SkillRecordLike, type SkillWorkspaceLike, type WorkspaceChange } from './skillPort';
import type { AssistantPageId, ExecutionPlanLike } from './proposalList';
import { createSkill, publishSkill, type SkillRecord, type SkillWorkspace } from '../skills/documents';

export type { AssistantCanvasPort } from './canvasPort';

// The panel (with its markdown and attachments) loads when a conversation is first shown.
const AssistantPanel = lazy(() => import('./AssistantPanel').then((m) => ({ default: m.AssistantPanel })));

export interface AssistantDockServices {
  platform: HostPlatform;
  drops: DropRouter;
  chat(payload: JsonObject, images: string[], onEvent?: (event: unknown) => void): Promise<unknown>;
  /** The root's skill library document (one copy for the whole interface). */
  skills: AssistantSkillsPort;
  models(): CatalogModel[];
  standards(): { id: string; name: string }[];
  refreshBalance(): void;
  notify(text: string): void;
  navigate(page: AssistantPageId): void;
  currentView(): string;
  canvas: AssistantCanvasPort;
  /** Materials of folder nodes, read as a skill run reads them. */
  readRunMaterials?(folders: CanvasNode[]): Promise<RunMaterials>;
  /** The skill runner's `addSkill`: a skill node (with a ready plan) and its folder on the open canvas, saved. */
  addSkill(skill: SkillRecordLike, plan: ExecutionPlanLike, sourceNodeIds: string[]): Promise<unknown>;
}

/** The members of the root's skill workspace store the assistant uses. */
export interface AssistantSkillsPort {
  subscribe(listener: () => void): () => void;
  getSnapshot(): { workspace: unknown };
  load(): Promise<void>;
  update(change: (copy: SkillWorkspace) => SkillWorkspace): Promise<void>;
  retry(): Promise<void>;
}

/** The new skill a workflow plan is placed with: named after the plan, published, not added to the library. */
export function workflowSkill(plan: ExecutionPlanLike, id: string, now: string): SkillRecord {
  const base = createSkill(id, now);
  const name = [...plan.title.trim()].slice(0, 100).join('') || base.draft.name;
  const instructions = (typeof plan.summary === 'string' && plan.summary.trim()) || plan.title;
  return publishSkill({ ...base, draft: { ...base.draft, name, instructions } }, now);
}

const noMaterials = async (): Promise<RunMaterials> => ({ text: '', notes: [], images: [] });

/** The assistant's view of the root's skill store. */
export function skillStoreView(skills: AssistantSkillsPort) {
  return {
    get: () => (skills.getSnapshot().workspace as SkillWorkspaceLike | null) ?? null,
    // The store refuses a change at once when the library is not loaded (or the change breaks it).
    update: async (change: WorkspaceChange) => skills.update((copy) => change(copy as unknown as SkillWorkspaceLike) as unknown as SkillWorkspace),
    retry: () => skills.retry(),
  };
}

export interface AssistantDockHandle extends AssistantDock {
  /** The canvas asks about these nodes: a new conversation working on them. */
  ask(nodeIds?: string[]): void;
}

/** `ready`: the start-up loads have settled; the skill workspace is read after them. */
export function useAssistantDock(services: AssistantDockServices, ready = true): AssistantDockHandle {
  const [store] = useState(() => skillStoreView(services.skills));
  const [conversations] = useState(() => {
    const uuid = () => globalThis.crypto.randomUUID();
    const root = () => {
      const canvas = services.canvas?.read() ?? null;
      return {
        projectId: canvas?.projectId ?? '',
        projectName: canvas?.projectName ?? '',
        currentView: services.currentView(),
        nodes: canvas?.nodes ?? [],
        edges: canvas?.edges ?? [],
        standards: services.standards(),
        models: services.models(),
        canCreateProject: true,
        canCommitGraph: Boolean(services.canvas?.commitGraph),
        hasCanvasServices: true,
      };
    };
    const proposalServices = (): ProposalServices => ({
      readGraph: () => services.canvas?.read() ?? null,
      setNodes: (change) => services.canvas?.setNodes(change),
      commitGraph: services.canvas?.commitGraph ? (n, e) => services.canvas!.commitGraph!(n, e) : undefined,
      persist: () => services.canvas?.persist() ?? Promise.resolve(),
      focusNodes: (ids) => services.canvas?.focusNodes?.(ids),
      readResources: () => ({
        models: [...enabledModels({ models: services.models() }, 'image'), ...enabledModels({ models: services.models() }, 'video')],
        standards: services.standards(),
        skills: store.get()?.skills ?? [],
        activeNodeIds: activeRunNodeIds(store.get()?.runs ?? []),
      }),
      readWorkspace: () => store.get(),
      updateWorkspace: (change) => store.update(change),
      recoverPersistence: () => store.retry(),
      navigate: (page) => services.navigate(page),
      openSkill: () => {
        conversations.close();
        services.navigate('skills');
      },
      createProject: async (name: string) => {
        const made = await services.canvas.createProject(name);
        conversations.clearNodes();
        return made;
      },
      addWorkflow: async (plan, nodeIds) => {
        await services.addSkill(workflowSkill(plan, uuid(), new Date().toISOString()), plan, nodeIds);
      },
      newId: uuid,
      now: () => Date.now(),
      isoNow: () => new Date().toISOString(),
    });
    const c: ConversationServices = {
      getWorkspace: () => store.get(),
      update: (change) => store.update(change),
      root,
      readRunMaterials: (folders) => (services.readRunMaterials ?? noMaterials)(folders),
      chat: (payload, images, onEvent) => services.chat(payload, images, onEvent),
      refreshBalance: () => services.refreshBalance(),
      newId: uuid,
      now: () => new Date().toISOString(),
      notify: (text) => services.notify(text),
      onSkillSession: () => services.navigate('skills'),
      prepare: (proposals, snapshot) => prepareAssistantProposals(proposals, snapshot, proposalServices()),
    };
    return new AssistantConversations(c);
  });
  useEffect(() => {
    if (ready) void services.skills.load();
  }, [services, ready]);
  useSyncExternalStore(services.skills.subscribe, store.get);
  const canvas = services.canvas;
  const subscribeCanvas = useCallback((l: () => void) => canvas?.subscribe?.(l) ?? (() => {}), [canvas]);
  useSyncExternalStore(subscribeCanvas, () => canvasViewKey(canvas));
  const state = useSyncExternalStore(
    (l) => conversations.subscribe(l),
    () => conversations.getState(),
  );
  const session = conversations.shown;
  const sessions = useMemo(() => conversations.sessions(), [conversations, store.get()]);
  const invoke = services.platform.invoke.bind(services.platform);
  const content = session ? (
    <Suspense fallback={null}>
      <AssistantPanel
        session={session}
        scopeLabel={conversations.scopeLabel()}
        dialogs={services.platform.dialogs}
        drops={services.drops}
        starters={conversations.selectedNodes().length ? 'selection' : conversations.canAct() ? 'canvas' : 'none'}
        onClose={() => conversations.close()}
        onNewSession={() => conversations.startNew()}
        onBusyChange={(busy) => conversations.setBusy(busy)}
        services={{
          onRequest: (payload, images, onEvent) => conversations.request(payload, images, onEvent),
          onSessionChange: (s) => conversations.saveSession(s),
          onRetrySave: () => store.retry(),
          onPrepareActions: (reply, payload) => conversations.prepareActions(reply, payload) as never,
          attachments: {
            readText: (path) => invoke('read_assistant_attachment_text', { path, purpose: 'assistant' }) as Promise<AttachmentText>,
            copyImages: async (turnId, paths) => {
              const reply = (await invoke('copy_assistant_attachment_images', { turnId, paths })) as unknown;
              return (Array.isArray(reply) ? reply : ((reply as { items?: unknown[] })?.items ?? [])) as AttachmentImage[];
            },
            chat: (payload, images, onEvent) => services.chat(payload, images, onEvent),
            deleteTurn: async (turnId) => void (await invoke('delete_assistant_attachment_turn', { turnId })),
          },
          context: () => conversations.requestContext(),
          referencePaths: () => conversations.referencePaths(),
          newId: () => globalThis.crypto.randomUUID(),
          isoNow: () => new Date().toISOString(),
          setTimer: (fn, ms) => {
            const id = setTimeout(fn, ms);
            return () => clearTimeout(id);
          },
          log: (message, error) => console.warn(message, error),
        }}
      />
    </Suspense>
  ) : null;
  return {
    open: state.visible && session !== null,
    onOpen: (id) => (state.visible && id === undefined ? conversations.close() : conversations.open(id)),
    sessions,
    content,
    ask: (nodeIds) => conversations.open(undefined, nodeIds),
  };
}
