// The root's project executor over its parts: the task tracker, the
// workspace, the projects and the cloud state. Built once; the tracker and
// the finaliser reach it through the hooks they were given.
import { CanvasRuns } from '../../canvas/runs/executor';
import { invalidateSkillRuns } from '../../skills/runner/runnerFor';
import type { RunRunner } from '../../canvas/runs/attempts';
import type { Clock } from '../../lib/services';
import { isObject } from '../../lib/values';
import type { CloudCatalog } from '../../components/catalog';
import type { CommandClient } from '../../api/commandClient';
import type { Dialogs } from '../../platform/types';
import type { AppController } from '../controller';
import type { NoticeKind } from '../../lib/notifications';
import type { TaskTracker } from '../tasks/tracker';
import type { WorkspaceStore } from '../workspace/store';
import type { ProjectsController } from './projects';

export interface CanvasRunParts {
  client: CommandClient;
  tracker: TaskTracker;
  workspace: WorkspaceStore;
  projects: ProjectsController;
  app: AppController;
  dialogs: Pick<Dialogs, 'confirm'>;
  notify(kind: NoticeKind, text: string): void;
  clock: Clock;
  v4(): string;
}

export function createCanvasRuns(p: CanvasRunParts): CanvasRuns {
  const held = () => p.workspace.getState().held;
  const deleted = (id: string) => {
    const view = p.projects.getState();
    return view.deletedIds.includes(id) || view.forceDeleting.includes(id);
  };
  return new CanvasRuns({
    client: {
      ...p.client,
      refreshCatalog: async () => {
        const catalog = await p.client.refreshCatalog();
        if (isObject(catalog)) p.app.adoptCatalog(catalog as CloudCatalog);
        return catalog;
      },
    },
    tracker: p.tracker,
    workspace: {
      unconfirmedKeys: () => held()?.unconfirmedKeys ?? [],
      knownTaskIds: () => held()?.knownTaskIds ?? new Set(),
      projectTasks: () => held()?.projectTasks ?? [],
      forceWorkspaceSave: () => p.workspace.forceWorkspaceSave(),
    },
    projects: {
      current: () => p.projects.current(),
      loadProjectRunner: (id) => p.projects.loadProjectRunner(id),
      isDeleted: deleted,
      recordTaskLink: (taskId, nodeId, snapshot, projectId, extra) => p.projects.recordTaskLink(taskId, nodeId, snapshot, projectId, extra),
      loaded: () => p.projects.runners.values() as Iterable<RunRunner>,
    },
    catalog: () => p.app.getState().catalog,
    capabilities: () => p.app.getState().capabilities,
    balance: () => p.app.getState().balance,
    standards: () => held()?.standards ?? [],
    notify: p.notify,
    confirm: (text, options) => p.dialogs.confirm(text, options),
    showProjectsPage: () => p.app.setPage('projects'),
    refreshBalance: () => void p.app.refreshBalance(),
    forgetSkillRuns: (runner) => invalidateSkillRuns(runner),
    resetWorkflow: (runner) => (runner as { workflow?: { reset?(): void } | null }).workflow?.reset?.(),
    now: () => p.clock.now(),
    v4: p.v4,
    timers: { setTimeout: (fn, ms) => p.clock.setTimeout(fn, ms), clearTimeout: (id) => p.clock.clearTimeout(id as ReturnType<Clock['setTimeout']>) },
  });
}
