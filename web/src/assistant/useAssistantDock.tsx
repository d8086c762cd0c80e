// The project assistant as the root mounts it: one conversation controller
// for the life of the interface, and the panel it shows in the frame's dock.
// The canvas reaches it through a port that the canvas page provides; while
// none is given, canvas actions answer that no canvas is connected.

import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import type { AppServices } from '../app/AppRoot';
import type { AssistantDock } from '../app/PageFrame';
import type { PageId } from '../app/pages';
import type { CanvasEdge, CanvasNode } from '../canvas/nodes';
import { enabledModels, type CatalogModel } from '../components/catalog';
import type { DropRouter } from '../components/dropRouter';
import type { JsonObject } from '../lib/values';
import type { HostPlatform } from '../platform/types';
import type { AttachmentImage, AttachmentText } from './attachments';
import { AssistantPanel } from './AssistantPanel';
import { AssistantConversations, type ConversationServices, type RunMaterials } from './conversations';
import { prepareAssistantProposals, type ProposalServices } from './proposals';
import { AssistantSkillStore } from './skillStore';
import { activeRunNodeIds } from './skillPort';

/** What the open canvas offers the assistant. */
export interface AssistantCanvasPort {
  read(): { projectId: string; projectName: string; nodes: CanvasNode[]; edges: CanvasEdge[] } | null;
  setNodes(change: (nodes: CanvasNode[]) => CanvasNode[]): void;
  commitGraph?(nodes: CanvasNode[], edges: CanvasEdge[]): void;
  persist(): Promise<void>;
  focusNodes?(ids: string[]): void;
}

export interface AssistantDockServices {
  platform: HostPlatform;
  drops: DropRouter;
  chat(payload: JsonObject, images: string[], onEvent?: (event: unknown) => void): Promise<unknown>;
  loadSkills(): Promise<unknown>;
  saveSkills(payload: unknown, expectedRevision: number): Promise<unknown>;
  models(): CatalogModel[];
  standards(): { id: string; name: string }[];
  refreshBalance(): void;
  notify(text: string): void;
  navigate(page: PageId): void;
  currentView(): string;
  canvas?: AssistantCanvasPort | null;
  /** Materials of folder nodes; the skill runner supplies the reader. */
  readRunMaterials?(folders: CanvasNode[]): Promise<RunMaterials>;
}

const noMaterials = async (): Promise<RunMaterials> => ({ text: '', notes: [], images: [] });

/** `ready`: the start-up loads have settled; the skill workspace is read after them. */
export function useAssistantDock(services: AssistantDockServices, ready = true): AssistantDock {
  const [store] = useState(() => new AssistantSkillStore({ load: services.loadSkills, save: services.saveSkills }));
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
        canCreateProject: false,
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
      recoverPersistence: () => store.flush(),
      navigate: (page) => services.navigate(page),
      openSkill: () => services.navigate('skills'),
      addWorkflow: async () => {
        throw new Error('当前客户端尚未接通技能运行，请更新后重试。');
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
    if (ready) void store.load();
  }, [store, ready]);
  useSyncExternalStore(store.subscribe, store.get);
  const state = useSyncExternalStore(
    (l) => conversations.subscribe(l),
    () => conversations.getState(),
  );
  const session = conversations.shown;
  const sessions = useMemo(() => conversations.sessions(), [conversations, store.get()]);
  const invoke = services.platform.invoke.bind(services.platform);
  const content = session ? (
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
        onRetrySave: () => store.flush(),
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
  ) : null;
  return {
    open: state.visible && session !== null,
    onOpen: (id) => (state.visible && id === undefined ? conversations.close() : conversations.open(id)),
    sessions,
    content,
  };
}

/** The dock's services from the root's. */
export function assistantDockServices(app: AppServices): AssistantDockServices {
  const { controller, client } = app;
  return {
    platform: app.platform,
    drops: app.drops,
    chat: (payload, images, onEvent) => client.assistantChat(payload, images, onEvent),
    loadSkills: () => client.loadSkillWorkspace(),
    saveSkills: (payload, revision) => client.saveSkillWorkspace(payload, revision),
    models: () => controller.getState().catalog?.models ?? [],
    standards: () => (app.workspace.getState().held?.standards ?? []).map((s) => ({ id: s.id, name: s.name })),
    refreshBalance: () => void controller.refreshBalance(),
    notify: (text) => controller.notify('error', text),
    navigate: (page) => controller.setPage(page),
    currentView: () => controller.getState().page,
    canvas: null,
  };
}
