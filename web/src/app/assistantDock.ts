// The assistant dock as the root composes it: the conversation's services
// taken from the root's, with the open project's canvas and skill runner.
import { runnerCanvasPort, type AssistantCanvasPort } from '../assistant/canvasPort';
import { folderRunMaterials } from '../assistant/runMaterials';
import type { AssistantDockServices } from '../assistant/useAssistantDock';
import type { ExecutionPlan, SkillRecord } from '../skills/documents';
import { addSkill } from './projects/skillRunners';
import type { AppServices } from './services';

/** The dock's services from the root's. */
export function assistantDockServices(app: AppServices): AssistantDockServices {
  const { controller, client, projects } = app;
  const canvas: AssistantCanvasPort = runnerCanvasPort(projects);
  return {
    platform: app.platform,
    drops: app.drops,
    chat: (payload, images, onEvent) => client.assistantChat(payload, images, onEvent),
    skills: app.skills,
    models: () => controller.getState().catalog?.models ?? [],
    standards: () => (app.workspace.getState().held?.standards ?? []).map((s) => ({ id: s.id, name: s.name })),
    refreshBalance: () => void controller.refreshBalance(),
    notify: (text) => controller.notify('error', text),
    // The assistant's "projects" page is the canvas while a project is open.
    navigate: (page) => controller.setPage(page === 'projects' && projects.current() ? 'canvas' : page),
    currentView: () => controller.getState().page,
    canvas,
    readRunMaterials: folderRunMaterials({
      readSkillMaterials: (items, maxChars) => client.readSkillMaterials(items, maxChars),
      saveSkillMaterialFrame: (png, name) => client.saveSkillMaterialFrame(png, name),
      toAssetUrl: (path) => app.platform.toAssetUrl(path),
    }),
    // A workflow's skill goes onto the open canvas through the open project's skill runner.
    addSkill: (skill, plan, sourceNodeIds) => addSkill(app, skill as SkillRecord, plan as ExecutionPlan, sourceNodeIds),
  };
}
