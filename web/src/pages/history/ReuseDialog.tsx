import { useState } from 'react';
import type { HistoryRecord } from '../../app/workspace/document';
import { ModalDialog } from '../../components/ModalDialog';
import { recordMediaType } from './records';

export interface ReuseDialogProps {
  record: HistoryRecord;
  /** The create page's parameters: "{model name} · {aspect} · {resolution} · {count} 张". */
  parameters: string;
  /** References now on the create page. */
  referenceCount: number;
  onApply(keepReferences: boolean): void;
  onClose(): void;
}

export function ReuseDialog({ record, parameters, referenceCount, onApply, onClose }: ReuseDialogProps) {
  const [keep, setKeep] = useState(false);
  return (
    <ModalDialog
      title="复用提示词"
      onClose={onClose}
      className="history-reuse-dialog"
      footer={
        <>
          <button type="button" className="button secondary" onClick={onClose}>
            取消
          </button>
          <button type="button" className="button primary" onClick={() => onApply(referenceCount > 0 && keep)}>
            带入生成页
          </button>
        </>
      }
    >
      <p>将这条记录的创作需求和提示词带入图片生成页，使用当前生成参数。</p>
      <p className="history-reuse-parameters">{parameters}</p>
      {recordMediaType(record) === 'video' ? <p>这是一条视频记录，本次将复用其中的文字用于图片生成。</p> : null}
      {referenceCount > 0 ? (
        <fieldset className="history-reuse-references">
          <legend>{`生成页已有 ${referenceCount} 张参考图`}</legend>
          <label>
            <input type="radio" name="history-reuse-references" checked={!keep} onChange={() => setKeep(false)} />
            清空当前参考图
          </label>
          <label>
            <input type="radio" name="history-reuse-references" checked={keep} onChange={() => setKeep(true)} />
            保留当前参考图并启用
          </label>
        </fieldset>
      ) : null}
      <p className="history-reuse-note">本次仅复用文字，沿用当前生成参数；需要恢复历史条件时，请使用“基于此方案继续”。本次复用不会立即开始生成。</p>
    </ModalDialog>
  );
}
