import type { HostChannel } from '../platform/types';
import type { Clock, Sha256Hex } from '../lib/services';
import { buildLegacyModelMap, mapLegacyModels, requireCurrentModel, type ModelMapping } from './legacyModels';
import {
  checkPromptWritingRequest,
  createPromptWritingQueue,
  invokeWithTemperatureFallback,
  type FallbackRecord,
  type PromptWritingQueue,
} from './promptWriting';
import { withMeasuredSize, type ImageSize, type MeasurableItem } from './media';

export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface CommandClientServices {
  /** The host's invoke: resolves with the reply, rejects with the message text. */
  invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  /** The host's call with its arguments written now, sent when the returned function is called (HostPlatform.prepare). */
  prepare?: (command: string, args: Record<string, unknown>) => () => Promise<unknown>;
  createChannel: () => HostChannel;
  toAssetUrl: (path: string) => string;
  /** A local video or audio file for a media element (see HostPlatform.toMediaUrl). */
  toMediaUrl: (path: string) => string;
  clock: Clock;
  sha256: Sha256Hex;
  /** Measures an image address; null on a page without image support. */
  measure: ((address: string) => Promise<ImageSize | undefined>) | null;
  onTemperatureFallback?: (record: FallbackRecord) => void;
}

type Args = Record<string, unknown>;

/** Drops parameters the caller left out, so optional arguments arrive absent. */
function compact(args: Args): Args {
  const out: Args = {};
  for (const [key, value] of Object.entries(args)) if (value !== undefined) out[key] = value;
  return out;
}

interface CatalogLike {
  models?: { id?: unknown }[];
}

const SKILL_KEYS = ['name', 'description', 'instructions', 'inputHint', 'outputHint', 'referenceNotes'] as const;

export function createCommandClient(services: CommandClientServices) {
  const invokeCommand: Invoke = (command, args = {}) => services.invoke(command, compact(args));
  const prepareCommand = (command: string, args: Args): (() => Promise<unknown>) => {
    if (!services.prepare) return () => invokeCommand(command, args);
    return services.prepare(command, compact(args));
  };
  const promptWritingQueue: PromptWritingQueue = createPromptWritingQueue(services.clock);
  let mapper: Promise<ModelMapping> | null = null;

  const refreshModelMapper = async <C extends CatalogLike | null | undefined>(catalog: C): Promise<C> => {
    const building = buildLegacyModelMap(catalog?.models ?? [], services.sha256);
    mapper = building;
    await building;
    return catalog;
  };

  const withCurrentModels = async <T>(value: T): Promise<T> => {
    if (!mapper) {
      const config = (await invokeCommand('get_app_config')) as { cloudCatalog?: CatalogLike } | null;
      await refreshModelMapper(config?.cloudCatalog ?? { models: [] });
    }
    return mapLegacyModels(value, await mapper!);
  };

  const mapped = async (command: string, args: Args = {}) => withCurrentModels(await invokeCommand(command, args));
  const measured = <T extends MeasurableItem>(item: T) => withMeasuredSize(item, services.toAssetUrl, services.measure);
  const measuredAll = async (reply: unknown) =>
    Array.isArray(reply) ? Promise.all(reply.map((item) => measured(item as MeasurableItem))) : reply;

  const writing = (command: string, args: Args, variation: number | undefined) =>
    promptWritingQueue(() =>
      invokeWithTemperatureFallback(
        (name, sent) => invokeCommand(name, sent),
        command,
        args,
        variation,
        services.onTemperatureFallback,
        () => services.clock.now(),
      ),
    );

  const withModel = (request: Args): Args => ({ ...request, model: requireCurrentModel(request?.model) });

  const client = {
    // Skills
    importSkillMaterials: (paths: string[]) => invokeCommand('import_skill_materials', { paths }),
    readSkillMaterials: (items: unknown[], maxChars = 16000) => invokeCommand('read_skill_materials', { items, maxChars }),
    saveSkillMaterialFrame: (png: string, name: string) => invokeCommand('save_skill_material_frame', { png, name }),
    exportSkillPackage: (content: string, targetPath: string) => invokeCommand('export_skill_package', { content, targetPath }),
    loadSkillWorkspace: () => invokeCommand('load_skill_workspace'),
    saveSkillWorkspace: (payload: unknown, expectedRevision: number) =>
      invokeCommand('save_skill_workspace', { payload, expectedRevision }),
    assistantChat: (request: Args, referencePaths: string[] = [], onEvent?: (message: unknown) => void) => {
      const payload: Args = { ...request };
      const skill = request?.skill as Args | undefined;
      if (skill && typeof skill === 'object') {
        const kept: Args = {};
        for (const key of SKILL_KEYS) if (key in skill) kept[key] = skill[key];
        payload.skill = kept;
      }
      const channel = services.createChannel();
      channel.onmessage = (message) => onEvent?.(message);
      return invokeCommand('assistant_chat', { payload, referencePaths, onEvent: channel });
    },
    reportSkillRun: (payload: unknown) => invokeCommand('report_skill_run', { payload }),
    splitImageGrid: (request: unknown) => invokeCommand('split_image_grid', { request }),
    deliverSkillArtifacts: (request: unknown) => invokeCommand('deliver_skill_artifacts', { request }),
    openSkillDeliveryFolder: (path: string) => invokeCommand('open_skill_delivery_folder', { path }),
    readAssistantAttachmentText: (path: string, purpose: string) => invokeCommand('read_assistant_attachment_text', { path, purpose }),
    // Update
    checkAppUpdate: () => invokeCommand('check_app_update'),
    downloadAppUpdate: () => invokeCommand('download_app_update'),
    installAppUpdate: () => invokeCommand('install_app_update'),
    // 3D
    listModel3dModels: () => invokeCommand('list_model3d_models'),
    submitModel3dJob: (
      requestId: string,
      instructions: string,
      referencePaths: string[],
      modelId = '',
      recipeSchemaVersion = 1,
      extra: { pipelineVersion?: number; useDivuv?: boolean; analysisJobId?: string } = {},
    ) =>
      invokeCommand('submit_model3d_job', {
        requestId,
        instructions,
        referencePaths,
        modelId,
        recipeSchemaVersion,
        pipelineVersion: extra.pipelineVersion,
        useDivuv: extra.useDivuv,
        analysisJobId: extra.analysisJobId,
      }),
    getModel3dJob: (id: string, byRequest = false) => invokeCommand('get_model3d_job', { id, byRequest }),
    listModel3dJobs: (offset = 0) => invokeCommand('list_model3d_jobs', { offset }),
    listModel3dAssets: (offset = 0) => invokeCommand('list_model3d_assets', { offset }),
    findModel3dAsset: (jobId: string) => invokeCommand('find_model3d_asset', { jobId }),
    updateModel3dPreview: (id: string, previewPath: string) => invokeCommand('update_model3d_asset_preview', { id, previewPath }),
    endModel3dJob: (id: string) => invokeCommand('end_model3d_job', { id }),
    importModel3dAsset: (path: string) => invokeCommand('import_model3d_asset', { path }),
    saveModel3dAsset: (
      name: string,
      glbBase64: string,
      recipe: string | null = null,
      preview: string | null = null,
      context: unknown = null,
      camera: unknown = null,
    ) => invokeCommand('save_model3d_asset', { name, glbBase64, recipe, preview, context, camera }),
    readModel3dAsset: (path: string) => invokeCommand('read_model3d_asset', { path }),
    readModel3dRecipe: (path: string) => invokeCommand('read_model3d_recipe', { path }),
    getModel3dAsset: (id: string) => invokeCommand('get_model3d_asset', { id }),
    updateModel3dView: (id: string, camera: unknown) => invokeCommand('update_model3d_view', { id, camera }),
    exportModel3dAsset: (path: string, targetDir: string) => invokeCommand('export_model3d_asset', { path, targetDir }),
    saveModel3dView: async (name: string, png: string) =>
      measured((await invokeCommand('save_model3d_view', { name, png })) as MeasurableItem),
    // Configuration and writing
    getConfig: async () => {
      const config = (await invokeCommand('get_app_config')) as { cloudCatalog?: CatalogLike } | null;
      await refreshModelMapper(config?.cloudCatalog ?? { models: [] });
      return withCurrentModels(config);
    },
    brainWrite: async (description: string, styleHint: string, targetLength: number, variation?: number) => {
      checkPromptWritingRequest(description, styleHint, targetLength, variation);
      return writing('brain_write_prompt', { description, styleHint, targetLength }, variation);
    },
    multimodalWrite: async (
      description: string,
      styleHint: string,
      targetLength: number,
      referencePaths: string[],
      variation?: number,
    ) => {
      checkPromptWritingRequest(description, styleHint, targetLength, variation);
      return writing('multimodal_write_prompt', { description, styleHint, targetLength, referencePaths }, variation);
    },
    preflightPromptReferences: (referenceGroups: string[][]) => invokeCommand('preflight_prompt_references', { referenceGroups }),
    describeReference: (imageSource: string) => promptWritingQueue(() => invokeCommand('describe_reference', { imageSource })),
    analyzeLearning: (imageSources: string[], brief: string, prompt: string, standardRules: string[], standardName?: string) =>
      invokeCommand('analyze_learning', { imageSources, brief, prompt, standardRules, standardName: standardName ?? '' }),
    modifyStandard: (currentRules: string[], instruction: string) => invokeCommand('modify_standard', { currentRules, instruction }),
    summarizeStandard: (rules: string[]) => invokeCommand('summarize_standard', { rules }),
    // Workspace and projects
    getWorkspace: () => mapped('get_workspace_data'),
    saveWorkspace: (data: unknown) => invokeCommand('save_workspace_data', { data }),
    listLocalProjects: () => invokeCommand('list_local_projects'),
    getLocalProject: (id: string) => mapped('get_local_project', { id }),
    keepLocalProjectCopy: (id: string, revision: number) => invokeCommand('keep_local_project_copy', { id, revision }),
    reconcileLocalProjectTasks: (id: string, expectedRevision: number, evidence: unknown[]) =>
      mapped('reconcile_local_project_tasks', { id, expectedRevision, evidence }),
    reconcileTrashedLocalProjectTasks: (id: string, expectedRevision: number, evidence: unknown[]) =>
      mapped('reconcile_trashed_local_project_tasks', { id, expectedRevision, evidence }),
    createLocalProject: (name: string, canvas: unknown) => invokeCommand('create_local_project', { name, canvas }),
    saveLocalProject: (id: string, expectedRevision: number, name: string, canvas: unknown) =>
      invokeCommand('save_local_project', { id, expectedRevision, name, canvas }),
    /** The same save with its message written now, sent when the returned function is called. */
    prepareSaveLocalProject: (id: string, expectedRevision: number, name: string, canvas: unknown) =>
      prepareCommand('save_local_project', { id, expectedRevision, name, canvas }),
    renameLocalProject: (id: string, expectedRevision: number, name: string) =>
      invokeCommand('rename_local_project', { id, expectedRevision, name }),
    setActiveLocalProject: (id: string) => invokeCommand('set_active_local_project', { id }),
    exportLocalProject: (id: string, targetDir: string) => invokeCommand('export_local_project', { id, targetDir }),
    importLocalProject: (bundlePath: string) => mapped('import_local_project', { bundlePath }),
    listLocalProjectTrash: () => invokeCommand('list_local_project_trash'),
    getTrashedLocalProject: (id: string) => mapped('get_trashed_local_project', { id }),
    trashLocalProject: (id: string, expectedRevision: number) => invokeCommand('trash_local_project', { id, expectedRevision }),
    restoreLocalProject: (id: string) => mapped('restore_local_project', { id }),
    deleteLocalProjectPermanently: (id: string) => invokeCommand('delete_local_project_permanently', { id }),
    forceDeleteLocalProject: (id: string) => invokeCommand('force_delete_local_project', { id }),
    listDeletedLocalProjectIds: () => invokeCommand('list_deleted_local_project_ids'),
    listPendingLocalProjectDeletionIds: () => invokeCommand('list_pending_local_project_deletion_ids'),
    // Eagle and cloud
    saveEagle: (settings: { baseUrl?: string; folderId?: string; autoArchive?: boolean }) =>
      invokeCommand('save_eagle_config', { ...settings }),
    /** Stores the output folder; the reply is the folder as stored. */
    saveOutputDir: (path: string) => invokeCommand('save_output_dir', { path }),
    refreshCapabilities: () => invokeCommand('refresh_capabilities'),
    refreshCatalog: async () => refreshModelMapper((await invokeCommand('refresh_catalog')) as CatalogLike),
    getBalance: () => invokeCommand('get_balance'),
    eagleStatus: () => invokeCommand('get_eagle_status'),
    connectEagle: (baseUrl: string, enableAutoArchive = true) => invokeCommand('connect_eagle', { baseUrl, enableAutoArchive }),
    archiveToEagle: (paths: string[], projectName: string, standardName: string) =>
      invokeCommand('archive_to_eagle', { paths, projectName, standardName }),
    // Media and results
    importReferencePaths: async (paths: string[], source = 'local') =>
      measuredAll(await invokeCommand('import_reference_paths', { paths, source })),
    importCanvasMediaPaths: (paths: string[], source = 'local') => invokeCommand('import_canvas_media_paths', { paths, source }),
    pasteCanvasMediaFromClipboard: () => invokeCommand('paste_canvas_media_from_clipboard'),
    pasteReferenceFromClipboard: async () => measuredAll(await invokeCommand('paste_reference_from_clipboard')),
    saveResultsToFolder: (sources: string[], targetDir: string, baseName: string) =>
      invokeCommand('save_results_to_folder', { sources, targetDir, baseName }),
    resolveResultPaths: (sources: string[], copies: string[]) => invokeCommand('resolve_result_paths', { sources, copies }),
    openWorkspaceDir: () => invokeCommand('open_workspace_dir'),
    openResultFile: (path: string) => invokeCommand('open_result_file', { path }),
    revealResultFile: (path: string) => invokeCommand('reveal_result_file', { path }),
    consumeEagleInbox: () => invokeCommand('consume_eagle_inbox'),
    consumeEagleInboxDetailed: () => invokeCommand('consume_eagle_inbox_detailed'),
    acknowledgeEagleInbox: (batchId: string) => invokeCommand('acknowledge_eagle_inbox', { batchId }),
    // Standards
    exportStandard: (standard: unknown, targetPath: string) => invokeCommand('export_standard', { standard, targetPath }),
    exportStandardsPack: (standards: unknown[], targetPath: string) => invokeCommand('export_standards_pack', { standards, targetPath }),
    readStandardImport: (path: string) => invokeCommand('read_standard_import', { path }),
    backupWorkspaceBeforeStandardImport: () => invokeCommand('backup_workspace_before_standard_import'),
    backupWorkspaceBeforeStandardDelete: () => invokeCommand('backup_workspace_before_standard_delete'),
    applyStandardImport: (
      path: string,
      mode: string,
      currentStandards: unknown[],
      targetId: string | undefined,
      expectedHash: string,
      source?: string,
    ) => invokeCommand('apply_standard_import', { path, mode, currentStandards, targetId, expectedHash, source }),
    // Tasks
    submitTask: async (request: Args) => invokeCommand('submit_task', withModel(request)),
    getTask: (taskId: string) => invokeCommand('get_task', { taskId }),
    listTasks: () => invokeCommand('list_tasks'),
    lookupTasks: (keys: string[]) => invokeCommand('lookup_tasks', { keys }),
    downloadTaskImage: (url: string, taskId: string, index: number) => invokeCommand('download_task_image', { url, taskId, index }),
    uploadVideoReference: async (model: string, path: string, mediaType: string) =>
      invokeCommand('upload_video_reference', { model: requireCurrentModel(model), path, mediaType }),
    createVideoQuote: async (request: Args, idempotencyKey: string) =>
      invokeCommand('create_video_quote', { request: withModel(request), idempotencyKey }),
    submitVideoTask: async (request: Args, idempotencyKey: string) =>
      invokeCommand('submit_video_task', { request: withModel(request), idempotencyKey }),
    downloadTaskVideo: (url: string, taskId: string, index: number) => invokeCommand('download_task_video', { url, taskId, index }),
  };

  return {
    client,
    invokeCommand,
    promptWritingQueue,
    refreshModelMapper,
    withCurrentModels,
    toAssetUrl: services.toAssetUrl,
    toMediaUrl: services.toMediaUrl,
  };
}

export type CommandClient = ReturnType<typeof createCommandClient>['client'];
export type CommandApi = ReturnType<typeof createCommandClient>;

/** Every command name the client sends, in the order of its methods. */
export const CLIENT_COMMANDS = [
  'import_skill_materials', 'read_skill_materials', 'save_skill_material_frame', 'export_skill_package',
  'load_skill_workspace', 'save_skill_workspace', 'assistant_chat', 'report_skill_run', 'split_image_grid',
  'deliver_skill_artifacts', 'open_skill_delivery_folder', 'check_app_update', 'download_app_update',
  'install_app_update', 'list_model3d_models', 'submit_model3d_job', 'get_model3d_job', 'list_model3d_jobs',
  'list_model3d_assets', 'find_model3d_asset', 'update_model3d_asset_preview', 'end_model3d_job',
  'import_model3d_asset', 'save_model3d_asset', 'read_model3d_asset', 'read_model3d_recipe', 'get_model3d_asset',
  'update_model3d_view', 'export_model3d_asset', 'save_model3d_view', 'get_app_config', 'brain_write_prompt',
  'multimodal_write_prompt', 'preflight_prompt_references', 'describe_reference', 'analyze_learning',
  'modify_standard', 'summarize_standard', 'get_workspace_data', 'save_workspace_data', 'list_local_projects',
  'get_local_project', 'keep_local_project_copy', 'reconcile_local_project_tasks', 'reconcile_trashed_local_project_tasks',
  'create_local_project', 'save_local_project', 'rename_local_project', 'set_active_local_project',
  'export_local_project', 'import_local_project', 'list_local_project_trash', 'get_trashed_local_project',
  'trash_local_project', 'restore_local_project', 'delete_local_project_permanently', 'force_delete_local_project',
  'list_deleted_local_project_ids', 'list_pending_local_project_deletion_ids', 'save_eagle_config', 'save_output_dir',
  'refresh_capabilities', 'refresh_catalog', 'get_balance', 'get_eagle_status', 'connect_eagle', 'archive_to_eagle',
  'import_reference_paths', 'import_canvas_media_paths', 'paste_canvas_media_from_clipboard',
  'paste_reference_from_clipboard', 'save_results_to_folder', 'resolve_result_paths', 'open_workspace_dir',
  'open_result_file', 'reveal_result_file', 'consume_eagle_inbox', 'consume_eagle_inbox_detailed',
  'acknowledge_eagle_inbox', 'export_standard', 'export_standards_pack', 'read_standard_import',
  'backup_workspace_before_standard_import', 'backup_workspace_before_standard_delete', 'apply_standard_import',
  'submit_task', 'get_task', 'list_tasks', 'lookup_tasks', 'download_task_image', 'upload_video_reference',
  'create_video_quote', 'submit_video_task', 'download_task_video',
] as const;

/** Commands callers send through invokeCommand directly. */
export const DIRECT_COMMANDS = [
  'get_image_preview',
  'copy_assistant_attachment_images',
  'read_assistant_attachment_text',
  'delete_assistant_attachment_turn',
] as const;
