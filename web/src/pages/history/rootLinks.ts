// The history page's links to the rest of the interface: the create page's
// current parameters and the open project.

import type { AppServices } from '../../app/services';
import type { AppState } from '../../app/controller';
import type { HistoryRecord } from '../../app/workspace/document';
import { enabledModels } from '../../components/catalog';
import { messageOf } from '../../platform/errors';
import type { CreateState } from '../create/controller';
import { sourceCanvas } from './cards';

/** "{model name} · {aspect} · {resolution} · {count} 张" of the create page now. */
export function createParameters(app: AppState, create: CreateState): string {
  const model = enabledModels(app.catalog).find((m) => m.id === app.gen.model);
  const name = model?.name || model?.shortName || app.gen.model || '未选择模型';
  return `${name} · ${create.aspect} · ${create.resolution} · ${create.count} 张`;
}

/** Opens the project the record came from, with its node selected and framed. */
export async function locateSource(services: AppServices, record: HistoryRecord): Promise<void> {
  const notify = (kind: 'warning' | 'error', text: string) => services.controller.notify(kind, text);
  const source = sourceCanvas(record, services.workspace.getState().held?.projectTasks ?? []);
  if (!source) {
    notify('warning', '这条历史未记录来源画布。');
    return;
  }
  try {
    await services.project.open(source.projectId);
    const nodes = services.projects.current()?.nodes ?? [];
    if (!source.nodeId || !nodes.some((n) => n.id === source.nodeId)) notify('warning', '已返回来源画布，原节点已删除或未记录。');
    else services.projects.requestFocus(source.projectId, [source.nodeId]);
  } catch (error) {
    notify('error', `打开项目失败：${messageOf(error)}`);
  }
}
