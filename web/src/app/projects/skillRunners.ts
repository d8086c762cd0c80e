// The skill runner as the application composes it: a project runner's canvas,
// the shell's commands, the shared report queue and the assistant, handed to
// the runner as its ports. One report queue and one assistant opener per set
// of application services.
import { useMemo } from 'react';
import { enabledModels } from '../../components/catalog';
import type { SkillRecord } from '../../skills/documents';
import { patchProjectNode } from '../../skills/runner/projectPatch';
import { scheduleReportFlushes, sharedReportQueue, type SharedReportQueue } from '../../skills/runner/reportQueue';
import { skillRunnerFor } from '../../skills/runner/runnerFor';
import type { SkillRunner, SkillRunnerServices } from '../../skills/runner/skillRunner';
import type { AppServices } from '../services';
import type { ProjectRunner } from './runner';

const reportQueues = new WeakMap<AppServices, SharedReportQueue>();
const assistantOpeners = new WeakMap<AppServices, (nodeId: string) => void>();

/** How "问助手要什么材料" opens the project conversation about a skill node; nothing happens until one is set. */
export function setSkillAssistantOpener(app: AppServices, open: ((nodeId: string) => void) | null): void {
  if (open) assistantOpeners.set(app, open);
  else assistantOpeners.delete(app);
}

function reportsOf(app: AppServices): SharedReportQueue {
  let shared = reportQueues.get(app);
  if (!shared) {
    shared = sharedReportQueue({ report: (payload) => app.client.reportSkillRun(payload), prefs: app.prefs });
    reportQueues.set(app, shared);
  }
  return shared;
}

/**
 * The interface's report queue flushes on its own schedule, from the root,
 * so a run that ends while no canvas shows is reported all the same.
 */
export function startSkillReports(app: AppServices): () => void {
  return scheduleReportFlushes(reportsOf(app).queue, {
    runs: () => app.skills.getSnapshot().workspace?.runs,
    subscribeRuns: (listener) => app.skills.subscribe(listener),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (id) => clearInterval(id as ReturnType<typeof setInterval>),
    onOnline: (listener) => {
      window.addEventListener('online', listener);
      return () => window.removeEventListener('online', listener);
    },
  });
}

/** What the skill runner of `projectRunner` is given by the application. */
export function skillRunnerServices(app: AppServices, projectRunner: ProjectRunner, extra: Partial<SkillRunnerServices> = {}): SkillRunnerServices {
  const { client, platform, controller, projects, clock } = app;
  const catalog = () => controller.getState().catalog;
  return {
    store: app.skills,
    projectId: () => projectRunner.document.id,
    nodes: () => projectRunner.nodes,
    edges: () => projectRunner.edges,
    setNodes: (update) => projectRunner.setNodes(update),
    setEdges: (update) => projectRunner.setEdges(update),
    persist: () => projectRunner.persist(),
    isOpen: () => !projectRunner.disposed && projects.getState().currentId === projectRunner.document.id,
    subscribeCanvas: (listener) => projectRunner.subscribe(listener),
    standards: () => app.workspace.getState().held?.standards ?? [],
    models: () => [...enabledModels(catalog(), 'image'), ...enabledModels(catalog(), 'video')],
    commands: {
      assistantChat: (request, paths, onEvent) => client.assistantChat(request, paths, onEvent),
      readSkillMaterials: (items, maxChars) => client.readSkillMaterials(items, maxChars),
      importSkillMaterials: (paths) => client.importSkillMaterials(paths),
      saveSkillMaterialFrame: (png, name) => client.saveSkillMaterialFrame(png, name),
      splitImageGrid: (request) => client.splitImageGrid(request),
      deliverSkillArtifacts: (request) => client.deliverSkillArtifacts(request),
      openSkillDeliveryFolder: (path) => client.openSkillDeliveryFolder(path),
      reportSkillRun: (payload) => client.reportSkillRun(payload),
    },
    openDialog: (options) => platform.dialogs.open(options),
    notify: (text) => controller.notify('info', text),
    openLibrary: () => controller.setPage('skills'),
    askAssistant: (nodeId) => assistantOpeners.get(app)?.(nodeId),
    refreshBalance: () => void controller.refreshBalance(),
    patchProjectNode: (projectId, nodeId, expected, patch) => patchProjectNode((id) => projects.loadProjectRunner(id), projectId, nodeId, expected, patch),
    toAssetUrl: (path) => platform.toAssetUrl(path),
    prefs: app.prefs,
    reports: reportsOf(app),
    // Media steps go through the project executor, bound to the hidden node's attempt and the step's expected cost.
    ...(app.runs ? { submitMedia: (nodeId: string, cost: number, attemptId: string) => app.runs!.executorFor(projectRunner).submitNodeStep(nodeId, { budget: cost, attemptId }) } : {}),
    uuid: () => crypto.randomUUID(),
    now: () => clock.now(),
    wait: (ms) => new Promise((resolve) => clock.setTimeout(resolve, ms)),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (id) => clearInterval(id as ReturnType<typeof setInterval>),
    ...extra,
  };
}

/**
 * Puts a skill node with its folder on the canvas of the open project and
 * connects `sourceNodeIds` to it; with a plan, the node holds a ready run.
 * Used by "添加到画布" and the assistant. Refuses without an open project
 * ("请先打开一个画布项目，再添加技能。").
 */
export function addSkill(app: AppServices, skill: SkillRecord, plan?: Parameters<SkillRunner['addSkill']>[1], sourceNodeIds: readonly string[] = []) {
  const projectRunner = app.projects.current();
  if (!projectRunner) throw new Error('请先打开一个画布项目，再添加技能。');
  const runner = skillRunnerFor(projectRunner, () => skillRunnerServices(app, projectRunner));
  return runner.addSkill(skill, plan, sourceNodeIds);
}

/** The runner for a project canvas view, kept across remounts of the view. */
export function useProjectSkillRunner(app: AppServices, projectRunner: ProjectRunner): SkillRunner {
  return useMemo(() => skillRunnerFor(projectRunner, () => skillRunnerServices(app, projectRunner)), [app, projectRunner]);
}
