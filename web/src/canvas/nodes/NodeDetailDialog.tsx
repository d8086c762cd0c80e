// The prompt dialog of a help-write node and the standard dialog of a
// standard node (opened by a node's "inspect").

import { useEffect, useRef, useState } from 'react';
import { ModalDialog } from '../../components/ModalDialog';
import { ROLE_LABELS, type StandardRecord } from '../../pages/standards/records';
import type { CanvasNode } from '../nodes';

const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function standardStateLine(s: StandardRecord): string {
  if (s.status === 'archived') return `已归档 · v${s.version}`;
  if (s.status === 'active') return `已发布 · v${s.version}`;
  return s.version > 0 ? `草稿 · 基于 v${s.version}` : '草稿 · 尚未发布';
}

export interface NodeDetailDialogProps {
  node: CanvasNode;
  standards: readonly StandardRecord[];
  toAssetUrl(path: string): string;
  /** Writes the node's prompt (through the page's edit history). */
  onPrompt(text: string): void;
  onCopy(): void;
  onClose(): void;
}

function PromptText({ value, disabled, onPrompt }: { value: string; disabled: boolean; onPrompt(text: string): void }) {
  const [text, setText] = useState(value);
  const composing = useRef(false);
  useEffect(() => {
    if (!composing.current) setText(value);
  }, [value]);
  return (
    <textarea
      className="text-input node-detail__prompt"
      aria-label="帮写提示词"
      placeholder="提示词"
      disabled={disabled}
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        // an input method's partial text stays here until its composition ends
        if (!composing.current) onPrompt(e.target.value);
      }}
      onCompositionStart={() => {
        composing.current = true;
      }}
      onCompositionEnd={(e) => {
        composing.current = false;
        onPrompt(e.currentTarget.value);
      }}
    />
  );
}

export function NodeDetailDialog({ node, standards, toAssetUrl, onPrompt, onCopy, onClose }: NodeDetailDialogProps) {
  if (node.type === 'helpwrite') {
    const prompt = str(node.data.prompt);
    const busy = node.data.status === 'queued' || node.data.status === 'running';
    return (
      <ModalDialog
        title="编辑提示词"
        className="node-detail-dialog"
        onClose={onClose}
        footer={
          <>
            <button type="button" className="button secondary" disabled={!prompt.trim()} onClick={onCopy}>
              复制提示词
            </button>
            <button type="button" className="button primary" onClick={onClose}>
              完成
            </button>
          </>
        }
      >
        <PromptText value={prompt} disabled={busy} onPrompt={onPrompt} />
      </ModalDialog>
    );
  }
  const standard = node.type === 'standard' ? standards.find((s) => s.id === node.data.standardId) : undefined;
  if (!standard) return null;
  const images = [...standard.images].sort((a, b) => a.sortOrder - b.sortOrder);
  return (
    <ModalDialog title={standard.name} className="node-detail-dialog" onClose={onClose}>
      <p className="node-detail__state">{standardStateLine(standard)}</p>
      <h3>文字规则</h3>
      {standard.rules.length > 0 ? (
        <ol className="node-detail__rules">
          {standard.rules.map((rule, i) => (
            <li key={i}>{rule}</li>
          ))}
        </ol>
      ) : (
        <p>尚未添加文字规则</p>
      )}
      <h3>规范参考图</h3>
      {images.length > 0 ? (
        <ul className="node-detail__images">
          {images.map((image) => (
            <li key={image.id}>
              <figure>
                <img src={toAssetUrl(image.thumbnail || image.localPath)} alt={image.title || ROLE_LABELS[image.role]} />
                <figcaption>
                  {image.title || ROLE_LABELS[image.role]} · {image.enabled ? '启用' : '停用'}
                </figcaption>
              </figure>
            </li>
          ))}
        </ul>
      ) : (
        <p>尚未添加规范参考图</p>
      )}
    </ModalDialog>
  );
}
