import type { CommandClient } from '../api/commandClient';
import type { DropRouter } from '../components/dropRouter';
import type { Clock, Preferences } from '../lib/services';
import type { HostPlatform } from '../platform/types';
import type { CreateController } from '../pages/create/controller';
import type { AppUpdate } from '../pages/settings/updateMachine';
import type { AppController } from './controller';
import type { EditorFlushRegistry } from '../lib/flush';
import type { HistoryHandlers } from './historyHandlers';
import type { SkillWorkspaceStore } from '../skills/store';
import type { NotificationStore } from '../lib/notifications';
import type { OpenProjectPort } from './projects/openProject';
import type { ProjectsController } from './projects/projects';
import type { Finalizer } from './tasks/finalize';
import type { TaskTracker } from './tasks/tracker';
import type { WorkspaceStore } from './workspace/store';
import type { CanvasRuns } from '../canvas/runs/executor';

/**
 * What the root builds before its first frame: the start-up loads, the create page and the generation
 * tasks. The projects, their canvas runs and the history page's actions arrive in a chunk of their own
 * after the first frame (`rest`).
 */
export interface CoreServices {
  platform: HostPlatform;
  clock: Clock;
  prefs: Preferences;
  notifications: NotificationStore;
  editors: EditorFlushRegistry;
  controller: AppController;
  workspace: WorkspaceStore;
  /** The window's file drops, routed to the page's drop targets. */
  drops: DropRouter;
  tracker: TaskTracker;
  finalizer: Finalizer;
  create: CreateController;
  /** The shell's commands, for the pages. */
  client: CommandClient;
  /** The update flow: it and its progress events live as long as the interface. */
  update: AppUpdate;
  /** The skill library document, loaded once and saved whole. */
  skills: SkillWorkspaceStore;
  /**
   * Settles once the window has been asked to show itself: the start-up loads
   * wait for it, so the show request reaches the shell before them (the
   * shell runs some of them on its one main thread). Absent: they start at mount.
   */
  revealed?: Promise<void>;
  /** The rest of the services, built once, on the first `load`. */
  rest: RestServices;
}

export interface RestServices {
  /** Null until loaded. */
  get(): AppServices | null;
  subscribe(listener: () => void): () => void;
  load(): Promise<AppServices>;
}

/** What the root hands the pages. */
export interface AppServices extends CoreServices {
  /** The project open in the interface, as the history page uses it. */
  project: OpenProjectPort;
  /** The local projects: lists, runners, the open project and the page's operations. */
  projects: ProjectsController;
  /** The history page's reuse and continuation, applied to the create page and the projects. */
  history: HistoryHandlers;
  /** The project executor: canvas nodes' submissions, run batches and resets. */
  runs?: CanvasRuns;
}
