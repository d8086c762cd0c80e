// The learning mode of the history page: off → idle → pick-target (only with
// orphan groups) → analyzing → review or failed; confirming or cancelling
// turns it off again. Nothing is written before the review is confirmed; the
// new standards list then goes to `changeStandards` (the root saves it).
//
//   const learning = new LearningController(ports);
//   learning.enter(); learning.toggle(id); await learning.start();
//   learning.editSuggestion(0, 1, '新的规则'); await learning.confirm();

import type { NoticeKind } from '../../../lib/notifications';
import { messageOf } from '../../../platform/errors';
import type { StandardRecord } from '../../standards/records';
import {
  MAX_LEARNING_RECORDS,
  analysisFailureNotice,
  applyLearning,
  groupForLearning,
  isLearningEligible,
  learningInput,
  learningNotice,
  readLearningReply,
  type LearningGroup,
  type LearningRecord,
} from './learning';

export type LearningPhase = 'idle' | 'pick-target' | 'analyzing' | 'review' | 'failed';

export interface LearningState {
  on: boolean;
  chosen: string[];
  phase: LearningPhase;
  message: string;
  groups: LearningGroup[];
  /** One editable list per group, in group order. */
  edits: string[][];
  targetId: string;
  dialogOpen: boolean;
  /** Records whose thumbnail did not load while learning: not offered. */
  hiddenThumbnails: ReadonlySet<string>;
}

export interface LearningPorts {
  records(): readonly LearningRecord[];
  standards(): readonly StandardRecord[];
  analyze(imageSources: string[], brief: string, prompt: string, standardRules: string[], standardName: string): Promise<unknown>;
  /** Receives the new standards list after a confirmed learning that changed some; rejects when it could not be saved. */
  changeStandards(list: StandardRecord[]): Promise<void>;
  notify(kind: NoticeKind, text: string): void;
  /** RFC 3339 time of the new versions. */
  now(): string;
}

export const CANCELLED_NOTICE = '已取消本次深度学习，规范未修改。';

const OFF: LearningState = {
  on: false,
  chosen: [],
  phase: 'idle',
  message: '',
  groups: [],
  edits: [],
  targetId: '',
  dialogOpen: false,
  hiddenThumbnails: new Set(),
};

const chosenMessage = (n: number) => `已选 ${n} / ${MAX_LEARNING_RECORDS}`;

export class LearningController {
  private state: LearningState = OFF;
  private readonly listeners = new Set<() => void>();
  /** Every start and end makes older analysis answers void. */
  private attempt = 0;

  constructor(private readonly ports: LearningPorts) {}

  getState = (): LearningState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<LearningState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l();
  }

  /** Whether the record can be chosen on the page now. */
  canChoose(record: LearningRecord): boolean {
    return isLearningEligible(record) && !this.state.hiddenThumbnails.has(record.id);
  }

  enter(): void {
    this.attempt += 1;
    this.set({ ...OFF, on: true, message: '请选择要提炼规范的作品' });
  }

  /** Ends learning without a notice (the bar's "取消", or the history cleared). */
  end(): void {
    if (!this.state.on) return;
    this.attempt += 1;
    this.set(OFF);
  }

  /** Closing or cancelling either dialog. */
  cancelWithNotice(): void {
    if (!this.state.on) return;
    this.end();
    this.ports.notify('info', CANCELLED_NOTICE);
  }

  thumbnailFailed(id: string): void {
    if (!this.state.on || this.state.hiddenThumbnails.has(id)) return;
    const hidden = new Set(this.state.hiddenThumbnails).add(id);
    const chosen = this.state.chosen.filter((c) => c !== id);
    this.set(chosen.length === this.state.chosen.length ? { hiddenThumbnails: hidden } : { hiddenThumbnails: hidden, chosen });
  }

  toggle(id: string): void {
    const s = this.state;
    if (!s.on || (s.phase !== 'idle' && s.phase !== 'failed')) return;
    if (s.chosen.includes(id)) {
      const chosen = s.chosen.filter((c) => c !== id);
      this.set({ chosen, phase: 'idle', message: chosenMessage(chosen.length) });
      return;
    }
    const record = this.ports.records().find((r) => r.id === id);
    if (!record || !this.canChoose(record)) return;
    if (s.chosen.length >= MAX_LEARNING_RECORDS) {
      this.set({ message: '单次最多选择 4 张优秀作品' });
      return;
    }
    const chosen = [...s.chosen, id];
    this.set({ chosen, phase: 'idle', message: chosenMessage(chosen.length) });
  }

  async start(): Promise<void> {
    const s = this.state;
    if (!s.on || (s.phase !== 'idle' && s.phase !== 'failed')) return;
    const byId = new Map(this.ports.records().map((r) => [r.id, r]));
    const present = s.chosen.map((id) => byId.get(id)).filter((r): r is LearningRecord => r !== undefined && this.canChoose(r));
    if (present.length === 0) {
      this.set({ chosen: [], message: '请先选择要学习的图片。' });
      return;
    }
    const groups = groupForLearning(present, this.ports.standards());
    if (groups.length === 0) {
      this.set({ message: '分组解析失败，请重试。' });
      return;
    }
    if (groups.some((g) => !g.standardId)) {
      this.set({ chosen: present.map((r) => r.id), groups, edits: [], targetId: '', phase: 'pick-target', dialogOpen: true, message: '部分图片未关联规范，请选择目标规范' });
      return;
    }
    this.set({ chosen: present.map((r) => r.id), groups, edits: [] });
    await this.analyze();
  }

  chooseTarget(id: string): void {
    if (this.state.phase === 'pick-target') this.set({ targetId: id });
  }

  /** "继续分析" in the target dialog. */
  async continueWithTarget(): Promise<void> {
    const s = this.state;
    if (s.phase !== 'pick-target') return;
    if (!s.targetId) {
      this.ports.notify('warning', '请选择目标规范。');
      return;
    }
    const target = this.ports.standards().find((x) => x.id === s.targetId);
    if (!target || target.status === 'archived') {
      this.ports.notify('error', '目标规范不存在，请重新选择。');
      return;
    }
    const groups = s.groups.map((g) => (g.standardId ? g : { ...g, standardId: target.id, standardName: target.name, rules: [...target.rules] }));
    this.set({ groups, dialogOpen: false });
    await this.analyze();
  }

  private patchGroup(index: number, patch: Partial<LearningGroup>): void {
    this.set({ groups: this.state.groups.map((g, i) => (i === index ? { ...g, ...patch } : g)) });
  }

  private async analyze(): Promise<void> {
    const attempt = ++this.attempt;
    const total = this.state.groups.reduce((n, g) => n + g.imageCount, 0);
    this.set({ phase: 'analyzing', dialogOpen: false, message: `正在使用视觉模型分析 ${total} 张图片…` });
    const count = this.state.groups.length;
    for (let i = 0; i < count; i++) {
      if (attempt !== this.attempt) return;
      const group = this.state.groups[i]!;
      this.set({ message: `正在使用视觉模型分析第 ${i + 1}/${count} 组（${group.standardName}，${group.imageCount} 张图片）…` });
      const standard = this.ports.standards().find((x) => x.id === group.standardId);
      if (!standard || standard.status === 'archived') {
        this.patchGroup(i, { error: '目标规范不存在' });
        continue;
      }
      const input = learningInput(group.records);
      if (!input) {
        this.patchGroup(i, { error: '没有可用的图片路径' });
        continue;
      }
      this.patchGroup(i, { busy: true });
      let patch: Partial<LearningGroup>;
      try {
        const reply = readLearningReply(await this.ports.analyze(input.imageSources, input.brief, input.prompt, [...standard.rules], standard.name));
        patch = reply.ok ? { result: reply.result } : { error: reply.error };
      } catch (error) {
        patch = { error: messageOf(error) };
      }
      if (attempt !== this.attempt) return;
      this.patchGroup(i, { ...patch, busy: false });
    }
    const groups = this.state.groups;
    if (!groups.some((g) => g.result !== null)) {
      this.set({ phase: 'failed', message: '深度学习分析失败' });
      this.ports.notify('error', analysisFailureNotice(groups));
      return;
    }
    this.set({
      phase: 'review',
      message: '学习建议已生成',
      edits: groups.map((g) => (g.result ? [...g.result.suggestions] : [])),
      dialogOpen: true,
    });
  }

  private editList(group: number, change: (list: string[]) => string[]): void {
    if (this.state.phase !== 'review') return;
    this.set({ edits: this.state.edits.map((list, i) => (i === group ? change(list) : list)) });
  }

  editSuggestion(group: number, line: number, value: string): void {
    this.editList(group, (list) => list.map((l, i) => (i === line ? value : l)));
  }

  removeSuggestion(group: number, line: number): void {
    this.editList(group, (list) => list.filter((_, i) => i !== line));
  }

  addSuggestion(group: number): void {
    this.editList(group, (list) => [...list, '']);
  }

  /** "确认写入规范": the kept rules become new versions, then learning ends. */
  async confirm(): Promise<void> {
    const s = this.state;
    if (s.phase !== 'review') return;
    const outcome = applyLearning(this.ports.standards(), s.groups, s.edits, this.ports.now());
    this.end();
    if (outcome.changed > 0) {
      try {
        await this.ports.changeStandards(outcome.standards);
      } catch (error) {
        this.ports.notify('error', `保存本地工作区失败：${messageOf(error)}`);
        return;
      }
    }
    const notice = learningNotice(outcome);
    this.ports.notify(notice.kind, notice.text);
  }
}
