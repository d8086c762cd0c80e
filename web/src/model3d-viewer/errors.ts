// What the viewer and its panels show of a failure: the program's own words,
// never a script exception's.
import { isOwnWording } from '../lib/text';

export const VIEWER_FALLBACKS = {
  load: '白模无法打开，请关闭后重试。',
  action: '操作未完成，请重试。',
} as const;

/** The error's text without "Error: "; a text not in the program's words (a script exception) gives the fallback. */
export const plainError = (error: unknown, fallback: string = VIEWER_FALLBACKS.action): string => {
  const text = (error instanceof Error ? error.message : String(error)).replace(/^Error: /, '');
  return isOwnWording(text) ? text : fallback;
};
