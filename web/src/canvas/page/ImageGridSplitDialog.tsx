// Cuts a node's picture into a grid of tiles through the shell and hands the
// tiles (with a group around them) to the page. The source node is never
// changed; a failure leaves the canvas as it was and shows in the dialog.

import { useRef, useState } from 'react';
import { ModalDialog } from '../../components/ModalDialog';
import type { JsonObject } from '../../lib/values';
import type { CanvasNode, IdSource } from '../nodes';
import { gridCount, splitSource, splitTileNodes } from './mediaImport';
import { PreviewImage } from './PreviewImage';

export interface SplitPort {
  splitImageGrid(request: { sourcePath: string; rows: number; columns: number; batchId: string }): Promise<{ assets?: JsonObject[] }>;
}

export interface ImageGridSplitDialogProps {
  node: CanvasNode;
  port: SplitPort;
  ids: IdSource;
  onClose(): void;
  onAdd(nodes: CanvasNode[]): void;
}

export function ImageGridSplitDialog({ node, port, ids, onClose, onAdd }: ImageGridSplitDialogProps) {
  const [rows, setRows] = useState(3);
  const [columns, setColumns] = useState(3);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const running = useRef(false);
  const source = splitSource(node);
  const count = rows * columns;

  const split = async () => {
    if (running.current || !source) return;
    running.current = true;
    setBusy(true);
    setError('');
    try {
      const answer = await port.splitImageGrid({ sourcePath: source, rows, columns, batchId: ids.v4() });
      const tiles = Array.isArray(answer?.assets) ? answer.assets : [];
      if (tiles.length === 0) throw new Error('切分失败：没有得到切片。');
      onAdd(splitTileNodes(node, tiles, rows, columns, ids));
      onClose();
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <ModalDialog
      title="切分图片"
      className="split-dialog"
      onClose={() => {
        if (!running.current) onClose();
      }}
      footer={
        <>
          <button type="button" className="button secondary" disabled={busy} onClick={onClose}>
            取消
          </button>
          <button type="button" className="button primary" disabled={!source || busy || count > 64} onClick={() => void split()}>
            {busy ? '切分中…' : `切分为 ${count} 张`}
          </button>
        </>
      }
    >
      <div className="split-picker" role="group" aria-label="选择切分行列">
        {Array.from({ length: 64 }, (_, i) => {
          const r = Math.floor(i / 8) + 1;
          const c = (i % 8) + 1;
          const choose = () => {
            if (busy) return;
            setRows(r);
            setColumns(c);
          };
          return (
            <button
              key={i}
              type="button"
              aria-label={`${r} 行 ${c} 列`}
              className={r <= rows && c <= columns ? 'is-selected' : undefined}
              disabled={busy}
              onPointerEnter={(e) => e.pointerType === 'mouse' && choose()}
              onClick={choose}
            />
          );
        })}
      </div>
      <p>
        <b>
          {rows} 行 × {columns} 列
        </b>
      </p>
      <div className="split-fields">
        <label className="field">
          <span className="field-label">行</span>
          <input type="number" className="text-input" min={1} max={8} aria-label="切分行数" value={rows} disabled={busy} onChange={(e) => setRows(gridCount(e.target.value))} />
        </label>
        <label className="field">
          <span className="field-label">列</span>
          <input type="number" className="text-input" min={1} max={8} aria-label="切分列数" value={columns} disabled={busy} onChange={(e) => setColumns(gridCount(e.target.value))} />
        </label>
      </div>
      {source ? (
        <div className="split-preview">
          <PreviewImage path={source} alt="原图切分预览" need={720} onScreen />
          <div className="split-preview-grid" style={{ gridTemplateRows: `repeat(${rows}, 1fr)`, gridTemplateColumns: `repeat(${columns}, 1fr)` }}>
            {Array.from({ length: count }, (_, i) => (
              <span key={i} />
            ))}
          </div>
        </div>
      ) : (
        <p>请先下载原图。</p>
      )}
      <p className="split-dialog-note">使用本地原图像素，从左到右、从上到下排列。保留原图；新增切片可整组撤销。</p>
      {error ? (
        <p role="alert" className="skill-inline-error">
          {error}
        </p>
      ) : null}
    </ModalDialog>
  );
}
