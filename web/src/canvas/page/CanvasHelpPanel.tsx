// The canvas shortcuts behind "?" in the navigation panel. It closes like the
// product's other panels: a press anywhere outside it, or Esc, which gives the
// focus back to its summary.

import { useEffect, useRef } from 'react';
import './CanvasHelpPanel.css';

const SHORTCUTS: readonly (readonly [string, string])[] = [
  ['Ctrl + 拖动空白', '框选多个节点'], ['Ctrl + 点击节点', '添加或取消选择'], ['Alt + 拖动节点', '复制并拖出副本'], ['Ctrl + C / V', '复制 / 粘贴节点'],
  ['Ctrl + Z / Y / Shift + Z', '撤销 / 重做'], ['Ctrl + V', '选中图片节点时粘贴图片会替换'], ['空格 + 拖动', '临时移动画布'], ['Esc', '取消当前拖动或连线'],
  ['Ctrl + F', '查找画布节点'], ['双击空白 / 右键', '新建节点 / 批量操作'],
];

export function CanvasHelpPanel() {
  const ref = useRef<HTMLDetailsElement>(null);

  // Listening all along, not from the toggle event on: an Esc right after opening still closes it.
  useEffect(() => {
    const details = ref.current;
    if (!details) return;
    const doc = details.ownerDocument;
    const onPress = (e: PointerEvent) => {
      if (details.open && !details.contains(e.target as Node | null)) details.open = false;
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || !details.open) return;
      details.open = false;
      details.querySelector('summary')?.focus({ preventScroll: true });
    };
    doc.addEventListener('pointerdown', onPress, true);
    doc.addEventListener('keydown', onKey);
    return () => {
      doc.removeEventListener('pointerdown', onPress, true);
      doc.removeEventListener('keydown', onKey);
    };
  }, []);

  return (
    <details ref={ref} className="canvas-help">
      <summary aria-label="操作说明" title="操作说明 · 画布快捷键">
        ?
      </summary>
      <div className="canvas-help__panel">
        <h3>画布快捷键</h3>
        <dl>
          {SHORTCUTS.map(([key, meaning]) => (
            <div key={key}>
              <dt>
                <kbd>{key}</kbd>
              </dt>
              <dd>{meaning}</dd>
            </div>
          ))}
        </dl>
      </div>
    </details>
  );
}
