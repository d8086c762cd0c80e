// What a 3D node or record says about its job: status labels, the busy label,
// the default model and the classification of an error text into a notice a
// user can act on. Plain text work, kept out of the 3D chunks so the canvas
// and the history page can use it.

export type Model3dStatus = 'idle' | 'queued' | 'running' | 'succeeded' | 'failed' | 'pending_confirmation';
export type Model3dAction = 'generate' | 'import' | 'view' | 'history' | 'query' | 'end' | 'refresh';

export interface Model3dNoticeText {
  title: string;
  reason: string;
  solution: string;
  action?: { action: Model3dAction; label: string };
}

export const model3dStatusLabels: Record<Model3dStatus, string> = {
  idle: '',
  queued: '排队中',
  running: '生成中',
  succeeded: '已保存',
  failed: '生成失败',
  pending_confirmation: '待核对',
};

export interface Model3dModel {
  id: string;
  name: string;
  model: string;
  isDefault: boolean;
}

export function pickDefaultModel3dModel<M extends Model3dModel>(models: readonly M[]): M | undefined {
  return models.find((m) => /\bsol\b/i.test(m.model)) ?? models.find((m) => m.isDefault) ?? models[0];
}

export interface Model3dActivityData {
  status?: unknown;
  phase?: unknown;
  analysisJobId?: unknown;
  analysisModelName?: unknown;
  lastModelName?: unknown;
}

const filled = (value: unknown): value is string => typeof value === 'string' && value !== '';

export function model3dActivityLabel(data: Model3dActivityData): string {
  const phase = typeof data.phase === 'string' ? data.phase : '';
  if (data.status === 'queued') return filled(data.analysisJobId) ? '准备建模…' : '排队中…';
  if (phase.endsWith('recovering')) return phase.startsWith('analysis_') ? '正在取回原结构分析…' : '正在取回原白模结果…';
  if (phase.startsWith('analysis_')) return `分析结构${filled(data.analysisModelName) ? ` · ${data.analysisModelName}` : ''}…`;
  if (phase === 'model_ready') return '结构分析完成，准备建模…';
  return `生成白模${filled(data.lastModelName) ? ` · ${data.lastModelName}` : ''}…`;
}

const has = (text: string, ...phrases: string[]) => phrases.some((p) => text.includes(p));
const thenLater = (text: string, first: string, second: string) => {
  const at = text.indexOf(first);
  return at >= 0 && text.indexOf(second, at + first.length) >= 0;
};

const RECIPE_REASONS: Array<[string[], string]> = [
  [['必需字段缺失或格式不正确'], '这条旧错误记录只保留了字段或格式异常，无法进一步确认具体原因。'],
  [['轮廓自交或重叠'], '模型生成的轮廓线相互交叉或重叠，无法组成有效的表面。'],
  [['轮廓包含重复点或退化边'], '模型生成的轮廓有重复点或长度为零的边，无法组成有效的表面。'],
  [['轮廓面积过小'], '模型生成的轮廓面积接近零，无法形成实体。'],
  [['倒角会使', '倒角轮廓存在'], '模型给出的圆角过大或轮廓过窄，圆角处理会使表面交叉或翻转。'],
  [['轮廓平滑或折角标记无效', '倒角段数无效'], '模型给出的曲面或圆角参数无效，无法安全构建白模。'],
  [['配方版本与原任务不一致', '版本或单位不支持'], '模型返回的建模格式与本次任务要求不一致。'],
  [['几何总量超出预算', '部件数量应为', '轮廓点数量超限'], '模型返回的结构过于复杂，超过白模支持的处理上限。'],
  [['含有不支持的字段', '几何算子不支持'], '模型返回了当前白模不支持的字段或形状类型。'],
  [
    ['缺少几何', '坐标维数', '数值超出', '半径', '部件 ID', '部件证据', '说明文字', '限制说明'],
    '模型返回的白模数据缺少必要信息，或尺寸、坐标等参数不符合要求。',
  ],
];

export function model3dRecipeErrorReason(text: string): string | undefined {
  return RECIPE_REASONS.find(([phrases]) => has(text, ...phrases))?.[1];
}

const PENDING_STOPPED_SOLUTION =
  '请复制任务号联系管理员核对服务商结果。刷新只会读取已保存的状态；如需重新生成，可先点击“结束待核对任务”解除锁定。结束不会取消服务商处理或退费，新生成会创建另一条任务。';

/** The notice for a job's status and error text, or null when there is nothing to say. */
export function classifyModel3dNotice(status: string, text: string): Model3dNoticeText | null {
  if (text === '' && status !== 'pending_confirmation' && status !== 'failed') return null;
  const match = /\bHTTP\s+(\d{3})\b/i.exec(text);
  const h = match ? Number(match[1]) : undefined;
  const pending = status === 'pending_confirmation';
  const refresh = { action: 'refresh', label: '刷新模型列表' } as const;
  const regenerate = { action: 'generate', label: '重新生成' } as const;

  if (status === 'running' && text.includes('自动查询原任务')) {
    return { title: '正在取回原结果', reason: text, solution: '程序会在限定时间内查询原任务，不会重复提交生成。' };
  }
  if (pending && has(text, '原结果无法自动取回', '不支持按编号查询', '自动查询已到期')) {
    return { title: text.includes('已到期') ? '自动查询已停止' : '结果无法自动取回', reason: text, solution: PENDING_STOPPED_SOLUTION };
  }
  if (!pending && text.includes('结构核对未通过')) {
    const suffix = '。可按原分析修正。';
    return {
      title: '结构需要修正',
      reason: text.endsWith(suffix) ? text.slice(0, -suffix.length) : text,
      solution: '按原分析重新建模，不重复分析照片；修改照片或说明后会重新分析。',
      action: { action: 'generate', label: '按结构修正' },
    };
  }
  if (!pending && has(text, '照片结构存在冲突', '结构分析无效', '结构分析未通过')) {
    return {
      title: '结构分析未完成',
      reason: text,
      solution: '检查照片是否属于同一产品，补充遮挡或结构说明后再生成。',
      action: { action: 'generate', label: '重新分析并生成' },
    };
  }
  if (has(text, 'Divuv分析模型未启用', 'Divuv分析连接不可用')) {
    return {
      title: 'Divuv 分析不可用',
      reason: '后台未提供可用的Divuv分析模型。',
      solution: '在后台3D白模列表添加并启用Divuv，或关闭节点的“Divuv 分析”后生成。',
      action: refresh,
    };
  }
  if (text.includes('后台尚未更新结构分析')) {
    return { title: '结构分析服务待更新', reason: '后台暂不支持先分析再建模。', solution: '请管理员更新后台服务，再刷新模型列表。', action: refresh };
  }
  if (has(text, '待核对任务已结束', '管理员已核对并结束原任务')) {
    if (h === undefined) return null;
    return {
      title: '原任务已结束',
      reason:
        h === 504
          ? '结束前，服务商网关返回 HTTP 504（网关超时），没有取得已确认的建模结果。'
          : `结束前，建模服务返回 HTTP ${h}，原任务结果未得到确认。`,
      solution: '已结束的是本地任务，不能据此确认服务商是否完成或计费。联系管理员核对原任务；确认后可重新生成，会创建新任务。',
      action: regenerate,
    };
  }
  if (pending) {
    let reason: string;
    if (h === 504) reason = '服务商网关返回 HTTP 504（网关超时），尚未取得已确认的建模结果。';
    else if (has(text, '超时', 'HTTP 408')) reason = '服务响应超时，尚不能确认本次任务是否完成。';
    else if (has(text, '管理员', '人工核对', '无法自动查询') || thenLater(text, '回执', '不兼容')) reason = '原任务的回执无法自动核对，需要管理员检查服务商任务状态。';
    else if (h !== undefined) reason = `建模服务未返回有效回执（HTTP ${h}），原任务结果尚未确认。`;
    else reason = '本次任务尚未取得已确认的结果，原任务可能仍在处理。';
    return {
      title: '结果待核对',
      reason,
      solution:
        h === 504
          ? '复制任务号联系管理员，核对服务商的超时与原任务状态。此时查询只会读取原任务，不会重新提交；勿重复生成。'
          : '检查网络，恢复连接后点击“查询原任务”。若持续无法核对，复制任务号联系管理员。勿重复生成。',
    };
  }
  if (thenLater(text, '原任务已生成', '保存失败')) {
    return {
      title: '文件保存未完成',
      reason: '原任务已生成白模，但本地文件未能保存。',
      solution: '检查磁盘空间与文件访问权限；将重新读取原结果，不会重新生成。持续失败时先保存项目，再重启应用；仍失败则联系管理员。',
    };
  }
  if (text.includes('暂时无法查询原任务')) {
    return {
      title: '原任务查询中断',
      reason: '暂未取得原任务状态，可能是网络或服务异常。',
      solution: '检查网络后继续查询原任务，勿重复生成。持续失败请复制任务号联系管理员核对。',
    };
  }
  if (text.includes('3D 服务拒绝建模请求') && h !== 429) {
    return {
      title: '建模服务拒绝请求',
      reason: h === 401 || h === 403 ? `服务商授权或模型调用权限检查失败（HTTP ${h}）。` : `服务商拒绝了本次建模请求${h !== undefined ? `（HTTP ${h}）` : ''}。`,
      solution: '复制任务号联系管理员，检查服务商配置与模型权限。配置修复后再生成。',
    };
  }
  if (h === 409) {
    return {
      title: '已有任务待处理',
      reason: '账号还有3D任务进行中或待核对，本次新任务未提交。',
      solution: '打开3D记录，查询或处理原任务后再生成。',
      action: { action: 'history', label: '处理原任务' },
    };
  }
  if (h === 401) {
    return {
      title: '云端访问凭据无效',
      reason: '网关拒绝了已保存的云端访问凭据（HTTP 401），本次任务未提交。',
      solution: '在系统密钥环中更新云端访问凭据后再生成；仍失败请联系管理员。',
    };
  }
  if (h === 403 || has(text, '权限', '配置不可用', '尚未配置', '暂不可用', '服务地址必须') || thenLater(text, '后台', '配置')) {
    return {
      title: '建模服务不可用',
      reason: h === 403 ? '当前账号没有建模权限。' : '建模服务或模型配置暂不可用。',
      solution: '联系管理员检查3D模型是否启用、服务是否正常及账号权限；修复后刷新模型列表。',
      action: refresh,
    };
  }
  if (h === 429) {
    return {
      title: '提交暂被限制',
      reason: '请求过于频繁，或服务商限流、额度检查未通过（HTTP 429）。',
      solution: '稍后再生成；如果仍被限制，联系管理员检查服务商限流与额度。',
      action: regenerate,
    };
  }
  if (h === 413) {
    return { title: '图片资料过大', reason: '本次图片总量超过建模服务接收上限。', solution: '缩小图片或减少参考图，重新连接后再生成。' };
  }
  if (has(text, '所选模型', '原选模型') || h === 422) {
    return {
      title: '模型或资料不可用',
      reason: '所选模型已不可用，或建模资料未通过检查。',
      solution: '刷新模型列表，选择可用模型；检查图片仍可读取，再生成。',
      action: refresh,
    };
  }
  if (has(text, '请连接', '请求无效') || h === 400) {
    return { title: '建模资料未准备好', reason: '建模输入不符合要求，本次任务未提交。', solution: '连接1至6张可读取的产品照片，并检查建模说明，再生成。' };
  }
  if (text.includes('导入白模失败')) {
    return {
      title: '白模导入失败',
      reason: '所选文件无法读取，或不是受支持的有效GLB模型。',
      solution: '确认文件仍在原位置且可以访问，重新选择有效的GLB文件。',
      action: { action: 'import', label: '重新导入 GLB' },
    };
  }
  if (text.includes('模型列表加载失败')) {
    return {
      title: '模型列表加载失败',
      reason: '暂未取得可用的3D模型列表，可能是网络或服务异常。',
      solution: '检查网络后刷新模型列表；持续失败请联系管理员。',
      action: refresh,
    };
  }
  if (text.includes('示例白模加载失败')) {
    return {
      title: '示例白模加载失败',
      reason: '示例模型的本地构建或保存未完成。',
      solution: '检查磁盘空间与文件访问权限，再加载示例；持续失败时先保存项目再重启应用，仍失败请联系管理员。',
    };
  }
  if (status === 'succeeded' && (text.includes('升级') || thenLater(text, '更新', '版本'))) {
    return { title: '白模记录提示', reason: '原任务已经完成，但记录格式需要升级或重新读取。', solution: '刷新3D记录后重新打开原任务；现有白模可继续保留。' };
  }
  if (text.includes('白模数据无效') || thenLater(text, '模型', '返回') || thenLater(text, '模型', '输出') || has(text, '模型拒绝', '配方版本')) {
    const reason =
      model3dRecipeErrorReason(text) ??
      (text.includes('JSON')
        ? '模型返回的建模数据格式错误，无法解析。'
        : text.includes('截断')
          ? '模型输出达到长度上限，白模数据未完整返回。'
          : text.includes('拒绝')
            ? '模型拒绝了本次建模请求。'
            : '模型没有完整返回可用的白模数据。');
    return {
      title: '白模生成失败',
      reason,
      solution: '可以重新生成。若再次失败，简化建模说明或切换模型；仍失败则复制任务号联系管理员。重新生成会创建新任务。',
      action: regenerate,
    };
  }
  if (text.includes('后台未登记')) {
    return {
      title: '任务未提交成功',
      reason: '后台没有登记本次请求，已确认没有可继续查询的任务。',
      solution: '检查网络后重新生成；持续失败时联系管理员。',
      action: regenerate,
    };
  }
  return {
    title: status === 'failed' ? '白模操作失败' : '白模操作未完成',
    reason: '当前信息不足以确认具体原因。',
    solution: '保留现有资料，复制任务号联系管理员排查。若发生在本地导入或预览，检查模型文件后重新打开；仍失败时先保存项目，再重启应用。',
  };
}

/** The solution as shown: without a task number there is none to copy. */
export function noticeSolution(notice: Model3dNoticeText, taskNumber: string | null | undefined): string {
  return taskNumber ? notice.solution : notice.solution.replaceAll('复制任务号联系管理员', '联系管理员');
}
