// What the error bar says when the assistant service fails in words of its
// own (its texts are English, for instance "upstream model overloaded (code
// 529)"): a fixed sentence for the kind of failure, the service's text kept
// for the details. The program's own messages are shown as they are.
//
//   shownError('upstream model overloaded (code 529)')
//   // { text: '助手服务繁忙，请稍后再试。', detail: 'upstream model overloaded (code 529)' }

import { isOwnWording } from '../lib/text';

export interface ShownError {
  text: string;
  /** The message as it came, when the text replaces it. */
  detail: string;
}

export const SERVICE_ERROR_TEXTS = {
  busy: '助手服务繁忙，请稍后再试。',
  timeout: '助手服务响应超时，请稍后再试。',
  access: '助手服务拒绝了本机的访问凭据，请检查登录状态或联系管理员。',
  credits: '图币不足或额度已用完，请联系管理员后再试。',
  content: '这次请求的内容未通过服务审核，请调整后再试。',
  tooLong: '对话内容超过了服务能处理的长度，请新建对话或精简后再试。',
  other: '助手服务出错，请稍后再试。',
} as const;

// First match wins: a "429 too many requests" is busy, not an access refusal.
const KINDS: [RegExp, keyof typeof SERVICE_ERROR_TEXTS][] = [
  [/overload|capacity|rate.?limit|too many requests|busy|unavailable|\b(429|502|503|529)\b/i, 'busy'],
  [/time.?out|timed out|deadline|\b(408|504)\b/i, 'timeout'],
  [/too (large|long)|context.?length|maximum.{0,20}tokens|\b413\b/i, 'tooLong'],
  [/insufficient|quota|balance|credit|billing|payment|\b402\b/i, 'credits'],
  [/unauthori[sz]ed|forbidden|credential|api.?key|token|\b(401|403)\b/i, 'access'],
  [/content.?(policy|filter)|safety|moderation|prohibited|sensitive/i, 'content'],
];

export function shownError(message: string): ShownError {
  if (isOwnWording(message)) return { text: message, detail: '' };
  const kind = KINDS.find(([pattern]) => pattern.test(message))?.[1] ?? 'other';
  return { text: SERVICE_ERROR_TEXTS[kind], detail: message.trim() };
}
