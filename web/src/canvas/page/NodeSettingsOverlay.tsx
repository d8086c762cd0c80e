// The model and parameter menus of a generate or video node, centred under
// their trigger and kept inside the window; Esc or a press outside closes
// them. Placed again when the view moves, the window resizes or scrolls, and
// when the menu itself changes size.

import { useStore } from '@xyflow/react';
import { useCallback, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { imagePrice, type CatalogModel } from '../../components/catalog';
import { formatCredits } from '../../components/format';
import { placePopup } from '../../components/placement';
import type { JsonObject } from '../../lib/values';
import type { SettingsOverlay } from '../nodeActions/CanvasActions';
import type { CanvasNode } from '../nodes';
import { videoParams } from '../nodes/VideoNode';
import { chooseVideoMethod, normalizeVideoParams } from '../video';
import { durationChoices, durationLabel, type VideoInputPlan } from '../videoPlan';
import { chooseImageModel, PARAMS_ADJUSTED } from './generateView';

export interface NodeSettingsOverlayProps {
  overlay: SettingsOverlay;
  node: CanvasNode;
  models: CatalogModel[];
  videoModels?: CatalogModel[];
  /** The node's input plan with another model (video nodes). */
  videoPlan?(modelId: string): VideoInputPlan;
  onPatch(patch: JsonObject): void;
  onNotice(text: string): void;
  onClose(): void;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const IGNORED_FOR_CHOICE = new Set(['VIDEO_MODEL_UNAVAILABLE', 'VIDEO_METHOD_UNSUPPORTED']);

/** Where the menu goes: centred under its trigger; a model menu without room below sits at the window's bottom. */
export function overlayPlace(trigger: DOMRect, menu: { width: number; height: number }, win: { width: number; height: number }, kind: SettingsOverlay['kind']) {
  const r = placePopup({ left: trigger.left + trigger.width / 2 - menu.width / 2, top: trigger.top, width: menu.width, height: trigger.height }, menu, win, 'available', { gap: 8, margin: 12 });
  const room = win.height - trigger.bottom - 8 - 12;
  if (kind === 'model' && room < Math.min(menu.height, 120, win.height - 24)) return { left: r.left, top: Math.max(12, win.height - 12 - menu.height) };
  return { left: r.left, top: r.top };
}

export function NodeSettingsOverlay({ overlay, node, models, videoModels = [], videoPlan, onPatch, onNotice, onClose }: NodeSettingsOverlayProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const transform = useStore((s) => s.transform);
  const trigger = useCallback(() => document.querySelector<HTMLElement>(`[data-canvas-settings-trigger="${CSS.escape(`${overlay.nodeId}:${overlay.kind}`)}"]`), [overlay.nodeId, overlay.kind]);

  const fit = useCallback(() => {
    const el = ref.current;
    const t = trigger()?.getBoundingClientRect();
    if (!el || !t) return;
    const next = overlayPlace(t, { width: el.offsetWidth, height: el.offsetHeight }, { width: window.innerWidth, height: window.innerHeight }, overlay.kind);
    setPlace((p) => (p && p.left === next.left && p.top === next.top ? p : next));
  }, [trigger, overlay.kind]);

  useLayoutEffect(fit, [fit, transform]);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (overlay.kind === 'model') (el.querySelector<HTMLElement>('[aria-checked="true"]:not([disabled])') ?? el.querySelector<HTMLElement>('button:not([disabled])'))?.focus();
    const outside = (e: PointerEvent) => {
      const target = e.target as Node;
      if (!el.contains(target) && !trigger()?.contains(target)) onClose();
    };
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => fit());
    observer?.observe(el);
    window.addEventListener('resize', fit);
    window.addEventListener('scroll', fit, true);
    window.addEventListener('pointerdown', outside, true);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', fit);
      window.removeEventListener('scroll', fit, true);
      window.removeEventListener('pointerdown', outside, true);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [overlay.nodeId, overlay.kind]);

  const close = () => {
    onClose();
    trigger()?.focus();
  };
  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      close();
      return;
    }
    if ((e.target as HTMLElement).getAttribute('type') === 'range') return;
    const buttons = [...(ref.current?.querySelectorAll<HTMLElement>('button:not([disabled])') ?? [])];
    const at = buttons.indexOf(document.activeElement as HTMLElement);
    const go = (i: number) => buttons[(i + buttons.length) % buttons.length]?.focus();
    if (e.key === 'ArrowDown') go(at + 1);
    else if (e.key === 'ArrowUp') go(at - 1);
    else if (e.key === 'Home') go(0);
    else if (e.key === 'End') go(buttons.length - 1);
    else return;
    e.preventDefault();
  };

  const data = node.data;
  const choice = (label: string, selected: boolean, onClick: () => void, extra: { disabled?: boolean; ariaLabel?: string; note?: ReactNode } = {}) => (
    <button key={label} type="button" role="menuitemradio" aria-checked={selected} aria-label={extra.ariaLabel} disabled={extra.disabled} className="button secondary canvas-settings-choice" onClick={onClick}>
      {label}
      {extra.note}
    </button>
  );
  const done = (
    <button type="button" className="button primary" onClick={close}>
      完成
    </button>
  );

  let content: ReactNode;
  if (node.type === 'video') {
    const enabled = videoModels.filter((m) => m.status === 'enabled');
    const model = videoModels.find((m) => m.id === data.model);
    const caps = model?.capabilities ?? {};
    const params = videoParams(data);
    const pictures = videoPlan ? videoPlan(str(data.model)).imageRefs.length : 0;
    if (overlay.kind === 'model') {
      content =
        enabled.length === 0 ? (
          <p>暂无可用模型</p>
        ) : (
          enabled.map((m) => {
            const name = m.shortName || m.name || m.id;
            const issue = videoPlan?.(m.id).issues.find((i) => i.blocking && !IGNORED_FOR_CHOICE.has(i.code));
            return choice(
              name,
              m.id === data.model,
              () => {
                const planned = videoPlan ? videoPlan(m.id).imageRefs.length : pictures;
                onPatch({ model: m.id, method: chooseVideoMethod(str(data.method) || 'text', m, planned), ...normalizeVideoParams(m, params) });
                close();
              },
              issue ? { disabled: true, ariaLabel: `${name} · 不可用：${issue.message}`, note: <small className="canvas-settings-choice__note">不可用：{issue.message}</small> } : {},
            );
          })
        );
    } else {
      const durations = durationChoices(caps.durationsSeconds);
      content = (
        <>
          <h4>视频参数</h4>
          <div role="group" aria-label="比例">
            <span>比例</span>
            {(caps.aspectRatios ?? []).map((a) => choice(a, a === params.aspect, () => onPatch({ aspect: a })))}
          </div>
          <div role="group" aria-label="分辨率">
            <span>分辨率</span>
            {(caps.resolutions ?? []).map((r) => choice(r, r === params.resolution, () => onPatch({ resolution: r })))}
          </div>
          <div role="group" aria-label="时长">
            <span>时长</span>
            {durations.slider ? (
              <label className="canvas-settings-slider">
                <input
                  type="range"
                  aria-label="视频时长"
                  min={durations.slider.min}
                  max={durations.slider.max}
                  step={1}
                  value={params.durationSeconds === -1 ? durations.slider.min : params.durationSeconds}
                  onChange={(e) => onPatch({ durationSeconds: Number(e.target.value) })}
                />
                <output>{params.durationSeconds === -1 ? '智能' : `${params.durationSeconds}s`}</output>
              </label>
            ) : (
              durations.choices.map((d) => choice(durationLabel(d), d === params.durationSeconds, () => onPatch({ durationSeconds: d })))
            )}
            {durations.smart ? choice('智能时长', params.durationSeconds === -1, () => onPatch({ durationSeconds: -1 })) : null}
          </div>
          {(caps.generationModes ?? []).length > 0 ? (
            <div role="group" aria-label="输出档位">
              <span>输出档位</span>
              {caps.generationModes!.map((mode) => choice(mode, mode === params.catalogMode, () => onPatch({ catalogMode: mode })))}
            </div>
          ) : null}
          {caps.supportsGenerateAudio === true ? (
            <div role="group" aria-label="生成音频">
              <span>生成音频</span>
              <button type="button" className="button secondary" role="switch" aria-checked={params.generateAudio} onClick={() => onPatch({ generateAudio: !params.generateAudio })}>
                {params.generateAudio ? '开启' : '关闭'}
              </button>
            </div>
          ) : null}
          {done}
        </>
      );
    }
  } else {
    const model = models.find((m) => m.id === data.model);
    const count = typeof data.count === 'number' ? data.count : 1;
    const sizes = model?.imageSizes ?? [];
    const credits = imagePrice(model, sizes.length === 0 ? 'default' : str(data.resolution)) * count;
    content =
      overlay.kind === 'model' ? (
        models.length === 0 ? (
          <p>暂无可用模型</p>
        ) : (
          models.map((m) =>
            choice(m.shortName || m.name || m.id, m.id === data.model, () => {
              const { patch, adjusted } = chooseImageModel(data, m);
              onPatch(patch);
              if (adjusted) onNotice(PARAMS_ADJUSTED);
              close();
            }),
          )
        )
      ) : (
        <>
          <h4>参数</h4>
          <div role="group" aria-label="比例">
            <span>比例</span>
            {(model?.aspects ?? []).map((a) => choice(a, a === data.aspect, () => onPatch({ aspect: a })))}
          </div>
          <div role="group" aria-label="画质 / 分辨率">
            <span>画质 / 分辨率</span>
            {sizes.length === 0 ? choice('平台默认', true, () => onPatch({ resolution: 'default' })) : sizes.map((r) => choice(r, r.toLowerCase() === str(data.resolution).toLowerCase(), () => onPatch({ resolution: r })))}
          </div>
          <div role="group" aria-label="数量" title="单个节点最多 4 张">
            <span>数量</span>
            <button type="button" className="button secondary" aria-label="减少数量" disabled={count <= 1} onClick={() => onPatch({ count: count - 1 })}>
              −
            </button>
            <output>{count}</output>
            <button type="button" className="button secondary" aria-label="增加数量" disabled={count >= 4} onClick={() => onPatch({ count: count + 1 })}>
              +
            </button>
          </div>
          <p>
            预计消耗 <span title={`${credits} 图币`}>{formatCredits(credits)} 图币</span>
          </p>
          {done}
        </>
      );
  }

  return (
    <div
      ref={ref}
      className="canvas-settings-overlay nodrag nopan nowheel"
      role="menu"
      aria-label={overlay.kind === 'model' ? '模型菜单' : '参数菜单'}
      style={{ position: 'fixed', left: place?.left ?? 0, top: place?.top ?? 0, visibility: place ? 'visible' : 'hidden' }}
      onKeyDown={onKeyDown}
    >
      {content}
    </div>
  );
}
