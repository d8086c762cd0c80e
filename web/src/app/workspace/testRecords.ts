// A stored history record as the shell keeps it, for the workspace tests.
import type { HistoryRecord } from './document';

export const historyRecord = (id: string, taskId: string, createdAt: string, extra: Record<string, unknown> = {}): HistoryRecord => ({
  id,
  createdAt,
  prompt: 'p',
  aspect: '1:1',
  status: 'done',
  standardName: 's',
  standardVersion: 1,
  sourceTaskId: taskId,
  ...extra,
});
