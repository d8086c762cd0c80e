import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { archivesToEagle, type AppController } from '../../app/controller';
import type { Finalizer } from '../../app/tasks/finalize';
import type { TaskTracker } from '../../app/tasks/tracker';
import type { WorkspaceStore } from '../../app/workspace/store';
import { Button, EmptyState } from '../../components/Button';
import { CopyButton } from '../../components/CopyButton';
import { Icon } from '../../components/Icon';
import { PromptLengthValue } from '../../components/PromptLengthValue';
import { ResultImage } from '../../components/ResultMedia';
import { Select } from '../../components/Select';
import { Tooltip } from '../../components/Tooltip';
import { ProofingViewer, type ViewerSource } from '../../components/proofing/ProofingViewer';
import { formatCredits } from '../../components/format';
import { imagePrice } from '../../components/catalog';
import type { Dialogs } from '../../platform/types';
import type { DropRouter } from '../../components/dropRouter';
import { messageOf } from '../../platform/errors';
import type { CreateController } from './controller';
import { createBlockReason, promptWritingRoute, variationValueText, writeBlockReason } from './request';
import { TaskCard, type TaskCardContext } from './TaskCards';

export interface CreatePageProps {
  create: CreateController;
  app: AppController;
  workspace: WorkspaceStore;
  tracker: TaskTracker;
  finalizer: Finalizer;
  dialogs: Dialogs;
  toAssetUrl(path: string): string;
  drops?: DropRouter;
  notify?(kind: 'error', text: string): void;
}

const countText = (text: string) => `${text.length} 字`;

export function CreatePage({ create, app, workspace, tracker, finalizer, dialogs, toAssetUrl, drops, notify }: CreatePageProps) {
  const s = useSyncExternalStore(create.subscribe, create.getState);
  const appState = useSyncExternalStore(app.subscribe, app.getState);
  const ws = useSyncExternalStore(workspace.subscribe, workspace.getState);
  const tv = useSyncExternalStore(tracker.subscribe, tracker.getView);
  const [viewer, setViewer] = useState<{ sources: ViewerSource[]; index: number } | null>(null);
  const [pane, setPane] = useState<'author' | 'results'>('author');
  const [now, setNow] = useState(() => Date.now());
  const promptRef = useRef<HTMLTextAreaElement>(null);
  const [dragging, setDragging] = useState(false);
  const authorRef = useRef<HTMLElement>(null);
  const [moreBelow, setMoreBelow] = useState(false);
  const checkMoreBelow = useCallback(() => {
    const el = authorRef.current;
    if (el) setMoreBelow(el.scrollTop + el.clientHeight < el.scrollHeight - 2);
  }, []);
  // The form grows and shrinks with its sections; the pane, its sections and the scroll position are
  // followed after layout, so no render has to lay the page out at once.
  useEffect(() => {
    const el = authorRef.current;
    if (!el) return;
    el.addEventListener('scroll', checkMoreBelow, { passive: true });
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(checkMoreBelow) : null;
    const observeAll = () => {
      observer?.disconnect();
      observer?.observe(el);
      for (const child of el.children) observer?.observe(child);
    };
    observeAll();
    const sections = typeof MutationObserver === 'function' ? new MutationObserver(observeAll) : null;
    sections?.observe(el, { childList: true });
    return () => {
      el.removeEventListener('scroll', checkMoreBelow);
      observer?.disconnect();
      sections?.disconnect();
    };
  }, [checkMoreBelow]);

  useEffect(() => {
    if (!drops) return;
    let off: (() => void) | null = null;
    let gone = false;
    drops
      .register({
        run: (event) => {
          if (event.type === 'enter' || event.type === 'over') setDragging(true);
          else setDragging(false);
          if (event.type === 'drop' && event.paths?.length) void create.importPaths(event.paths, 'drop');
        },
      })
      .then(
        (unregister) => (gone ? unregister() : (off = unregister)),
        (error) => notify?.('error', `无法监听文件拖入：${messageOf(error)}`),
      );
    return () => {
      gone = true;
      off?.();
    };
  }, [drops, create, notify]);

  const references = ws.held?.references ?? [];
  const standards = create.standards().filter((x) => x.status !== 'archived');
  const models = create.models(appState);
  const model = create.model(appState);
  const writing = s.busy === 'prompt';
  const writeFirst = s.mode === 'assistant' && (!s.prompt.trim() || writing);
  const block = createBlockReason({
    imageGenerate: appState.capabilities?.imageGenerate,
    modelCount: models.length,
    catalogLoading: appState.catalogState === 'loading',
    submitting: s.submitting,
    writing,
    prompt: s.prompt,
  });
  const writeBlock = writeBlockReason(s.brief, references.length);
  const price = imagePrice(model, s.resolution);
  const cost = price > 0 ? `${formatCredits(price)} 图币/张` : appState.catalogState === 'loading' ? '价格加载中' : '价格暂不可用';
  const route = promptWritingRoute(create.writingImageCount(), appState.capabilities);

  useEffect(() => create.correctForModel(), [create, model, appState.catalog]);
  useEffect(() => {
    if (!models.length || model) return;
    const first = models[0];
    if (first) create.setModel(first.id);
  }, [create, model, models]);
  useEffect(() => {
    if (!writing) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [writing]);
  useEffect(() => {
    if (!writing && s.mode === 'assistant' && s.prompt) promptRef.current?.focus();
  }, [writing]); // eslint-disable-line react-hooks/exhaustive-deps

  const generate = useCallback(() => {
    setPane('results');
    void create.generate();
  }, [create]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key === 'Enter' && !e.repeat && !e.isComposing && !block && !writeFirst) {
        e.preventDefault();
        generate();
      }
    };
    const onPaste = (e: ClipboardEvent) => {
      const t = e.target as HTMLElement | null;
      if (t && (t.closest('input, textarea') || t.isContentEditable)) return;
      void create.paste();
    };
    window.addEventListener('keydown', onKey);
    window.addEventListener('paste', onPaste);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('paste', onPaste);
    };
  }, [block, create, generate, writeFirst]);

  const cardContext = useMemo<TaskCardContext>(
    () => ({
      tracker,
      total: tv.queue.length,
      pollMessage: tv.pollMessage,
      retries: ws.held?.downloadRetries ?? new Map(),
      record: (id) => ws.held?.history.find((r) => r.sourceTaskId === id),
      toAssetUrl,
      onOpen: (id, index, src, fallback, label, prompt) => setViewer({ sources: [{ id, src, fallbackSrc: fallback, label, prompt }], index: 0 }),
      onRetryDownload: (id) => void finalizer.retryTaskDownload(id),
    }),
    [tracker, tv.queue.length, tv.pollMessage, ws.held, toAssetUrl, finalizer],
  );

  const queueShown = tv.queue.length > 0 || tv.polling;
  const resultSources: ViewerSource[] = tv.results.map((r, i) => ({
    id: `${r.taskId}:${r.index}`,
    src: r.localPath ? toAssetUrl(r.localPath) : r.url,
    fallbackSrc: r.url,
    label: `生成结果 ${i + 1}`,
    prompt: s.prompt,
  }));

  const status = writeFirst
    ? writing
      ? `写词中 · ${Math.max(0, Math.floor((now - s.writeStartedAt) / 1000))} 秒`
      : writeBlock ?? '先帮写提示词，确认后再生成图片'
    : block ?? cost;

  return (
    <div className="create-page" style={{ ['--create-split' as string]: `${Math.round(s.splitRatio * 100)}%` }}>
      <div className="segmented create-pane-switch" role="tablist" aria-label="创作工作区">
        <button type="button" role="tab" aria-selected={pane === 'author'} onClick={() => setPane('author')}>
          创作
        </button>
        <button type="button" role="tab" aria-selected={pane === 'results'} onClick={() => setPane('results')}>
          结果{tv.queue.length > 0 ? ` · ${tv.queue.length}` : ''}
        </button>
      </div>
      <section ref={authorRef} className="create-author" data-shown={pane === 'author'}>
        <div className="segmented" role="radiogroup" aria-label="生图模式">
          {(
            [
              ['manual', '经典生图'],
              ['assistant', '智能生图'],
            ] as const
          ).map(([mode, label]) => (
            <button
              key={mode}
              type="button"
              role="radio"
              aria-checked={s.mode === mode}
              onClick={() => {
                create.set({ mode });
                if (mode === 'manual') requestAnimationFrame(() => promptRef.current?.focus());
              }}
            >
              {label}
            </button>
          ))}
        </div>
        {appState.catalogState === 'error' ? (
          <p className="create-notice">模型目录同步失败，价格暂不可用；已有目录为服务端缓存，最终价格以提交时服务端确认为准。</p>
        ) : null}
        <h2>{s.mode === 'assistant' ? '让绘枢 · Lumidra理解任务' : '直接编写提示词'}</h2>
        <div className="create-references" data-dragging={dragging ? 'true' : undefined}>
          {dragging ? <div className="create-drop-hint">松开即可导入</div> : null}
          {references.map((r, i) => {
            const name = String(r.name ?? '') || '参考图';
            const src = typeof r.thumbnail === 'string' && r.thumbnail ? r.thumbnail : toAssetUrl(String(r.localPath ?? ''));
            const open = () =>
              setViewer({
                sources: references.map((x, j) => ({ id: String(x.id ?? j), src: toAssetUrl(String(x.localPath ?? '')), label: String(x.name ?? '') || '参考图' })),
                index: i,
              });
            return (
              <div key={String(r.id ?? i)} className="create-reference" tabIndex={0} onDoubleClick={open} onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && open()}>
                <ResultImage src={src} alt={name} />
                <button type="button" className="button ghost" aria-label={`移除 ${name}`} onClick={() => create.removeReference(String(r.id))}>
                  <Icon name="close" size={12} />
                </button>
              </div>
            );
          })}
          {s.importing ? (
            <div className="create-reference is-importing">
              <span className="spinner" />
              导入中
            </div>
          ) : null}
          <Button kind="secondary" icon="photoPlus" disabled={s.importing} onClick={() => void create.pickReferences()}>
            从电脑添加参考图
          </Button>
          <Button kind="ghost" icon="clipboard" disabled={s.importing} title="粘贴剪贴板里的图片" onClick={() => void create.paste()}>
            粘贴
          </Button>
          <Button kind="ghost" icon="photoPlus" disabled={s.importing} onClick={() => void create.importFromEagle()}>
            从 Eagle 导入参考图
          </Button>
        </div>
        {references.length > 0 ? (
          <div className="create-send-option">
            <label>
              <input type="checkbox" checked={s.sendReferences} onChange={(e) => create.set({ sendReferences: e.target.checked })} />
              同时上传给生图模型
            </label>
            <Tooltip
              label="图生图参考图使用说明"
              text={s.mode === 'assistant' ? '勾选后将参考图用于图生图；不勾选时仅用于识图和提示词编写。' : '勾选后将参考图用于图生图；不勾选时不会发送参考图。'}
            />
          </div>
        ) : null}
        {s.mode === 'assistant' ? (
          <>
            <label className="field">
              <span className="field-label">
                <strong>创作需求</strong>
              </span>
              <small className="field-hint">{countText(s.brief)}</small>
              <textarea
                value={s.brief}
                placeholder="描述想生成什么、需要保留或改变什么，以及图片用途。"
                onChange={(e) => create.set({ brief: e.target.value })}
              />
            </label>
            <div className="field">
              <span className="field-label">
                <strong>使用规范</strong>
              </span>
              <Select aria-label="使用规范" value={standards.some((x) => x.id === s.standardId) ? s.standardId : ''} onChange={(e) => create.set({ standardId: e.target.value })}>
                <option value="">不使用规范</option>
                {standards.map((x) => (
                  <option key={x.id} value={x.id}>
                    {x.name} · v{x.version}
                  </option>
                ))}
              </Select>
            </div>
            <div className="field">
              <span className="field-label">
                <strong>提示词长度</strong>
                <PromptLengthValue value={s.targetLength} onChange={(targetLength) => create.set({ targetLength })} />
              </span>
              <input
                type="range"
                className="range"
                min={100}
                max={1000}
                step={100}
                aria-label="提示词长度"
                value={s.targetLength}
                aria-valuetext={`约 ${s.targetLength} 字`}
                onChange={(e) => create.set({ targetLength: Number(e.target.value) })}
              />
            </div>
            <div className="field">
              <span className="field-label">
                <strong>变化程度</strong>
                {s.variation === undefined ? (
                  <span title={`当前默认 ${route === 'multimodal' ? 0.7 : 0.8}（随帮写路线）`}>默认</span>
                ) : (
                  <>
                    <span>{s.variation}</span>
                    <button type="button" className="button ghost" onClick={() => create.set({ variation: undefined })}>
                      恢复默认
                    </button>
                  </>
                )}
              </span>
              <div className="range-ends">
                <small>稳定</small>
                <input
                  type="range"
                  className="range"
                  min={0}
                  max={1}
                  step={0.1}
                  aria-label="变化程度"
                  value={s.variation ?? (route === 'multimodal' ? 0.7 : 0.8)}
                  aria-valuetext={variationValueText(s.variation, route)}
                  onChange={(e) => create.set({ variation: Number(e.target.value) })}
                />
                <small>多变</small>
              </div>
            </div>
          </>
        ) : (
          <label className="field">
            <span className="field-label">
              <strong>提示词</strong>
            </span>
            <small className="field-hint">{s.prompt ? countText(s.prompt) : '必填'}</small>
            <textarea ref={promptRef} value={s.prompt} placeholder="输入要提交给生图模型的完整提示词。" onChange={(e) => create.set({ prompt: e.target.value })} />
          </label>
        )}
        <fieldset className="create-output">
          <legend>输出设置</legend>
          <div className="field">
            <span className="field-label">
              <strong>生图模型</strong>
            </span>
            <Select aria-label="生图模型" value={model?.id ?? ''} disabled={models.length === 0} onChange={(e) => create.setModel(e.target.value)}>
              {models.length === 0 ? <option value="">{appState.catalogState === 'loading' ? '模型与价格加载中' : '暂无可用模型'}</option> : null}
              {models.map((m) => (
                <option key={m.id} value={m.id}>
                  {(m.shortName || m.name || m.id) + (m.badge ? ` · ${m.badge}` : '')}
                </option>
              ))}
            </Select>
          </div>
          <div className="field">
            <span className="field-label">
              <strong>画幅</strong>
            </span>
            <Select aria-label="画幅" value={s.aspect} onChange={(e) => create.set({ aspect: e.target.value })}>
              {(model?.aspects ?? [s.aspect]).map((a) => (
                <option key={a} value={a}>
                  {a}
                </option>
              ))}
            </Select>
          </div>
          <div className="field">
            <span className="field-label">
              <strong>清晰度</strong>
            </span>
            {(model?.imageSizes ?? []).length === 0 ? (
              <Select aria-label="清晰度" value="default" disabled onChange={() => undefined}>
                <option value="default">平台默认</option>
              </Select>
            ) : (
              <Select aria-label="清晰度" value={s.resolution} onChange={(e) => create.set({ resolution: e.target.value })}>
                {(model?.imageSizes ?? []).map((r) => (
                  <option key={r} value={r}>
                    {r}
                  </option>
                ))}
              </Select>
            )}
          </div>
          <div className="field">
            <span className="field-label">
              <strong>数量</strong>
            </span>
            <small className="field-hint">1–4 张</small>
            <div className="create-stepper">
              <button type="button" className="button ghost" aria-label="减少数量" disabled={s.count <= 1} onClick={() => create.set({ count: s.count - 1 })}>
                <Icon name="minus" />
              </button>
              <output aria-live="polite">{s.count}</output>
              <button type="button" className="button ghost" aria-label="增加数量" title="最多 4 张" disabled={s.count >= 4} onClick={() => create.set({ count: s.count + 1 })}>
                <Icon name="plus" />
              </button>
            </div>
          </div>
        </fieldset>
        {s.mode === 'assistant' && (s.prompt || writing) ? (
          <section className="create-prompt">
            <h3>提示词</h3>
            <label className="field">
              <span className="field-label">
                <strong>内容</strong>
              </span>
              <small className="field-hint">{s.prompt ? countText(s.prompt) : '等待生成'}</small>
              <textarea
                ref={promptRef}
                value={writing ? '' : s.prompt}
                readOnly={writing}
                placeholder={writing ? 'AI 正在帮写…' : '生成后可直接修改'}
                onChange={(e) => create.set({ prompt: e.target.value })}
              />
            </label>
          </section>
        ) : null}
        <div className="create-actions" data-more={moreBelow || undefined}>
          <span className="create-status" role="status">
            {status}
          </span>
          {s.mode === 'assistant' && s.prompt && !writing ? (
            <Button kind="secondary" disabled={s.submitting || !!writeBlock} title={writeBlock ?? '根据当前需求重新帮写提示词'} onClick={() => void create.writePrompt()}>
              重新帮写
            </Button>
          ) : null}
          {writeFirst ? (
            <Button disabled={writing || s.submitting || !!writeBlock} onClick={() => void create.writePrompt()}>
              {writing ? '写词中…' : '立即帮写'}
            </Button>
          ) : (
            <Button disabled={!!block} title={block ?? '开始生成 · Ctrl+Enter'} onClick={generate}>
              {s.submitting ? '正在提交…' : '开始生成'}
            </Button>
          )}
        </div>
      </section>
      <div className="create-split" role="separator" aria-orientation="vertical" aria-label="调整面板宽度" title="拖动或使用左右方向键调整" tabIndex={0} aria-valuemin={30} aria-valuemax={60} aria-valuenow={Math.round(s.splitRatio * 100)}
        onKeyDown={(e) => {
          if (e.key === 'ArrowLeft') create.set({ splitRatio: Math.max(0.3, +(s.splitRatio - 0.02).toFixed(2)) });
          if (e.key === 'ArrowRight') create.set({ splitRatio: Math.min(0.6, +(s.splitRatio + 0.02).toFixed(2)) });
        }}
      />
      <section className="create-results" data-shown={pane === 'results'}>
        {queueShown ? (
          <>
            <header className="create-results-head">
              <h2>任务队列</h2>
              <span>
                {tv.queue.length} 个任务{tv.polling ? ' · 进行中' : ''}
              </span>
              <Button
                kind="ghost"
                disabled={tv.queue.length === 0}
                onClick={() =>
                  void tracker.clearTaskQueue(() =>
                    dialogs.confirm('仅移除队列显示，不取消云端任务；完成后仍会保存到历史。', { title: '清除队列任务', kind: 'warning', okLabel: '清除显示', cancelLabel: '取消' }),
                  )
                }
              >
                清除队列任务
              </Button>
            </header>
            {tv.queue.length >= 2 && tv.banner ? (
              <div className="create-batch-progress">
                已生成 {tv.banner.succeeded} / {tv.banner.total} 项{tv.banner.failed ? ` · 失败 ${tv.banner.failed}` : ''}
                {tv.banner.pendingConfirmation ? ` · 待确认 ${tv.banner.pendingConfirmation}` : ''}
                <progress max={tv.banner.total} value={tv.banner.succeeded + tv.banner.failed} />
              </div>
            ) : null}
            <div className="create-task-grid">
              {tv.queue.map((id, i) => (
                <TaskCard key={id} id={id} index={i} ctx={cardContext} />
              ))}
            </div>
          </>
        ) : tv.results.length > 0 ? (
          <>
            <header className="create-results-head">
              <h2>生成结果</h2>
              <span>
                {tv.results.length} 张{tv.failures.length ? ` · ${tv.failures.length} 张失败` : ''}
              </span>
            </header>
            <div className="create-task-grid">
              {tv.results.map((r, i) => (
                <article key={`${r.taskId}:${r.index}`} className="create-result-card">
                  <ResultImage src={r.localPath ? toAssetUrl(r.localPath) : r.url} fallbackSrc={r.url} alt={`结果 ${i + 1}`} />
                  <button type="button" className="button ghost" aria-label={`放大查看结果 ${i + 1}`} onClick={() => setViewer({ sources: resultSources, index: i })}>
                    <Icon name="search" />
                  </button>
                  <footer>
                    结果 {i + 1}
                    {tv.lastDurationMs > 0 ? ` · 用时 ${Math.round(tv.lastDurationMs / 1000)}s` : ''}
                    {r.localPath ? <CopyButton text={r.localPath} label="复制路径" /> : null}
                  </footer>
                </article>
              ))}
            </div>
          </>
        ) : (
          <EmptyState icon="image" title="生成结果" text="填好提示词后即可开始生成" />
        )}
        {!tv.polling && tv.failures.length > 0 ? (
          <div className="create-failures">
            <h3>失败明细（{tv.failures.length} 张）</h3>
            {tv.failures.map((f, i) => (
              <p key={i}>
                第 {f.index + 1} 张 · {f.stage} · {f.message}
              </p>
            ))}
          </div>
        ) : null}
        <footer className="create-delivery">
          {archivesToEagle(appState) ? (
            <span>Eagle 回存 · {appState.eagleStatus?.folderName || '未选择文件夹'}</span>
          ) : (
            <>
              <Button
                kind="ghost"
                icon="folder"
                onClick={async () => {
                  const picked = await dialogs.open({ directory: true, title: '选择图片保存文件夹' });
                  if (picked && picked[0]) create.set({ outputDir: picked[0] });
                }}
              >
                选择保存文件夹
              </Button>
              {s.outputDir ? <span className="create-delivery-path" title={s.outputDir}>{s.outputDir}</span> : <Tooltip label="保存位置说明" text="生成后自动保存到所选文件夹" />}
            </>
          )}
          <label title="关闭后生成结果仅保存到本地">
            <input type="checkbox" checked={appState.eagle.autoArchive} onChange={(e) => app.setEagle({ ...appState.eagle, autoArchive: e.target.checked })} />
            生成后自动回存
          </label>
        </footer>
      </section>
      {viewer ? (
        <ProofingViewer
          sources={viewer.sources}
          initialIndex={viewer.index}
          onClose={() => setViewer(null)}
          onReuse={(source) => {
            if (source.prompt) create.set({ prompt: source.prompt.trim(), mode: 'manual' });
          }}
        />
      ) : null}
    </div>
  );
}
