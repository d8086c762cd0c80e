// A job's error text as a notice with its action and the task number to copy.
// Keyed by its caller on task number, status and text, so a new error clears
// an earlier copy message.
import { useState } from 'react';
import { classifyModel3dNotice, type Model3dAction, noticeSolution } from './notices';

export interface Model3dNoticeProps {
  status: string;
  errorText: string;
  taskNumber?: string;
  disabled?: boolean;
  onAction?(action: Model3dAction): void;
}

export function Model3dNotice({ status, errorText, taskNumber = '', disabled = false, onAction }: Model3dNoticeProps) {
  const [copyNote, setCopyNote] = useState('');
  const notice = classifyModel3dNotice(status, errorText);
  if (!notice) return null;
  const action = onAction ? notice.action : undefined;
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(taskNumber);
      setCopyNote('任务号已复制');
    } catch {
      setCopyNote(`无法复制，请手动记录任务号：${taskNumber}`);
    }
  };
  return (
    <div className="model3d-notice" role="status">
      <strong>{notice.title}</strong>
      <p>{notice.reason}</p>
      <p>{noticeSolution(notice, taskNumber)}</p>
      {action || taskNumber ? (
        <div className="model3d-node-actions">
          {action ? (
            <button type="button" className="button secondary nodrag" disabled={disabled} onClick={() => onAction!(action.action)}>
              {action.label}
            </button>
          ) : null}
          {taskNumber ? (
            <button type="button" className="button ghost nodrag" onClick={() => void copy()}>
              复制任务号
            </button>
          ) : null}
          {copyNote ? <span className="model3d-note">{copyNote}</span> : null}
        </div>
      ) : null}
    </div>
  );
}
