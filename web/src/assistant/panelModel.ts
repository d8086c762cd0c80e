// The assistant panel's behaviour without its view: composing and sending a
// turn, the streamed stage and reasoning, running the reply's actions in
// order with receipts, and the ways back after a failure. Everything that
// arrives after the conversation was switched is dropped.

import { deepCopy, isObject, type JsonObject } from '../lib/values';
import {
  ATTACHMENT_LIMIT,
  RETRYABLE_PREFIX,
  TOO_MANY_ATTACHMENTS,
  errorText,
  fileName,
  prepareAttachmentTurn,
  withoutRetryPrefix,
  type AttachmentServices,
} from './attachments';
import { SKILL_FIELDS, outlinePlanCheck, parseAssistantProposals, type PlanCheck } from './proposalList';
import type { ActionReceipt, AssistantAction } from './proposals';
import { shownError } from './serviceErrors';
import { SESSION_FULL, appendReplyMessages, appendSessionMessage, hasRoomForTurn, type AssistantSession } from './skillPort';

export type ThinkingEffort = 'auto' | 'off' | 'low' | 'medium' | 'high';
export const THINKING_LABELS: Record<ThinkingEffort, string> = { auto: '自动思考', off: '关闭思考', low: '轻度思考', medium: '标准思考', high: '深入思考' };
export const STAGE_TEXTS: Record<string, string> = { queued: '正在排队…', thinking: '正在思考…', answering: '正在整理回答…', validating: '正在检查回复与操作…' };
export const REASONING_LIMIT = 256_000;
export const NEW_CANVAS_WAIT_MS = 8000;
export const PANEL_TEXTS = {
  connecting: '正在连接…',
  busyAttachments: '当前附件正在发送，请等本轮结束后添加。',
  noReply: '助手未返回有效回复，请重试',
  replyNotSaved: '回复已收到，但保存失败，请重试保存。 ',
  logNotSaved: '操作已执行，但对话记录保存失败，请重试保存。',
  saveStopped: '操作已执行，但本地保存未完成，后续操作已停止。请在操作结果中重试保存。',
  sessionNotSaved: ' 对话记录保存失败，请重试保存。',
  freshAttempt: '画布刚刚有变化，正在按最新画布重新处理…',
  newCanvasFollowUp: '已进入新画布，请接着完成我上面的需求。',
  newCanvasTimeout: '新画布已创建，但没能自动继续。请再说一次需求，或发送“继续”。',
  draftChanged: '技能草稿已修改，请基于当前内容重新提出需求',
  stillNotSaved: '保存仍未完成：',
};

export interface PanelServices {
  onRequest(payload: JsonObject, images: string[], onEvent: (event: unknown) => void): Promise<unknown>;
  onSessionChange(session: AssistantSession): Promise<void>;
  onRetrySave(): Promise<void>;
  onPrepareActions?(reply: JsonObject, payload: JsonObject): AssistantAction[];
  onApplyDraft?(draft: JsonObject): Promise<string | void>;
  attachments: AttachmentServices & { deleteTurn(turnId: string): Promise<void> };
  /** The request context as it is now (merged with the panel's own keys). */
  context(): JsonObject;
  referencePaths(): string[];
  skill?(): JsonObject | undefined;
  mode: 'chat' | 'skill';
  newId(): string;
  isoNow(): string;
  setTimer(fn: () => void, ms: number): () => void;
  checkPlan?: PlanCheck;
  log?(message: string, error: unknown): void;
}

export interface ReceiptView {
  id: string;
  title: string;
  receipt: ActionReceipt;
  note: string;
  highlight: boolean;
}

interface RequestInfo {
  payload: JsonObject;
  images: string[];
  followUp: boolean;
  attachments: boolean;
  fresh: boolean;
  turnId?: string;
}

export interface PanelState {
  session: AssistantSession;
  input: string;
  chips: string[];
  effort: ThinkingEffort;
  sending: boolean;
  preparing: boolean;
  stage: string;
  runningTitle: string;
  reasoning: string;
  reasoningShown: boolean;
  error: string;
  /** A service's own text the error replaces, for the details. */
  errorDetail: string;
  resumable: { regenerate: boolean } | null;
  unsaved: boolean;
  pending: boolean;
  receipts: ReceiptView[];
}

const TRANSIENT = (): Omit<PanelState, 'session' | 'effort'> => ({
  input: '', chips: [], sending: false, preparing: false, stage: '', runningTitle: '', reasoning: '', reasoningShown: false,
  error: '', errorDetail: '', resumable: null, unsaved: false, pending: false, receipts: [],
});

/** The largest payload the shell sends on (compact JSON bytes). */
export const PAYLOAD_LIMIT = 262_144;
const payloadBytes = (payload: JsonObject) => new TextEncoder().encode(JSON.stringify(payload)).length;

/**
 * The payload with its oldest messages left out while it is larger than the
 * shell takes: after a long reply the conversation goes on with less history
 * instead of every request being refused. The newest message always goes.
 */
export function withinPayloadLimit(payload: JsonObject): JsonObject {
  const messages = Array.isArray(payload.messages) ? payload.messages : [];
  let from = 0;
  while (from < messages.length - 1 && payloadBytes({ ...payload, messages: messages.slice(from) }) > PAYLOAD_LIMIT) from++;
  return from ? { ...payload, messages: messages.slice(from) } : payload;
}

const resumesSameReply = (message: string) => message.includes('可恢复同一条回复') || message.includes('长时间没有数据');

export class AssistantPanelModel {
  private state: PanelState;
  private readonly listeners = new Set<() => void>();
  private generation = 0;
  private requesting = false;
  private lastRequest: RequestInfo | null = null;
  private unsavedReply: { session: AssistantSession; actions: AssistantAction[]; request: RequestInfo; done: number; total: number } | null = null;
  private pendingRun: { actions: AssistantAction[]; request: RequestInfo; done: number; total: number } | null = null;
  private fresh: RequestInfo | null = null;
  private turns = new Set<string>();
  private waitCanvas: { projectId: string; cancel: () => void } | null = null;

  constructor(session: AssistantSession, private readonly services: PanelServices) {
    this.state = { session, effort: 'medium', ...TRANSIENT() };
  }

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  getState = () => this.state;

  private set(change: Partial<PanelState>) {
    // Details belong to the error they came with.
    this.state = { ...this.state, ...('error' in change ? { errorDetail: '' } : {}), ...change };
    for (const l of this.listeners) l();
  }

  get busy() {
    return this.state.sending || this.state.unsaved;
  }

  /** Another conversation: everything of the old one is dropped. */
  switchSession(session: AssistantSession) {
    if (session.id === this.state.session.id) {
      if (session !== this.state.session && !this.state.sending) this.set({ session });
      return;
    }
    this.generation += 1;
    this.requesting = false;
    this.lastRequest = this.unsavedReply = this.pendingRun = this.fresh = null;
    this.waitCanvas?.cancel();
    this.waitCanvas = null;
    this.deleteTurns();
    this.set({ session, ...TRANSIENT() });
  }

  dispose() {
    this.generation += 1;
    this.waitCanvas?.cancel();
    this.deleteTurns();
  }

  showError(error: string) {
    this.set({ error });
  }

  setInput(input: string) {
    this.set({ input: input.slice(0, 12_000) });
  }

  setEffort(effort: ThinkingEffort) {
    this.set({ effort });
  }

  // ---- attachments ------------------------------------------------------------

  addFiles(paths: string[]) {
    if (!paths.length) return;
    if (this.state.preparing || this.state.sending) return this.set({ error: PANEL_TEXTS.busyAttachments });
    const chips = [...new Set([...this.state.chips, ...paths])];
    if (chips.length > ATTACHMENT_LIMIT) return this.set({ error: TOO_MANY_ATTACHMENTS });
    this.set({ chips, error: '' });
  }

  removeChip(path: string) {
    this.deleteTurns();
    this.set({ chips: this.state.chips.filter((p) => p !== path) });
  }

  private deleteTurns() {
    for (const turn of this.turns) {
      this.services.attachments.deleteTurn(turn).catch((error) => this.services.log?.('附件清理失败', error));
    }
    this.turns.clear();
  }

  private deleteTurn(turnId?: string) {
    if (!turnId || !this.turns.delete(turnId)) return;
    this.services.attachments.deleteTurn(turnId).catch((error) => this.services.log?.('附件清理失败', error));
  }

  // ---- sending ---------------------------------------------------------------

  async send(followUp?: string): Promise<void> {
    const text = (followUp ?? this.state.input).trim();
    if (!text || this.requesting || this.state.sending || this.unsavedReply) return;
    const generation = this.generation;
    this.lastRequest = null;
    this.pendingRun = null;
    this.deleteTurns();
    const paths = followUp === undefined ? [...this.state.chips] : [];
    this.set({ sending: true, preparing: paths.length > 0, resumable: null, pending: false, error: '' });
    try {
      // A reply the user pays for must find room: a conversation without room for the longest one takes no request.
      if (!hasRoomForTurn(this.state.session)) throw new Error(SESSION_FULL);
      const content = paths.length ? `${text}\n附件：${paths.map(fileName).join('、')}` : text;
      const session = appendSessionMessage(this.state.session, 'user', content, this.services.newId(), this.services.isoNow());
      let payload: JsonObject = {
        requestId: this.services.newId(),
        mode: this.services.mode,
        thinkingEffort: this.state.effort,
        messages: session.messages.slice(-20).map((m) => ({ role: m.role, content: m.content })),
        context: { ...this.services.context(), executionMode: 'automatic' },
      };
      const skill = this.services.skill?.();
      if (skill) payload.skill = deepCopy(skill);
      let images = this.services.referencePaths();
      let turnId: string | undefined;
      if (paths.length) {
        turnId = this.services.newId();
        this.turns.add(turnId);
        const turn = await prepareAttachmentTurn(paths, turnId, payload, images, { ...this.services.attachments, newId: () => this.services.newId() });
        if (generation !== this.generation) return this.deleteTurn(turnId);
        payload = turn.payload;
        images = turn.paths;
      }
      payload = withinPayloadLimit(payload);
      await this.services.onSessionChange(session);
      if (generation !== this.generation) return;
      this.set({ session, preparing: false, ...(followUp === undefined ? { input: '', chips: [] } : {}) });
      await this.request({ payload, images, followUp: followUp !== undefined, attachments: paths.length > 0, fresh: false, turnId }, skill);
    } catch (error) {
      if (generation !== this.generation) return;
      const shown = shownError(withoutRetryPrefix(errorText(error)));
      this.set({ error: shown.text, errorDetail: shown.detail, sending: false, preparing: false });
    }
  }

  /** Same payload, same request id: the interrupted reply continues. */
  resume() {
    const last = this.lastRequest;
    if (!last || this.requesting) return;
    this.set({ sending: true });
    void this.request(last);
  }

  /** Same payload under a new request id. */
  regenerate() {
    const last = this.lastRequest;
    if (!last || this.requesting) return;
    this.set({ sending: true });
    void this.request({ ...last, payload: { ...last.payload, requestId: this.services.newId() } });
  }

  private async request(info: RequestInfo, skillCopy = this.services.skill?.()): Promise<void> {
    if (this.requesting) return;
    this.requesting = true;
    const generation = this.generation;
    const current = () => generation === this.generation;
    this.lastRequest = null;
    this.set({ sending: true, error: '', resumable: null, reasoning: '', reasoningShown: false, stage: PANEL_TEXTS.connecting });
    let arrived = false;
    try {
      const reply = await this.services.onRequest(deepCopy(info.payload), [...info.images], (event) => {
        if (!current() || !isObject(event)) return;
        if (event.type === 'reasoning' && typeof event.text === 'string') {
          const reasoning = (this.state.reasoning + event.text).slice(-REASONING_LIMIT);
          this.set({ reasoning, reasoningShown: true, stage: STAGE_TEXTS.thinking! });
        } else if (event.type === 'stage' && typeof event.stage === 'string' && STAGE_TEXTS[event.stage]) {
          this.set({ stage: STAGE_TEXTS[event.stage]! });
        }
      });
      if (!current()) return;
      if (!isObject(reply) || typeof reply.reply !== 'string' || !reply.reply.trim()) throw new Error(PANEL_TEXTS.noReply);
      this.deleteTurn(info.turnId);
      if (reply.plan !== undefined && reply.plan !== null) (this.services.checkPlan ?? outlinePlanCheck)(reply.plan);
      if (reply.proposals !== undefined) parseAssistantProposals(reply.proposals, this.services.checkPlan);
      const actions = this.services.onPrepareActions
        ? this.services.onPrepareActions(reply, info.payload)
        : this.services.mode === 'skill'
          ? this.skillActions(reply, skillCopy)
          : [];
      arrived = true;
      const text = actions.length ? `我理解你要：${actions.map((a) => a.title).join('；')}。现在开始执行。` : reply.reply;
      const session = appendReplyMessages(this.state.session, text, () => this.services.newId(), this.services.isoNow());
      this.set({ session });
      try {
        await this.services.onSessionChange(session);
      } catch (error) {
        this.unsavedReply = { session, actions, request: info, done: 0, total: actions.length };
        throw error;
      }
      if (!current()) return;
      await Promise.resolve();
      await this.runActions(actions, info, 0, actions.length);
    } catch (error) {
      if (!current()) return;
      const raw = errorText(error);
      const shown = shownError(withoutRetryPrefix(raw));
      if (arrived) {
        this.set({ error: PANEL_TEXTS.replyNotSaved + shown.text, errorDetail: shown.detail, unsaved: this.unsavedReply !== null });
      } else {
        this.lastRequest = info;
        const regenerate = raw.startsWith(RETRYABLE_PREFIX) && !resumesSameReply(raw);
        this.set({ error: shown.text, errorDetail: shown.detail, resumable: { regenerate } });
      }
    } finally {
      if (current()) {
        this.requesting = false;
        this.set({ sending: false, runningTitle: '', stage: '' });
        const fresh = this.fresh;
        this.fresh = null;
        if (fresh) {
          this.set({ stage: PANEL_TEXTS.freshAttempt });
          void this.request(fresh);
        }
      }
    }
  }

  private async runActions(actions: AssistantAction[], info: RequestInfo, from: number, total: number): Promise<void> {
    const generation = this.generation;
    let newScope = false;
    for (let i = from; i < actions.length; i++) {
      if (generation !== this.generation) return;
      const action = actions[i]!;
      this.set({ runningTitle: action.title, stage: `正在执行：${action.title}` });
      let receipt: ActionReceipt;
      try {
        receipt = await action.execute();
      } catch (error) {
        if (generation !== this.generation) return;
        const message = errorText(error);
        if (i === 0 && actions.length === total && /已修改|已失效|已过期|已删除/.test(message) && !info.attachments && !info.fresh && this.services.context().canvas) {
          this.fresh = {
            ...info,
            fresh: true,
            payload: { ...info.payload, requestId: this.services.newId(), context: { ...this.services.context(), executionMode: 'automatic' } },
          };
          return;
        }
        const done = total - actions.length + i;
        let text = `执行未完成：${message}。共 ${total} 步，已完成 ${done} 步，停在第 ${done + 1} 步“${action.title}”，后续操作已停止。`;
        this.pendingRun = { actions: actions.slice(i), request: info, done, total };
        const session = appendSessionMessage(this.state.session, 'assistant', text, this.services.newId(), this.services.isoNow());
        this.set({ session, pending: true });
        try {
          await this.services.onSessionChange(session);
        } catch {
          this.unsavedReply = { session, actions: actions.slice(i), request: info, done, total };
          text += PANEL_TEXTS.sessionNotSaved;
          this.set({ unsaved: true });
        }
        this.set({ error: text });
        return;
      }
      if (generation !== this.generation) return;
      let session = appendSessionMessage(this.state.session, 'assistant', receipt.message, this.services.newId(), this.services.isoNow());
      if (receipt.scope) {
        session = { ...session, scope: { ...receipt.scope } };
        newScope = true;
      }
      const view: ReceiptView = { id: action.id, title: action.title, receipt, note: '', highlight: Boolean(receipt.retrySave) };
      this.set({ session, receipts: [...this.state.receipts, view] });
      try {
        await this.services.onSessionChange(session);
      } catch {
        const rest = receipt.retrySave ? [] : actions.slice(i + 1);
        this.unsavedReply = { session, actions: rest, request: info, done: i + 1, total };
        return this.set({ unsaved: true, error: PANEL_TEXTS.logNotSaved });
      }
      if (receipt.retrySave) return this.set({ error: PANEL_TEXTS.saveStopped });
    }
    if (newScope && !info.followUp) this.waitForCanvas();
  }

  private waitForCanvas() {
    const projectId = this.state.session.scope.id;
    const cancel = this.services.setTimer(() => {
      if (this.waitCanvas?.projectId !== projectId) return;
      this.waitCanvas = null;
      this.set({ error: PANEL_TEXTS.newCanvasTimeout });
    }, NEW_CANVAS_WAIT_MS);
    this.waitCanvas = { projectId, cancel };
    queueMicrotask(() => this.contextChanged());
  }

  /** Called when the context (open project, canvas) may have changed. */
  contextChanged() {
    const wait = this.waitCanvas;
    if (!wait || this.requesting || this.state.sending || this.unsavedReply) return;
    const context = this.services.context();
    if (context.projectId !== wait.projectId || !context.canvas) return;
    wait.cancel();
    this.waitCanvas = null;
    void this.send(PANEL_TEXTS.newCanvasFollowUp);
  }

  // ---- recovery --------------------------------------------------------------

  async continuePending() {
    const run = this.pendingRun;
    if (!run || this.unsavedReply || this.requesting) return;
    this.pendingRun = null;
    this.requesting = true;
    this.set({ sending: true, pending: false, error: '' });
    try {
      await this.runActions(run.actions, run.request, 0, run.total);
    } finally {
      this.requesting = false;
      this.set({ sending: false, runningTitle: '', stage: '' });
    }
  }

  async retrySaveReply() {
    const unsaved = this.unsavedReply;
    if (!unsaved) return;
    try {
      await this.services.onRetrySave();
      await this.services.onSessionChange(unsaved.session);
    } catch (error) {
      return this.set({ error: PANEL_TEXTS.stillNotSaved + errorText(error) });
    }
    this.unsavedReply = null;
    this.pendingRun = null;
    this.set({ unsaved: false, error: '', pending: false });
    if (unsaved.actions.length) {
      this.requesting = true;
      this.set({ sending: true });
      try {
        await this.runActions(unsaved.actions, unsaved.request, 0, unsaved.total);
      } finally {
        this.requesting = false;
        this.set({ sending: false, runningTitle: '', stage: '' });
      }
    }
  }

  async receiptAction(id: string, which: 'undo' | 'retrySave') {
    const view = this.state.receipts.find((r) => r.id === id);
    const run = view?.receipt[which];
    if (!view || !run) return;
    let note: string;
    try {
      const out = await run();
      note = typeof out === 'string' && out ? out : which === 'undo' ? '已撤销本次修改。' : '已保存到本地。';
    } catch (error) {
      note = errorText(error);
      this.set({ receipts: this.state.receipts.map((r) => (r.id === id ? { ...r, note } : r)) });
      return;
    }
    const receipt = { ...view.receipt, [which]: undefined };
    const session = appendSessionMessage(this.state.session, 'assistant', note, this.services.newId(), this.services.isoNow());
    this.set({
      session,
      receipts: this.state.receipts.map((r) => (r.id === id ? { ...r, receipt, note, highlight: which === 'retrySave' ? false : r.highlight } : r)),
    });
    try {
      await this.services.onSessionChange(session);
    } catch {
      this.set({ error: PANEL_TEXTS.logNotSaved });
    }
  }

  // ---- skill mode ---------------------------------------------------------------

  private skillActions(reply: JsonObject, copy: JsonObject | undefined): AssistantAction[] {
    const draft = isObject(reply.draft) ? reply.draft : null;
    if (!draft || !this.services.onApplyDraft) return [];
    const change: JsonObject = {};
    for (const key of SKILL_FIELDS) if (typeof draft[key] === 'string' && draft[key] !== copy?.[key]) change[key] = draft[key];
    if (!Object.keys(change).length) return [];
    const name = (typeof change.name === 'string' && change.name) || (typeof copy?.name === 'string' && copy.name) || '未命名技能';
    const snapshot = JSON.stringify(copy ?? null);
    return [
      {
        id: this.services.newId(),
        title: `更新“${name}”技能`,
        detail: '更新工作方法，保留历史版本',
        execute: async () => {
          if (JSON.stringify(this.services.skill?.() ?? null) !== snapshot) throw new Error(PANEL_TEXTS.draftChanged);
          const message = await this.services.onApplyDraft!(change);
          return { message: message || '已更新技能。' };
        },
      },
    ];
  }
}
