// A projects controller over an in-memory workspace, for tests.

import { emptyWorkspace, type HeldWorkspace } from '../workspace/document';
import { ProjectsController, type ProjectCommands, type ProjectsServices } from './projects';

export function memoryWorkspace(initial: Partial<HeldWorkspace> = {}) {
  let held: HeldWorkspace = { ...emptyWorkspace(), ...initial };
  const saved: HeldWorkspace[] = [];
  return {
    saved,
    held: () => held,
    getState: () => ({ read: true, held, deletedProjectIds: [] as string[], pendingDeletionIds: [] as string[] }),
    update: (patch: Partial<HeldWorkspace> | ((h: HeldWorkspace) => Partial<HeldWorkspace>)) => {
      held = { ...held, ...(typeof patch === 'function' ? patch(held) : patch) };
    },
    forceWorkspaceSave: async () => void saved.push(held),
  };
}

export function testProjects(client: Partial<ProjectCommands>, overrides: Partial<ProjectsServices> = {}) {
  const workspace = memoryWorkspace();
  const notices: [string, string][] = [];
  const pages: string[] = [];
  const projects = new ProjectsController({
    client: client as ProjectCommands,
    workspace,
    dialogs: { open: async () => null, confirm: async () => true },
    notify: (kind, text) => void notices.push([kind, text]),
    showPage: (page) => void pages.push(page),
    taskStates: () => new Map(),
    ...overrides,
  });
  return { projects, workspace, notices, pages };
}
