// The skill node's brief dialog: what this run was asked for, and what the
// next run should do.

import { ModalDialog } from '../../components/ModalDialog';
import type { SkillRun } from '../documents';

export interface SkillBriefDialogProps {
  run: SkillRun | null;
  brief: string;
  running: boolean;
  busy: boolean;
  uncertain: boolean;
  onBriefChange(brief: string): void;
  onAskAssistant(): void;
  onRunAgain(): void;
  onClose(): void;
}

export function SkillBriefDialog({ run, brief, running, busy, uncertain, onBriefChange, onAskAssistant, onRunAgain, onClose }: SkillBriefDialogProps) {
  const planned = Boolean(run?.plan);
  const againBlocked = busy || uncertain;
  return (
    <ModalDialog title="运行需求" className="skill-brief-dialog" onClose={onClose}>
      {planned ? (
        <section>
          <h3>本次需求</h3>
          <p>{run?.userBrief || '使用已连接的素材'}</p>
        </section>
      ) : null}
      <label className="field">
        <span>{planned ? '下次运行需求' : '本次需求'}</span>
        <textarea rows={5} value={brief} onChange={(e) => onBriefChange(e.target.value)} />
      </label>
      {planned ? <p>修改用于下次运行，当前任务保持不变。</p> : null}
      {uncertain ? <p>先查询并核对未知结果，再开启新的运行。</p> : null}
      <footer>
        <button type="button" className="button ghost" onClick={onAskAssistant}>
          询问所需材料
        </button>
        {planned && !running ? (
          <button
            type="button"
            className="button secondary"
            disabled={againBlocked}
            title={againBlocked ? '请先查询并核对未知结果' : undefined}
            onClick={() => {
              onClose();
              onRunAgain();
            }}
          >
            再次运行
          </button>
        ) : null}
        <button type="button" className="button" onClick={onClose}>
          完成
        </button>
      </footer>
    </ModalDialog>
  );
}
