// The nodes that feed prompts: the text node, the standard node (which standard, length,
// variation) and the help-write node (its prompt, status and run button).

import { useEffect, useState } from 'react';
import { PromptLengthValue } from '../../components/PromptLengthValue';
import { Select } from '../../components/Select';
import type { JsonObject } from '../../lib/values';
import { enabledStandardImages } from '../../pages/standards/records';
import { helpWriteButtonMode } from '../generation/rules';
import type { NodeActions } from '../nodeActions/NodeActionsCache';
import { HELP_WRITE_BUTTON_LABELS, helpWriteStatusText } from '../page/generateView';

const str = (v: unknown) => (typeof v === 'string' ? v : '');

const TEXT_PLACEHOLDER = '提示词、需求或备注';

export function TextNode({ id, data, actions }: { id: string; data: JsonObject; actions: NodeActions }) {
  const [editing, setEditing] = useState(false);
  const text = str(data.text);
  // Zoomed out, hundreds of text nodes are drawn at once and a live field costs each of them a scroller
  // of its own: the text is drawn plain and becomes the field when it takes focus (a click or Tab).
  if (actions.lowDetail && !editing) {
    return (
      <div
        className="canvas-node__text canvas-node__text--static nodrag nowheel"
        role="textbox"
        aria-multiline="true"
        aria-label="文本内容"
        aria-placeholder={TEXT_PLACEHOLDER}
        tabIndex={0}
        onFocus={() => setEditing(true)}
      >
        {text || <span className="canvas-node__placeholder">{TEXT_PLACEHOLDER}</span>}
      </div>
    );
  }
  return (
    <textarea
      className="text-input canvas-node__text nodrag nowheel"
      aria-label="文本内容"
      placeholder={TEXT_PLACEHOLDER}
      value={text}
      autoFocus={editing}
      onBlur={() => setEditing(false)}
      onChange={(e) => actions.updateNodeData(id, { text: e.target.value })}
    />
  );
}

/** The variation slider's spoken value. */
export function variationText(value: number, isDefault: boolean): string {
  const side = isDefault || (value > 0.3 && value < 0.7) ? '居中' : value <= 0.3 ? '偏稳定' : '偏多变';
  return `${isDefault ? '默认，' : ''}${value}，${side}`;
}

export function StandardNode({ id, data, actions }: { id: string; data: JsonObject; actions: NodeActions }) {
  const chosen = actions.standards.find((s) => s.id === data.standardId);
  const length = typeof data.targetLength === 'number' ? data.targetLength : 500;
  const own = typeof data.temperature === 'number' ? data.temperature : null;
  const pictures = (actions.standardInputs.get(id)?.usable ?? 0) + (chosen ? enabledStandardImages(chosen.images).length : 0);
  const fallback = actions.getPromptRouteDefault(pictures) ?? 0.7;
  const value = own ?? fallback;
  return (
    <div className="canvas-node__form nodrag" aria-label="规范配置">
      <label>
        规范
        <Select aria-label="规范" value={str(data.standardId)} onChange={(e) => actions.updateNodeData(id, { standardId: e.target.value })}>
          <option value="">请选择规范</option>
          {actions.standards
            .filter((s) => s.status !== 'archived')
            .map((s) => (
              <option key={s.id} value={s.id}>
                {s.name}
              </option>
            ))}
          {chosen?.status === 'archived' ? (
            <option value={chosen.id} disabled>
              {chosen.name}（已归档）
            </option>
          ) : null}
        </Select>
      </label>
      <button type="button" className="button secondary" disabled={!chosen} onClick={() => actions.inspectNode(id)}>
        查看规范
      </button>
      <div className="canvas-node__field">
        <span>
          提示词长度 <PromptLengthValue value={length} onChange={(v) => actions.updateNodeData(id, { targetLength: v })} />
        </span>
        <input type="range" aria-label="提示词长度" min={100} max={1000} step={100} value={length} onChange={(e) => actions.updateNodeData(id, { targetLength: Number(e.target.value) })} />
      </div>
      <div className="canvas-node__field">
        <span>
          变化程度{' '}
          {own === null ? (
            <span className="canvas-node__badge" title={`当前默认 ${fallback}（随帮写路线）`}>
              默认
            </span>
          ) : (
            <>
              {own}{' '}
              <button type="button" className="button ghost" onClick={() => actions.updateNodeData(id, { temperature: undefined })}>
                恢复默认
              </button>
            </>
          )}
        </span>
        <input
          type="range"
          aria-label="变化程度"
          aria-valuetext={variationText(value, own === null)}
          min={0}
          max={1}
          step={0.1}
          value={value}
          onChange={(e) => actions.updateNodeData(id, { temperature: Number(e.target.value) })}
        />
        <span className="canvas-node__scale">
          <small>稳定</small>
          <small>多变</small>
        </span>
      </div>
    </div>
  );
}

export function HelpWriteNode({ id, data, actions }: { id: string; data: JsonObject; actions: NodeActions }) {
  const running = data.status === 'running';
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [running]);
  const mode = helpWriteButtonMode(data);
  const readiness = actions.getReadiness(id);
  const feedback = actions.getHelpWriteFeedback(id);
  const busy = mode === 'busy';
  const prompt = str(data.prompt);
  const stale = data.status === 'stale' && data.staleResult && typeof data.staleResult === 'object' ? str((data.staleResult as JsonObject).prompt) : '';
  return (
    <>
      <div className="canvas-node__row">
        <span className="canvas-node__status">{helpWriteStatusText(data, now)}</span>
        <span>
          <button type="button" className="button ghost nodrag" aria-label="展开编辑提示词" onClick={() => actions.inspectNode(id)}>
            展开
          </button>
          <button type="button" className="button ghost nodrag" disabled={!prompt.trim()} onClick={() => actions.copyPrompt(id)}>
            复制
          </button>
        </span>
      </div>
      <textarea
        className="text-input canvas-node__text nodrag nowheel"
        aria-label="帮写节点提示词"
        placeholder="提示词"
        disabled={busy}
        value={prompt}
        onChange={(e) => actions.updateNodeData(id, { prompt: e.target.value })}
      />
      {str(data.errorText) ? (
        <details className="nodrag">
          <summary>查看原因</summary>
          {str(data.errorText)}
        </details>
      ) : null}
      {stale ? (
        <details className="nodrag">
          <summary>查看过期结果</summary>
          {stale}
        </details>
      ) : null}
      <button
        type="button"
        className="button primary canvas-node__run nodrag"
        disabled={busy || (mode !== 'confirm_unknown' && !readiness.ready)}
        title={feedback.includes('重新帮写') ? feedback : readiness.reason}
        onClick={() => actions.runHelpWrite(id, mode !== 'run')}
      >
        {HELP_WRITE_BUTTON_LABELS[mode]}
      </button>
    </>
  );
}
