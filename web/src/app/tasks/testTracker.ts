// A tracker and finaliser on a real workspace store whose saves land in memory,
// with a scripted gateway, for the task tests and the benchmark.
import { loadCanvasDocument } from '../../canvas/document';
import { memoryPreferences, systemClock } from '../../lib/services';
import { WorkspaceStore } from '../workspace/store';
import { Finalizer, type DeliverySettings, type FinalizeCommands } from './finalize';
import { TaskTracker, type TaskCommands, type TrackerServices } from './tracker';

export type Gateway = TaskCommands & FinalizeCommands;

type Hooks = Partial<Pick<TrackerServices, 'onAdopted' | 'onKeysSettled'>>;

export async function trackerFixture(
  gateway: Partial<Gateway>,
  options: { doc?: unknown; delivery?: Partial<DeliverySettings>; save?: (doc: Record<string, unknown>) => unknown; hooks?: Hooks } = {},
) {
  const saved: Record<string, unknown>[] = [];
  const notices: string[] = [];
  const log: string[] = [];
  let uuid = 0;
  const v4 = () => `00000000-0000-4000-8000-${String(++uuid).padStart(12, '0')}`;
  const notify = (kind: string, text: string) => void notices.push(`${kind}:${text}`);
  const store = new WorkspaceStore({
    client: {
      getWorkspace: async () => options.doc ?? { schemaVersion: 2 },
      saveWorkspace: async (data) => {
        const copy = JSON.parse(JSON.stringify(data)) as Record<string, unknown>;
        if (options.save) await options.save(copy);
        log.push('save');
        saved.push(copy);
        return null;
      },
      listDeletedLocalProjectIds: async () => [],
      listPendingLocalProjectDeletionIds: async () => [],
      consumeEagleInboxDetailed: async () => ({ batchId: '', assets: [], warnings: [] }),
      acknowledgeEagleInbox: async () => null,
    },
    notify,
    clock: systemClock,
    prefs: memoryPreferences(),
    readCanvas: (c) => loadCanvasDocument(c),
  });
  await store.read();
  const missing = (name: string) => async () => {
    throw new Error(`no ${name}`);
  };
  const client: Gateway = {
    submitTask: missing('submit'),
    getTask: missing('get'),
    listTasks: async () => [],
    lookupTasks: async () => [],
    downloadTaskImage: missing('download'),
    downloadTaskVideo: missing('download video'),
    archiveToEagle: missing('eagle'),
    saveResultsToFolder: missing('folder'),
    getAppConfig: async () => ({}),
    ...gateway,
  };
  const tracker = new TaskTracker({ client, workspace: store, clock: systemClock, v4, notify, ...options.hooks });
  const finalizer = new Finalizer({
    client,
    workspace: store,
    tracker,
    clock: systemClock,
    v4,
    notify,
    delivery: () => ({ autoArchive: false, localOutputDir: '', ...options.delivery }),
  });
  tracker.setFinalizer((id, detail, opts) => finalizer.finalizeTask(id, detail, opts));
  return { store, tracker, finalizer, saved, notices, log, client, held: () => store.getState().held! };
}
