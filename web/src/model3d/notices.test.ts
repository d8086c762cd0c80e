import { describe, expect, it } from 'vitest';
import { classifyModel3dNotice, model3dActivityLabel, noticeSolution, pickDefaultModel3dModel } from './notices';

describe('classifyModel3dNotice', () => {
  // [status, text, title, reason (or a part of it), action label]
  const rows: Array<[string, string, string, string, string | undefined]> = [
    ['running', '连接中断，正在自动查询原任务', '正在取回原结果', '连接中断，正在自动查询原任务', undefined],
    ['pending_confirmation', '自动查询已到期', '自动查询已停止', '自动查询已到期', undefined],
    ['pending_confirmation', '原结果无法自动取回', '结果无法自动取回', '原结果无法自动取回', undefined],
    ['failed', '结构核对未通过：瓶口缺失。可按原分析修正。', '结构需要修正', '结构核对未通过：瓶口缺失', '按结构修正'],
    ['failed', '照片结构存在冲突', '结构分析未完成', '照片结构存在冲突', '重新分析并生成'],
    ['failed', 'Divuv分析模型未启用', 'Divuv 分析不可用', '后台未提供可用的Divuv分析模型。', '刷新模型列表'],
    ['failed', '后台尚未更新结构分析接口', '结构分析服务待更新', '后台暂不支持先分析再建模。', '刷新模型列表'],
    ['failed', '待核对任务已结束（HTTP 504）', '原任务已结束', '服务商网关返回 HTTP 504（网关超时）', '重新生成'],
    ['failed', '管理员已核对并结束原任务，HTTP 502', '原任务已结束', '结束前，建模服务返回 HTTP 502，原任务结果未得到确认。', '重新生成'],
    ['pending_confirmation', '查询失败：HTTP 504', '结果待核对', '服务商网关返回 HTTP 504（网关超时），尚未取得已确认的建模结果。', undefined],
    ['pending_confirmation', '请求超时', '结果待核对', '服务响应超时，尚不能确认本次任务是否完成。', undefined],
    ['pending_confirmation', '回执格式与客户端不兼容', '结果待核对', '原任务的回执无法自动核对，需要管理员检查服务商任务状态。', undefined],
    ['pending_confirmation', '提交失败：HTTP 502', '结果待核对', '建模服务未返回有效回执（HTTP 502），原任务结果尚未确认。', undefined],
    ['pending_confirmation', '', '结果待核对', '本次任务尚未取得已确认的结果，原任务可能仍在处理。', undefined],
    ['failed', '原任务已生成白模，但本地保存失败', '文件保存未完成', '原任务已生成白模，但本地文件未能保存。', undefined],
    ['failed', '暂时无法查询原任务', '原任务查询中断', '暂未取得原任务状态，可能是网络或服务异常。', undefined],
    ['failed', '3D 服务拒绝建模请求：HTTP 403', '建模服务拒绝请求', '服务商授权或模型调用权限检查失败（HTTP 403）。', undefined],
    ['failed', '3D 服务拒绝建模请求', '建模服务拒绝请求', '服务商拒绝了本次建模请求。', undefined],
    ['failed', '提交3D任务失败：HTTP 409', '已有任务待处理', '账号还有3D任务进行中或待核对，本次新任务未提交。', '处理原任务'],
    ['failed', '提交3D任务失败：HTTP 401', '云端访问凭据无效', 'HTTP 401', undefined],
    ['failed', '后台3D配置缺失', '建模服务不可用', '建模服务或模型配置暂不可用。', '刷新模型列表'],
    ['failed', 'HTTP 403 forbidden', '建模服务不可用', '当前账号没有建模权限。', '刷新模型列表'],
    ['failed', '3D 服务拒绝建模请求：HTTP 429', '提交暂被限制', 'HTTP 429', '重新生成'],
    ['failed', 'HTTP 413', '图片资料过大', '本次图片总量超过建模服务接收上限。', undefined],
    ['failed', '所选模型不存在', '模型或资料不可用', '所选模型已不可用，或建模资料未通过检查。', '刷新模型列表'],
    ['failed', '请连接产品照片', '建模资料未准备好', '建模输入不符合要求，本次任务未提交。', undefined],
    ['failed', '导入白模失败：文件不是有效的 GLB 2.0', '白模导入失败', '所选文件无法读取，或不是受支持的有效GLB模型。', '重新导入 GLB'],
    ['failed', '模型列表加载失败', '模型列表加载失败', '暂未取得可用的3D模型列表，可能是网络或服务异常。', '刷新模型列表'],
    ['failed', '示例白模加载失败', '示例白模加载失败', '示例模型的本地构建或保存未完成。', undefined],
    ['succeeded', '请更新到新版本后重新读取', '白模记录提示', '原任务已经完成，但记录格式需要升级或重新读取。', undefined],
    ['failed', '白模数据无效：三维配方无效：轮廓自交或重叠', '白模生成失败', '模型生成的轮廓线相互交叉或重叠，无法组成有效的表面。', '重新生成'],
    ['failed', '模型返回的 JSON 无法解析', '白模生成失败', '模型返回的建模数据格式错误，无法解析。', '重新生成'],
    ['failed', '模型输出被截断', '白模生成失败', '模型输出达到长度上限，白模数据未完整返回。', '重新生成'],
    ['failed', '后台未登记本次请求', '任务未提交成功', '后台没有登记本次请求，已确认没有可继续查询的任务。', '重新生成'],
    ['failed', '未知错误', '白模操作失败', '当前信息不足以确认具体原因。', undefined],
    ['running', '出现异常', '白模操作未完成', '当前信息不足以确认具体原因。', undefined],
  ];
  it.each(rows)('%s · %s → %s', (status, text, title, reason, action) => {
    const notice = classifyModel3dNotice(status, text);
    expect(notice?.title).toBe(title);
    expect(notice?.reason).toContain(reason);
    expect(notice?.action?.label).toBe(action);
  });

  it('says nothing without a text unless the job failed or waits for confirmation', () => {
    expect(classifyModel3dNotice('idle', '')).toBeNull();
    expect(classifyModel3dNotice('succeeded', '')).toBeNull();
    expect(classifyModel3dNotice('failed', '')?.title).toBe('白模操作失败');
  });

  it('shows no notice for an ended task without an HTTP status', () => {
    expect(classifyModel3dNotice('failed', '待核对任务已结束')).toBeNull();
  });

  it('reads the HTTP status only as a whole three-digit word after HTTP', () => {
    // "HTTP 4090" is no status, and a port number elsewhere is not one either.
    expect(classifyModel3dNotice('failed', '连接 127.0.0.1:409 失败 HTTP 4090')?.title).toBe('白模操作失败');
    expect(classifyModel3dNotice('failed', 'http\t409')?.title).toBe('已有任务待处理');
  });

  it('drops "复制任务号" from the solution when there is no task number', () => {
    const notice = classifyModel3dNotice('failed', '未知错误')!;
    expect(noticeSolution(notice, '')).toMatch(/^保留现有资料，联系管理员排查。/);
    expect(noticeSolution(notice, 'job-1')).toMatch(/^保留现有资料，复制任务号联系管理员排查。/);
  });
});

describe('labels and defaults', () => {
  it('labels the busy phases', () => {
    expect(model3dActivityLabel({ status: 'queued', analysisJobId: 'a' })).toBe('准备建模…');
    expect(model3dActivityLabel({ status: 'queued' })).toBe('排队中…');
    expect(model3dActivityLabel({ status: 'running', phase: 'analysis_recovering' })).toBe('正在取回原结构分析…');
    expect(model3dActivityLabel({ status: 'running', phase: 'model_recovering' })).toBe('正在取回原白模结果…');
    expect(model3dActivityLabel({ status: 'running', phase: 'analysis_running', analysisModelName: 'Divuv' })).toBe('分析结构 · Divuv…');
    expect(model3dActivityLabel({ status: 'running', phase: 'model_ready' })).toBe('结构分析完成，准备建模…');
    expect(model3dActivityLabel({ status: 'running', phase: 'saving', lastModelName: 'Sol 2' })).toBe('生成白模 · Sol 2…');
  });

  it('prefers a model named "sol" as a whole word, then the default, then the first', () => {
    const m = (id: string, model: string, isDefault = false) => ({ id, name: id, model, isDefault });
    expect(pickDefaultModel3dModel([m('a', 'solid-x', true), m('b', 'vendor/SOL-v2')])?.id).toBe('b');
    expect(pickDefaultModel3dModel([m('a', 'solid-x'), m('b', 'other', true)])?.id).toBe('b');
    expect(pickDefaultModel3dModel([m('a', 'solid-x'), m('b', 'other')])?.id).toBe('a');
    expect(pickDefaultModel3dModel([])).toBeUndefined();
  });
});
