// A 3D job as the canvas, the records dialog and the viewer see it, the white
// model it saved, and the messages shown about them.

export interface Model3dJob {
  id: string;
  requestId?: string;
  status: 'queued' | 'running' | 'succeeded' | 'failed' | 'pending_confirmation';
  phase?: string;
  errorText?: string;
  recipe?: unknown;
  modelId?: string;
  modelName?: string;
  analysisReady?: boolean;
  analysisModelName?: string;
}

export interface Model3dAssetRecord {
  id: string;
  name: string;
  localPath: string;
  previewPath: string;
  recipePath: string;
  context?: { jobId?: string; modelId?: string; modelName?: string; referencePaths?: string[] } | null;
  [key: string]: unknown;
}

export const MODEL3D_MESSAGES = {
  modelGone: '所选模型已停用或不可用，请选择其他模型。',
  noModel: '3D模型尚未配置，请在后台AI能力 → 3D白模添加并启用模型。',
  photos: '请连接 1 至 6 张真实产品图片。',
  pipeline: '后台尚未更新结构分析服务，请管理员更新后再生成。',
  divuv: 'Divuv分析模型未启用，请在后台3D白模添加并启用Divuv，或关闭Divuv分析。',
  saveBeforeSubmit: '项目保存失败，本次任务未提交。请保存项目后再试。',
  resultSave: '原任务已生成，文件或项目保存失败。请检查磁盘空间与文件访问权限；将重新保存原结果，不会重新生成。',
  receiptUnsaved: '原任务回执已收到，项目暂未保存；正在保留原任务，请勿重复生成。',
  notRegistered: '后台未登记本次任务，可以重新点击生成。',
  queryFailed: '暂时无法查询原任务，可能是网络或服务异常。请检查网络；恢复连接后会继续查询，勿重复生成。持续失败时请联系管理员核对原任务。',
  endFailed: '暂未确认任务是否结束，请查询原任务。',
  importFailed: '导入白模失败：文件无法读取或GLB数据无效。',
  catalogueFailed: '模型列表加载失败，请检查网络后刷新模型列表。',
  reuseUnfinished: '只能复用已完成的白模。',
} as const;
