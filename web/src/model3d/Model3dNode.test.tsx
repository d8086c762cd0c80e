import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Model3dContext, type Model3dContextValue, Model3dNodeBody, type Model3dNodeServices } from './Model3dNode';

const MODELS = [{ id: '11111111-1111-4111-8111-111111111111', name: 'Sol', model: 'vendor/sol', isDefault: true }];

function show(data: Record<string, unknown>, ctx: Partial<Model3dContextValue> = {}) {
  const run = vi.fn();
  const value: Model3dContextValue = {
    run,
    busyIds: new Set(),
    activityLabels: new Map(),
    models: MODELS,
    catalogStatus: 'ready',
    analysisSupported: true,
    divuvModelId: null,
    refreshModels: vi.fn(),
    ...ctx,
  };
  const services: Model3dNodeServices = {
    getReferencePreviews: () => [],
    updateNodeData: vi.fn(),
    openViewer: vi.fn(),
    removeReference: vi.fn(),
    toAssetUrl: (p) => p,
    lowDetail: false,
  };
  render(
    <Model3dContext.Provider value={value}>
      <Model3dNodeBody id="m" data={{ status: 'idle', modelId: '', instructions: '', errorText: '', requestId: '', jobId: null, asset: null, ...data }} services={services} />
    </Model3dContext.Provider>,
  );
  return { run, services };
}

afterEach(cleanup);

describe('Model3dNode', () => {
  it('says when the chosen model is gone and keeps the button off', () => {
    show({ modelId: '99999999-9999-4999-8999-999999999999' });
    expect(screen.getByRole('button', { name: '3D建模模型' }).textContent).toBe('所选模型已不可用');
    expect(screen.getByText('原选模型不可用，请选择其他模型。')).toBeTruthy();
    expect((screen.getByRole('button', { name: '生成白模' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('reads "正在读取所选模型…" while the catalogue loads, with the button off', () => {
    show({ modelId: '99999999-9999-4999-8999-999999999999' }, { catalogStatus: 'loading', models: [] });
    expect(screen.getByRole('button', { name: '3D建模模型' }).textContent).toBe('正在读取所选模型…');
    expect((screen.getByRole('button', { name: '生成白模' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('turns an HTTP 409 into "处理原任务", which opens the records', () => {
    const { run } = show({ status: 'failed', errorText: '账号还有3D任务进行中或待核对，请先处理原任务（HTTP 409）。' });
    fireEvent.click(screen.getByRole('button', { name: '处理原任务' }));
    expect(run).toHaveBeenCalledWith('m', 'history');
  });

  it('offers "查询原任务" on a pending node, and "结束待核对任务" only with a job id', () => {
    show({ status: 'pending_confirmation', requestId: 'r' });
    expect(screen.getByRole('button', { name: '查询原任务' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: '结束待核对任务' })).toBeNull();
  });

  it('keeps a Divuv switch that is on enabled after the model was withdrawn', () => {
    show({ useDivuv: true }, { divuvModelId: null });
    expect((screen.getByRole('switch') as HTMLInputElement).disabled).toBe(false);
  });

  it('shows no task-number copy without a task number', () => {
    show({ status: 'failed', errorText: '未知错误' });
    expect(screen.getByText(/^保留现有资料，联系管理员排查。/)).toBeTruthy();
    expect(screen.queryByRole('button', { name: '复制任务号' })).toBeNull();
  });
});
