// The services the first frame does without, built from the root's once their chunk has arrived:
// the local projects with their runners' workflow and 3D controller, the canvas runs, the open
// project's port and the history page's actions.
import { readImageSize } from '../api/media';
import { measureImageNodes } from '../canvas/nodes';
import type { NoticeKind } from '../lib/notifications';
import { browserUuid } from '../lib/services';
import { attachModel3dController } from '../model3d/controllerHold';
import { openProjectCanvas } from '../pages/history/canvasAdd';
import { invalidateSkillRuns } from '../skills/runner/runnerFor';
import { createHistoryHandlers } from './historyHandlers';
import type { CanvasRuns } from '../canvas/runs/executor';
import { createCanvasRuns } from './projects/canvasRuns';
import { openProjectPort } from './projects/openProject';
import { ProjectsController } from './projects/projects';
import { attachProjectWorkflow, workflowStepPort, type ProjectWorkflowDeps } from './projects/workflow';
import type { AppServices, CoreServices } from './services';

export function completeAppServices(core: CoreServices): AppServices {
  const { platform, clock, workspace, tracker, create, client, notifications } = core;
  const app = core.controller;
  const notify = (kind: NoticeKind, text: string) => notifications.add({ kind, text });
  const workflowDeps: ProjectWorkflowDeps = {
    steps: { current: null },
    taskStates: () => tracker.states,
    downloadRetries: () => workspace.getState().held?.downloadRetries ?? new Map(),
    unconfirmedKeys: () => tracker.unconfirmedKeyChecks(),
    notify: (text) => notify('error', text),
    clock,
  };
  let runs: CanvasRuns | null = null;
  const projects = new ProjectsController({
    client,
    workspace,
    dialogs: platform.dialogs,
    notify,
    showPage: (page) => app.setPage(page),
    taskStates: () => new Map([...tracker.states].map(([id, detail]) => [id, String(detail.status)])),
    onListChanged: () => void app.loadProjects(),
    stopSkillRuns: (runner) => invalidateSkillRuns(runner),
    onRunnerCreated: (runner) => {
      attachProjectWorkflow(runner, workflowDeps);
      attachModel3dController(runner, { invoke: (command, args) => platform.invoke(command, args ?? {}), uuid: browserUuid, clock });
      queueMicrotask(() => runs?.resumeRunner(runner, tracker.states, (taskId) => !workspace.getState().held?.knownTaskIds.has(taskId) || tracker.finalised.has(taskId)));
    },
    clock,
  });
  app.registerExitSave(() => projects.persistAllProjects());
  runs = createCanvasRuns({ client, tracker, workspace, projects, app, dialogs: platform.dialogs, notify, clock, v4: () => browserUuid.v4() });
  const canvasRuns = runs;
  workflowDeps.steps.current = workflowStepPort((runner, nodeId) => canvasRuns.executorFor(runner).submitNodeStep(nodeId));
  workflowDeps.linkedTaskIds = (runner, nodeId) => canvasRuns.nodeTaskIds(nodeId, runner.document.id);
  // Browser tests edit the open canvas through its runner until the canvas editor offers a way.
  if (platform.kind === 'testhost') (globalThis as { __lumidraProjects?: ProjectsController }).__lumidraProjects = projects;
  const project = openProjectPort(projects);
  const measure = typeof Image === 'function' ? (address: string) => readImageSize(address) : async () => undefined;
  const history = createHistoryHandlers({
    create: {
      busy: () => create.getState().busy === 'prompt' || create.getState().submitting,
      take: (brief, prompt, sendReferences) => create.set({ mode: 'manual', brief, prompt, sendReferences }),
      references: () => create.references(),
      removeReference: (id) => create.removeReference(id),
      clearSessionResults: () => tracker.clearResults(),
    },
    canvas: {
      ...openProjectCanvas(project, (paths, source) => client.importReferencePaths(paths, source)),
      create: (name) => project.create(name),
      open: (id) => project.open(id),
      focus: (id, nodeIds) => projects.requestFocus(id, nodeIds),
    },
    measure: (nodes) => measureImageNodes(nodes, { measure, toAssetUrl: (path) => platform.toAssetUrl(path) }),
    showCreatePage: () => app.setPage('create'),
    notify,
  });
  return { ...core, project, projects, history, runs: canvasRuns };
}
