import './assistant.css';
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import type { DropRouter } from '../components/dropRouter';
import { useFloatingWindow } from '../components/FloatingPanel';
import { Icon } from '../components/Icon';
import { useDropTarget } from '../components/useDropTarget';
import type { Dialogs } from '../platform/types';
import { errorText, fileName } from './attachments';
import { AssistantMarkdown } from './AssistantMarkdown';
import { AssistantPanelModel, THINKING_LABELS, type PanelServices, type ThinkingEffort } from './panelModel';
import type { AssistantSession } from './skillPort';

export const ATTACHMENT_FILTER = {
  name: '助手附件',
  extensions: ['txt', 'md', 'json', 'csv', 'tsv', 'srt', 'vtt', 'docx', 'xlsx', 'png', 'jpg', 'jpeg', 'webp', 'pdf'],
};

export interface AssistantPanelProps {
  session: AssistantSession;
  scopeLabel: string;
  services: Omit<PanelServices, 'mode'>;
  mode?: 'chat' | 'skill';
  dialogs?: Dialogs;
  drops?: DropRouter | null;
  contextLabel?: string;
  onClearContext?: () => void;
  onClose?: () => void;
  onNewSession?: () => void;
  onBusyChange?: (busy: boolean) => void;
  incomingPaths?: string[];
  /** Whether the open canvas has selected nodes / is open (for the starters). */
  starters?: 'selection' | 'canvas' | 'none';
  headerTools?: ReactNode;
}

// Within this many pixels of the end, the log counts as following the newest message.
const FOLLOW_SLACK = 32;

const STARTERS = {
  selection: ['把选中的内容改得更简短', '帮我总结选中的内容', '围绕选中的内容搭一条出图工作流'],
  canvas: ['帮我搭一条主图加视频的工作流', '整理一下画布排版', '看看这个画布里有什么，下一步该做什么'],
  none: ['新建一个画布，搭一条出图工作流', '这个软件怎么用，从哪里开始？'],
};

export function AssistantPanel(props: AssistantPanelProps) {
  const mode = props.mode ?? 'chat';
  const latest = useRef(props);
  latest.current = props;
  const [model] = useState(
    () =>
      new AssistantPanelModel(props.session, {
        ...props.services,
        mode,
        // The services change with every render of the owner: always use the newest.
        onRequest: (...a) => latest.current.services.onRequest(...a),
        onSessionChange: (s) => latest.current.services.onSessionChange(s),
        onRetrySave: () => latest.current.services.onRetrySave(),
        onPrepareActions: props.services.onPrepareActions ? (r, p) => latest.current.services.onPrepareActions!(r, p) : undefined,
        onApplyDraft: props.services.onApplyDraft ? (d) => latest.current.services.onApplyDraft!(d) : undefined,
        context: () => latest.current.services.context(),
        referencePaths: () => latest.current.services.referencePaths(),
        skill: () => latest.current.services.skill?.(),
      }),
  );
  const state = useSyncExternalStore(model.subscribe, model.getState);
  const floating = useFloatingWindow();
  const panelRef = useRef<HTMLElement>(null);
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const logRef = useRef<HTMLDivElement>(null);
  // The log follows what arrives until the user scrolls up; a conversation
  // opened or a message sent follows again.
  const following = useRef(true);
  const [hover, setHover] = useState(false);
  const [composing, setComposing] = useState(false);

  useEffect(() => model.switchSession(props.session), [model, props.session]);
  useEffect(() => {
    following.current = true;
  }, [state.session.id]);
  useLayoutEffect(() => {
    const log = logRef.current;
    if (log && following.current) log.scrollTop = log.scrollHeight;
  });
  const onLogScroll = () => {
    const log = logRef.current;
    if (log) following.current = log.scrollHeight - log.scrollTop - log.clientHeight <= FOLLOW_SLACK;
  };
  const send = () => {
    following.current = true;
    void model.send();
  };
  useEffect(() => () => model.dispose(), [model]);
  useEffect(() => props.onBusyChange?.(state.sending || state.unsaved), [state.sending, state.unsaved, props.onBusyChange]);
  useEffect(() => model.contextChanged());
  useEffect(() => {
    if (props.incomingPaths?.length) model.addFiles(props.incomingPaths);
  }, [model, props.incomingPaths]);

  useDropTarget(
    props.drops,
    (event) => {
      if (event.type === 'enter') setHover(true);
      else if (event.type === 'leave') setHover(false);
      else if (event.type === 'drop') {
        setHover(false);
        model.addFiles(event.paths);
      }
    },
    { host: panelRef },
  );

  const addFiles = async () => {
    if (!props.dialogs) return;
    try {
      const paths = await props.dialogs.open({ multiple: true, filters: [ATTACHMENT_FILTER] });
      if (paths?.length) model.addFiles(paths);
    } catch (error) {
      model.showError(`无法添加文件：${errorText(error)}`);
    }
  };

  const messages = state.session.messages;
  const canSend = !state.sending && !state.unsaved && state.input.trim() !== '';
  return (
    <aside ref={panelRef} className={`assistant-panel${hover ? ' is-drop-active' : ''}`} aria-label="智能助手">
      <header className="assistant-header">
        {/* A floating window already names the assistant in its own title bar. */}
        {floating ? null : (
          <>
            <Icon name="assistant" />
            <strong>{mode === 'skill' ? '技能助手' : '智能助手'}</strong>
          </>
        )}
        <span className="assistant-scope" title={props.scopeLabel}>{props.scopeLabel}</span>
        {props.onNewSession ? (
          <button type="button" className="button ghost" disabled={state.sending || state.unsaved} onClick={() => props.onNewSession!()}>
            新对话
          </button>
        ) : null}
        {props.headerTools}
        {floating && !floating.isDefault ? (
          <button type="button" className="button ghost" aria-label="恢复默认位置和大小" title="恢复默认位置和大小" onClick={floating.reset}>
            <Icon name="refresh" size={12} />
          </button>
        ) : null}
        {floating ? (
          <button
            type="button"
            className="button ghost"
            aria-label={floating.expanded ? '还原助手大小' : '放大助手窗口'}
            title={floating.expanded ? '还原助手大小' : '放大助手窗口'}
            onClick={floating.toggle}
          >
            <Icon name={floating.expanded ? 'minus' : 'maximize'} size={12} />
          </button>
        ) : null}
        {props.onClose ? (
          <button type="button" className="button ghost" aria-label="收起智能助手" onClick={props.onClose}>
            <Icon name="close" size={12} />
          </button>
        ) : null}
      </header>
      {props.contextLabel ? (
        <div className="assistant-context">
          <span>{props.contextLabel}</span>
          <button type="button" className="button ghost" aria-label="移除试运行反馈上下文" onClick={props.onClearContext}>移除</button>
        </div>
      ) : null}
      {hover ? (
        <div className="assistant-drop-hint">
          <strong>松开以添加文件</strong>
          <span>支持文字、表格、DOCX 和图片；PDF 暂不支持读取</span>
        </div>
      ) : null}
      <div ref={logRef} className="assistant-log" role="log" aria-live="polite" onScroll={onLogScroll}>
        {messages.length === 0 ? (
          <div className="assistant-empty">
            <strong>{mode === 'skill' ? '描述你的工作方法' : '需要什么帮助？'}</strong>
            <p>{mode === 'skill' ? '说说要做什么，或贴一个案例，我来整理成草稿。' : '可以问操作方法、整理画布文字，或搭建工作流。理解需求后直接执行，可撤销修改。'}</p>
            <p>也可以把文件拖到这里</p>
            {mode === 'chat' ? (
              <div className="assistant-starters">
                <span>可以这样说</span>
                {STARTERS[props.starters ?? 'none'].map((text) => (
                  <button key={text} type="button" className="button secondary" onClick={() => { model.setInput(text); inputRef.current?.focus(); }}>
                    {text}
                  </button>
                ))}
              </div>
            ) : null}
          </div>
        ) : (
          messages.map((m) => (
            <div key={m.id} className={`assistant-message is-${m.role}`}>
              <span className="assistant-role">{m.role === 'user' ? '你' : '助手'}</span>
              {m.role === 'user' ? <p className="assistant-user-text">{m.content}</p> : <AssistantMarkdown text={m.content} />}
            </div>
          ))
        )}
        {state.sending && state.stage ? <p className="assistant-stage" role="status">{state.stage}</p> : null}
        {state.reasoningShown ? (
          <details className="assistant-reasoning">
            <summary>模型思考过程{state.sending ? ' · 接收中' : ''}</summary>
            <pre>{state.reasoning}</pre>
          </details>
        ) : null}
        {state.receipts.length ? (
          <section className="assistant-receipts" aria-label="操作结果">
            <h4>操作结果</h4>
            {state.receipts.map((r) => (
              <div key={r.id} className={`assistant-receipt${r.highlight ? ' is-attention' : ''}`}>
                <span className="assistant-receipt-state">已完成</span>
                <strong>{r.title}</strong>
                <p>{r.note || r.receipt.message}</p>
                {r.receipt.open ? <button type="button" className="button secondary" onClick={() => { try { r.receipt.open!(); } catch (e) { model.showError(errorText(e)); } }}>{r.receipt.openLabel}</button> : null}
                {r.receipt.undo ? <button type="button" className="button secondary" onClick={() => void model.receiptAction(r.id, 'undo')}>撤销本次修改</button> : null}
                {r.receipt.retrySave ? <button type="button" className="button secondary" onClick={() => void model.receiptAction(r.id, 'retrySave')}>重试保存</button> : null}
              </div>
            ))}
          </section>
        ) : null}
      </div>
      {state.error ? (
        <div className="assistant-error" role="alert">
          <span>{state.error}</span>
          {state.errorDetail ? (
            <details className="assistant-error-detail">
              <summary>详情</summary>
              <code>{state.errorDetail}</code>
            </details>
          ) : null}
          {state.pending && !state.unsaved ? <button type="button" className="button secondary" onClick={() => void model.continuePending()}>从失败处继续</button> : null}
          {state.unsaved ? <button type="button" className="button secondary" onClick={() => void model.retrySaveReply()}>重试保存回复</button> : null}
          {!state.pending && !state.unsaved && state.resumable ? (
            state.resumable.regenerate ? (
              <button type="button" className="button secondary" disabled={state.sending} onClick={() => model.regenerate()}>重新生成</button>
            ) : (
              <button type="button" className="button secondary" disabled={state.sending} onClick={() => model.resume()}>恢复回复</button>
            )
          ) : null}
        </div>
      ) : null}
      <form
        className="assistant-composer"
        onSubmit={(event) => {
          event.preventDefault();
          send();
        }}
      >
        <label className="visually-hidden" htmlFor={`assistant-input-${state.session.id}`}>本次需求</label>
        {state.chips.length ? (
          <ul className="assistant-chips">
            {state.chips.map((path) => (
              <li key={path}>
                <span>{fileName(path)}</span>
                <button type="button" aria-label={`移除附件 ${fileName(path)}`} onClick={() => model.removeChip(path)}>×</button>
              </li>
            ))}
          </ul>
        ) : null}
        <textarea
          ref={inputRef}
          id={`assistant-input-${state.session.id}`}
          maxLength={12_000}
          placeholder="描述需求，或补充参考案例…"
          value={state.input}
          onChange={(event) => model.setInput(event.target.value)}
          onCompositionStart={() => setComposing(true)}
          onCompositionEnd={() => setComposing(false)}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && (event.ctrlKey || event.metaKey) && !composing && !event.nativeEvent.isComposing) {
              event.preventDefault();
              send();
            }
          }}
        />
        <div className="assistant-composer-tools">
          <button type="button" className="button ghost" onClick={() => void addFiles()}>添加文件</button>
          <label>
            <span className="visually-hidden">思考强度</span>
            <select aria-label="思考强度" value={state.effort} onChange={(event) => model.setEffort(event.target.value as ThinkingEffort)}>
              {(Object.keys(THINKING_LABELS) as ThinkingEffort[]).map((k) => (
                <option key={k} value={k}>{THINKING_LABELS[k]}</option>
              ))}
            </select>
          </label>
          <span className="assistant-hint">Ctrl + Enter 发送</span>
          <button type="submit" className="button primary" disabled={!canSend}>{state.sending ? '处理中' : '发送'}</button>
        </div>
      </form>
    </aside>
  );
}
