import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { ReactFlowProvider } from '@xyflow/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CatalogModel } from '../../components/catalog';
import type { JsonObject } from '../../lib/values';
import type { CanvasEdge, CanvasNode } from '../nodes';
import { videoInputPlan } from '../videoPlan';
import { NodeSettingsOverlay, overlayPlace } from './NodeSettingsOverlay';

afterEach(cleanup);
// jsdom has no CSS.escape; the overlay finds its trigger with it
(globalThis as { CSS?: unknown }).CSS ??= { escape: (s: string) => s.replace(/["\\]/g, '\\$&') };

const node = (type: string, data: JsonObject): CanvasNode => ({ id: 'n', type, position: { x: 0, y: 0 }, data: { kind: type, ...data } });

function show(n: CanvasNode, kind: 'model' | 'parameters', options: { models?: CatalogModel[]; videoModels?: CatalogModel[]; nodes?: CanvasNode[]; edges?: CanvasEdge[] } = {}) {
  const onPatch = vi.fn();
  const onNotice = vi.fn();
  const onClose = vi.fn();
  const all = [...(options.nodes ?? []), n];
  const plan = (modelId: string) => videoInputPlan(options.videoModels?.find((m) => m.id === modelId), all, options.edges ?? []);
  render(
    <ReactFlowProvider>
      <button type="button" data-canvas-settings-trigger={`n:${kind}`}>trigger</button>
      <NodeSettingsOverlay overlay={{ nodeId: 'n', kind }} node={n} models={options.models ?? []} videoModels={options.videoModels} videoPlan={plan} onPatch={onPatch} onNotice={onNotice} onClose={onClose} />
    </ReactFlowProvider>,
  );
  return { onPatch, onNotice, onClose };
}

describe('the settings overlay of a generate node', () => {
  const upper: CatalogModel = { id: 'a', name: 'A', aspects: ['1:1'], imageSizes: ['2K'] };
  it.each<[string, CatalogModel, JsonObject, boolean]>([
    ['keeps "2K" as the new model writes it, without a notice', { id: 'b', name: 'B', aspects: ['1:1'], imageSizes: ['1k', '2k'] }, { model: 'b', aspect: '1:1', resolution: '2k' }, false],
    ['takes the new default and says so', { id: 'c', name: 'C', aspects: ['1:1'], imageSizes: ['4K'] }, { model: 'c', aspect: '1:1', resolution: '4K' }, true],
  ])('switching models %s', (_name, next, patch, notice) => {
    const { onPatch, onNotice, onClose } = show(node('generate', { model: 'a', aspect: '1:1', resolution: '2K' }), 'model', { models: [upper, next] });
    fireEvent.click(screen.getByRole('menuitemradio', { name: next.name! }));
    expect(onPatch).toHaveBeenCalledWith(patch);
    expect(onNotice.mock.calls).toEqual(notice ? [['新模型不支持原参数，已调整画幅或清晰度，请核对。']] : []);
    expect(onClose).toHaveBeenCalled();
  });
});

describe('the settings overlay of a video node', () => {
  const caps = { aspectRatios: ['16:9', '9:16'], resolutions: ['720p'], supportsImageReferences: true };
  const textOnly: CatalogModel = { id: 't', name: '文生', mediaType: 'video', status: 'enabled', capabilities: { ...caps, supportedMethods: ['text'], supportsTextToVideo: true, supportsImageReferences: false, durationsSeconds: [5, 10] } };
  const omni: CatalogModel = { id: 'o', name: '全能', mediaType: 'video', status: 'enabled', capabilities: { ...caps, supportedMethods: ['omni'], maxImageReferences: 4, durationsSeconds: [4, 5, 6, 7, 8, -1], supportsGenerateAudio: true } };
  const off: CatalogModel = { ...omni, id: 'x', name: '下线', status: 'disabled' };
  const pictures = { nodes: [node('image', { localPath: '/a.png' })].map((p) => ({ ...p, id: 'a' })), edges: [{ id: 'e', source: 'a', target: 'n', data: { kind: 'reference' } }] };

  it('marks a model that cannot take the connected pictures, lists only enabled ones, and a choice brings method and parameters into range', () => {
    const { onPatch } = show(node('video', { model: 'o', method: 'omni', aspect: '9:16', resolution: '720p', durationSeconds: 7 }), 'model', { videoModels: [textOnly, omni, off], ...pictures });
    const refused = screen.getByRole('menuitemradio', { name: '文生 · 不可用：这个模型不支持图片素材，请换个模型。' }) as HTMLButtonElement;
    expect(refused.disabled).toBe(true);
    expect(within(refused).getByText('不可用：这个模型不支持图片素材，请换个模型。')).toBeTruthy();
    expect(screen.queryByRole('menuitemradio', { name: /下线/ })).toBeNull();
    fireEvent.click(screen.getByRole('menuitemradio', { name: '全能' }));
    expect(onPatch).toHaveBeenCalledWith({ model: 'o', method: 'omni', aspect: '9:16', resolution: '720p', durationSeconds: 7, generateAudio: false, catalogMode: '' });
  });

  it.each<[string, CatalogModel, boolean, string[]]>([
    ['a slider over consecutive seconds, with the smart duration', omni, true, ['智能时长']],
    ['one choice per duration', textOnly, false, ['5s', '10s']],
  ])('offers the duration as %s', (_name, model, slider, choices) => {
    show(node('video', { model: model.id, durationSeconds: 5 }), 'parameters', { videoModels: [model] });
    const group = screen.getByRole('group', { name: '时长' });
    expect(within(group).queryByRole('slider') !== null).toBe(slider);
    expect(within(group).queryAllByRole('menuitemradio').map((b) => b.textContent)).toEqual(choices);
  });

  it('switches the audio only for models that make it', () => {
    const { onPatch } = show(node('video', { model: 'o', generateAudio: false }), 'parameters', { videoModels: [omni] });
    fireEvent.click(screen.getByRole('switch'));
    expect(onPatch).toHaveBeenCalledWith({ generateAudio: true });
    cleanup();
    show(node('video', { model: 't' }), 'parameters', { videoModels: [textOnly] });
    expect(screen.queryByRole('group', { name: '生成音频' })).toBeNull();
  });
});

describe('where the overlay goes', () => {
  const win = { width: 1000, height: 800 };
  const rect = (top: number) => ({ left: 450, top, width: 100, height: 30, right: 550, bottom: top + 30, x: 450, y: top, toJSON() {} }) as DOMRect;
  it('is centred under its trigger', () => {
    expect(overlayPlace(rect(100), { width: 200, height: 300 }, win, 'parameters')).toEqual({ left: 400, top: 138 });
  });
  it('puts a model menu without room below at the bottom of the window', () => {
    expect(overlayPlace(rect(700), { width: 200, height: 300 }, win, 'model')).toEqual({ left: 400, top: 488 });
  });
});
