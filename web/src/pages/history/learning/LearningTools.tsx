// Thin React bindings of the learning mode: the tool bar entry, the learning
// bar, the card check boxes and the two dialogs. All behaviour is in the
// controller; the history page places these and passes its records.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useActiveStore } from '../../../app/keptPage';
import type { AppServices } from '../../../app/services';
import { Button } from '../../../components/Button';
import { Icon } from '../../../components/Icon';
import { ModalDialog } from '../../../components/ModalDialog';
import { ExitPresence } from '../../../components/motion';
import { safeMediaSource } from '../../../components/ResultMedia';
import { Select } from '../../../components/Select';
import { usableStandards, type StandardRecord } from '../../standards/records';
import { LearningController, type LearningState } from './controller';
import { MAX_LEARNING_RECORDS, recordBrief, reviewHeading, type LearningGroup, type LearningRecord } from './learning';

export interface Learning {
  controller: LearningController;
  state: LearningState;
  /** Learning is on: the tool bar and the cards show the learning forms. */
  on: boolean;
  /** The page's filters are disabled meanwhile. */
  analyzing: boolean;
  /** The standards offered as targets (the controller checks the choice again). */
  standards: readonly StandardRecord[];
}

const ENTRY_SELECTOR = '[data-learning-entry="true"]';
const entryButton = () => document.querySelector<HTMLElement>(ENTRY_SELECTOR);

/** The page's learning controller on the workspace: standards are read there, and a confirmed list is saved through it. */
export function useLearning(services: AppServices, active = true): Learning {
  const { workspace, client, notifications, clock } = services;
  const controller = useMemo(
    () =>
      new LearningController({
        records: () => workspace.getState().held?.history ?? [],
        standards: () => workspace.getState().held?.standards ?? [],
        analyze: (imageSources, brief, prompt, standardRules, standardName) => client.analyzeLearning(imageSources, brief, prompt, standardRules, standardName),
        changeStandards: (list) => workspace.saveStandards(list),
        notify: (kind, text) => notifications.add({ kind, text }),
        now: () => new Date(clock.now()).toISOString(),
      }),
    [workspace, client, notifications, clock],
  );
  const state = useActiveStore(controller.subscribe, controller.getState, active);
  const view = useActiveStore(workspace.subscribe, workspace.getState, active);
  return { controller, state, on: state.on, analyzing: state.phase === 'analyzing', standards: view.held?.standards ?? [] };
}

/** The tool bar's "从作品提炼规范": the entry outside learning, the heading and message inside. */
export function LearningEntry({ learning, onEnter }: { learning: Learning; onEnter?: () => void }) {
  const { state, controller } = learning;
  if (!state.on) {
    return (
      <Button
        kind="secondary"
        icon="learn"
        data-learning-entry="true"
        onClick={() => {
          onEnter?.();
          controller.enter();
        }}
      >
        从作品提炼规范
      </Button>
    );
  }
  return (
    <div className="learning-heading" role="status">
      <strong>从作品提炼规范</strong>
      <span>{state.message || '选择作品，审核视觉模型建议后写入规范'}</span>
    </div>
  );
}

/** The learning bar and the two dialogs; the bar hides while a dialog is up. */
export function LearningPanel({ learning }: { learning: Learning }) {
  const { state, controller } = learning;
  if (!state.on) return null;
  const n = state.chosen.length;
  const counter = `已选 ${n} / ${MAX_LEARNING_RECORDS}`;
  const analyzing = state.phase === 'analyzing';
  return (
    <>
      {state.phase !== 'review' && state.phase !== 'pick-target' ? (
        <div className="learning-bar" role="region" aria-label="从作品提炼规范">
          <strong>{counter}</strong>
          <span className="learning-bar-hint">
            {n >= MAX_LEARNING_RECORDS
              ? '已达上限，可取消已选图片后重新选择'
              : (state.message !== counter && state.message) || '仅使用有本地图片的已完成记录'}
          </span>
          <Button kind="ghost" onClick={() => controller.end()}>
            取消
          </Button>
          <Button kind="primary" icon="brain" loading={analyzing} disabled={analyzing || n === 0} onClick={() => void controller.start()}>
            {analyzing ? '分析中…' : '开始学习'}
          </Button>
        </div>
      ) : null}
      <ExitPresence>
        {state.dialogOpen && state.phase === 'pick-target' ? <TargetDialog learning={learning} /> : null}
      </ExitPresence>
      <ExitPresence>{state.dialogOpen && state.phase === 'review' ? <ReviewDialog learning={learning} /> : null}</ExitPresence>
    </>
  );
}

function TargetDialog({ learning }: { learning: Learning }) {
  const { state, controller } = learning;
  const options = usableStandards(learning.standards);
  const orphans = state.groups.filter((g) => !g.standardId);
  return (
    <ModalDialog
      title="选择目标规范"
      className="learning-dialog"
      onClose={() => controller.cancelWithNotice()}
      restoreFocus={entryButton}
      footer={
        <>
          <Button kind="ghost" onClick={() => controller.cancelWithNotice()}>
            取消
          </Button>
          <Button kind="primary" disabled={!state.targetId} onClick={() => void controller.continueWithTarget()}>
            继续分析
          </Button>
        </>
      }
    >
      <p>以下图片的历史记录中找不到原来的规范，请选择要写入的目标规范：</p>
      <div className="learning-orphans" role="group" aria-label="未关联规范的图片">
        <strong>未关联规范的图片</strong>
        <ul>
          {orphans.map((g) => (
            <li key={g.standardName}>{`${g.standardName}（${g.imageCount} 张）`}</li>
          ))}
        </ul>
      </div>
      <Select aria-label="选择学习目标规范" value={state.targetId} onChange={(e) => controller.chooseTarget(e.target.value)}>
        <option value="">-- 请选择规范 --</option>
        {options.map((s) => (
          <option key={s.id} value={s.id}>{`${s.name} (v${s.version})`}</option>
        ))}
      </Select>
    </ModalDialog>
  );
}

function ReviewGroup({ learning, group, index }: { learning: Learning; group: LearningGroup; index: number }) {
  const { controller, state } = learning;
  const lines = state.edits[index] ?? [];
  return (
    <section className="learning-group" aria-label={group.standardName}>
      <h3 className="clamp-2" title={group.standardName}>
        {group.standardName}
      </h3>
      <p className="learning-group-meta">{`${group.imageCount} 张图片`}</p>
      <div className="learning-sources">
        <strong>来源作品</strong>
        <ul>
          {group.records.map((r) => (
            <li key={r.id}>{recordBrief(r) || '未记录创作需求'}</li>
          ))}
        </ul>
      </div>
      {group.result ? (
        <>
          <div className="learning-summary">
            <strong>成功规律</strong>
            <p>{group.result.summary}</p>
            {group.result.notes ? <p className="learning-notes">{group.result.notes}</p> : null}
          </div>
          <div className="learning-suggestions">
            <strong>建议加入规范（可修改）</strong>
            {lines.map((line, i) => (
              <div key={i} className="learning-suggestion">
                <input aria-label={`${group.standardName}建议规则 ${i + 1}`} value={line} onChange={(e) => controller.editSuggestion(index, i, e.target.value)} />
                <button type="button" className="learning-suggestion-remove" onClick={() => controller.removeSuggestion(index, i)}>
                  删除此条
                </button>
              </div>
            ))}
            <button type="button" className="learning-suggestion-add" onClick={() => controller.addSuggestion(index)}>
              + 添加规则
            </button>
          </div>
        </>
      ) : (
        <p className="learning-error" role="alert">{`分析失败：${group.error}`}</p>
      )}
    </section>
  );
}

function ReviewDialog({ learning }: { learning: Learning }) {
  const { state, controller } = learning;
  return (
    <ModalDialog
      title="规范提炼建议"
      className="learning-dialog learning-review"
      onClose={() => controller.cancelWithNotice()}
      restoreFocus={entryButton}
      initialFocus=".learning-review-confirm"
      footer={
        <>
          <Button kind="ghost" onClick={() => controller.cancelWithNotice()}>
            取消（不修改规范）
          </Button>
          <Button kind="primary" className="learning-review-confirm" onClick={() => void controller.confirm()}>
            确认写入规范
          </Button>
        </>
      }
    >
      <p>{reviewHeading(state.groups)}</p>
      <p className="learning-warning">新增规则，不自动删除已有规则；请检查冲突。</p>
      {state.groups.map((g, i) => (
        <ReviewGroup key={`${g.standardId}:${i}`} learning={learning} group={g} index={i} />
      ))}
    </ModalDialog>
  );
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

function firstImage(record: LearningRecord): { localPath: string; url: string } {
  const first = Array.isArray(record.results) ? record.results[0] : undefined;
  const r = first && typeof first === 'object' ? (first as Record<string, unknown>) : {};
  return { localPath: text(r.localPath).trim(), url: text(r.url).trim() };
}

/** A card in learning: a check box over the thumbnail, the brief and "{standard} · {n} 张". */
export function LearningCard({
  learning,
  record,
  toAssetUrl,
  position,
}: {
  learning: Learning;
  record: LearningRecord;
  toAssetUrl: (path: string) => string;
  /** The card's place in the whole list. */
  position?: { index: number; size: number };
}) {
  const { state, controller } = learning;
  const chosen = state.chosen.includes(record.id);
  const choosable = controller.canChoose(record) && (state.phase === 'idle' || state.phase === 'failed');
  const brief = recordBrief(record);
  const count = Array.isArray(record.results) ? record.results.length : 0;
  const toggle = () => controller.toggle(record.id);
  const onKey = (event: KeyboardEvent) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    toggle();
  };
  return (
    <li
      className={`history-card learning-card${chosen ? ' is-chosen' : ''}`}
      data-id={record.id}
      data-eligible={controller.canChoose(record) ? 'true' : 'false'}
      aria-posinset={position ? position.index + 1 : undefined}
      aria-setsize={position?.size}
    >
      <div
        role="checkbox"
        aria-checked={chosen}
        aria-disabled={!choosable && !chosen}
        aria-label={`选择作品：${brief}`}
        tabIndex={0}
        className="learning-card-choice"
        onClick={toggle}
        onKeyDown={onKey}
      >
        <span className="learning-check" aria-hidden="true">
          {chosen ? <Icon name="check" size={14} /> : null}
        </span>
        <LearningThumbnail record={record} toAssetUrl={toAssetUrl} onFailed={() => controller.thumbnailFailed(record.id)} />
        <p className="history-card-text">{brief}</p>
        <p className="history-card-meta">{`${text(record.standardName)} · ${count} 张`}</p>
      </div>
    </li>
  );
}

function LearningThumbnail({ record, toAssetUrl, onFailed }: { record: LearningRecord; toAssetUrl: (path: string) => string; onFailed: () => void }) {
  const { localPath, url } = firstImage(record);
  const sources = useMemo(() => [...new Set([localPath ? safeMediaSource(toAssetUrl(localPath)) : '', safeMediaSource(url)].filter(Boolean))], [localPath, url, toAssetUrl]);
  const [at, setAt] = useState(0);
  const failedRef = useRef(onFailed);
  failedRef.current = onFailed;
  const source = sources[at];
  useEffect(() => {
    if (!source) failedRef.current();
  }, [source]);
  if (!source) return <div className="learning-thumb result-media-error">{localPath ? '本地原图不可用' : url ? '图片无法加载' : '无图'}</div>;
  return <img className="learning-thumb" src={source} alt="" decoding="async" onError={() => setAt((i) => i + 1)} />;
}
