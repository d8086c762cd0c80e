// The model and parameter menus of a generate node, placed under their
// trigger and kept inside the window; Esc or a press outside closes them.

import { useLayoutEffect, useRef, useState } from 'react';
import { imagePrice, type CatalogModel } from '../../components/catalog';
import { formatCredits } from '../../components/format';
import { placePopup } from '../../components/placement';
import type { JsonObject } from '../../lib/values';
import type { SettingsOverlay } from '../nodeActions/CanvasActions';
import type { CanvasNode } from '../nodes';
import { chooseImageModel, PARAMS_ADJUSTED } from './generateView';

export interface NodeSettingsOverlayProps {
  overlay: SettingsOverlay;
  node: CanvasNode;
  models: CatalogModel[];
  onPatch(patch: JsonObject): void;
  onNotice(text: string): void;
  onClose(): void;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function NodeSettingsOverlay({ overlay, node, models, onPatch, onNotice, onClose }: NodeSettingsOverlayProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const trigger = () => document.querySelector<HTMLElement>(`[data-canvas-settings-trigger="${CSS.escape(`${overlay.nodeId}:${overlay.kind}`)}"]`);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const fit = () => {
      const t = trigger()?.getBoundingClientRect();
      if (!t) return;
      const r = placePopup({ left: t.left + t.width / 2 - el.offsetWidth / 2, top: t.top, width: el.offsetWidth, height: t.height }, { width: el.offsetWidth, height: el.offsetHeight }, { width: window.innerWidth, height: window.innerHeight });
      setPlace({ left: r.left, top: r.top });
    };
    fit();
    if (overlay.kind === 'model') (el.querySelector<HTMLElement>('[aria-checked="true"]') ?? el.querySelector<HTMLElement>('button:not([disabled])'))?.focus();
    const outside = (e: PointerEvent) => {
      const target = e.target as Node;
      if (!el.contains(target) && !trigger()?.contains(target)) onClose();
    };
    window.addEventListener('resize', fit);
    window.addEventListener('pointerdown', outside, true);
    return () => {
      window.removeEventListener('resize', fit);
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
  const model = models.find((m) => m.id === data.model);
  const count = typeof data.count === 'number' ? data.count : 1;
  const sizes = model?.imageSizes ?? [];
  const credits = imagePrice(model, sizes.length === 0 ? 'default' : str(data.resolution)) * count;
  const choice = (label: string, selected: boolean, onClick: () => void) => (
    <button key={label} type="button" role="menuitemradio" aria-checked={selected} className="canvas-settings-choice" onClick={onClick}>
      {label}
    </button>
  );

  return (
    <div
      ref={ref}
      className="canvas-settings-overlay nodrag nopan nowheel"
      role="menu"
      aria-label={overlay.kind === 'model' ? '模型菜单' : '参数菜单'}
      style={{ position: 'fixed', left: place?.left ?? 0, top: place?.top ?? 0, visibility: place ? 'visible' : 'hidden' }}
      onKeyDown={onKeyDown}
    >
      {overlay.kind === 'model' ? (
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
            <button type="button" aria-label="减少数量" disabled={count <= 1} onClick={() => onPatch({ count: count - 1 })}>
              −
            </button>
            <output>{count}</output>
            <button type="button" aria-label="增加数量" disabled={count >= 4} onClick={() => onPatch({ count: count + 1 })}>
              +
            </button>
          </div>
          <p>
            预计消耗 <span title={`${credits} 图币`}>{formatCredits(credits)} 图币</span>
          </p>
          <button type="button" className="button primary" onClick={close}>
            完成
          </button>
        </>
      )}
    </div>
  );
}
