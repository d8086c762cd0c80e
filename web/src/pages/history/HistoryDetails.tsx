import { ModalDialog } from '../../components/ModalDialog';
import type { HistoryRecord } from '../../app/workspace/document';
import { addToCanvasTitle, deliveryLines, generationFacts, hasLocalImages } from './cards';
import { localResultFiles } from './records';

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

export interface HistoryDetailsProps {
  record: HistoryRecord;
  onClose(): void;
  onShortlist(id: string, excellent: boolean): void;
  onReuse?(id: string): void;
  onContinue?(id: string): void;
  onOpen(id: string): void;
  onReveal(id: string): void;
  /** The open canvas ("" name: none is open) and the record's way to it. */
  canvas?: DetailsCanvas;
}

export interface DetailsCanvas {
  name: string;
  sourceKnown: boolean;
  adding: boolean;
  onLocate(): void;
  onAdd(id: string): void;
}

export function HistoryDetails({ record, onClose, onShortlist, onReuse, onContinue, onOpen, onReveal, canvas }: HistoryDetailsProps) {
  const facts = generationFacts(record);
  const local = localResultFiles(record);
  const reverse = text(record.reversePrompt);
  const summary = text(record.learningSummary);
  const learned = texts(record.learnedRules);
  return (
    <ModalDialog title="生图详情" onClose={onClose} className="history-details">
      <section>
        <h4>创作需求</h4>
        <p>{text(record.brief) || '未记录'}</p>
        <h4>生成时使用的提示词</h4>
        <p className="history-details-prompt">{text(record.prompt) || '未记录'}</p>
      </section>
      <section>
        <h4>{facts.title}</h4>
        {facts.note ? <p>{facts.note}</p> : null}
        {facts.pairs.length > 0 ? (
          <dl className="history-facts">
            {facts.pairs.map(([k, v]) => (
              <div key={k}>
                <dt>{k}</dt>
                <dd>{v}</dd>
              </div>
            ))}
          </dl>
        ) : null}
        {facts.referencePaths.length > 0 ? (
          <ul className="history-paths">
            {facts.referencePaths.map((p) => (
              <li key={p}>{p}</li>
            ))}
          </ul>
        ) : null}
        {facts.rules.length > 0 ? (
          <ul className="history-rules">
            {facts.rules.map((r, i) => (
              <li key={i}>{r}</li>
            ))}
          </ul>
        ) : null}
      </section>
      {reverse ? (
        <section>
          <h4>识图 AI 反推提示词</h4>
          <p>{reverse}</p>
        </section>
      ) : null}
      {summary || learned.length > 0 ? (
        <section>
          <h4>AI 学习结论</h4>
          {summary ? <p>{summary}</p> : null}
          {learned.length > 0 ? (
            <ul className="history-rules">
              {learned.map((r, i) => (
                <li key={i}>{r}</li>
              ))}
            </ul>
          ) : null}
        </section>
      ) : null}
      <div className="history-details-actions">
        {onContinue ? (
          <button type="button" className="button primary" onClick={() => onContinue(record.id)}>
            基于此方案继续
          </button>
        ) : null}
        <button type="button" className="button secondary" onClick={() => onShortlist(record.id, record.excellent !== true)}>
          {record.excellent === true ? '取消入选' : '标记入选'}
        </button>
        {onReuse ? (
          <button type="button" className="button secondary" onClick={() => onReuse(record.id)}>
            复用提示词
          </button>
        ) : null}
        {canvas?.sourceKnown ? (
          <button type="button" className="button secondary" onClick={canvas.onLocate}>
            返回来源画布
          </button>
        ) : null}
        {canvas && hasLocalImages(record) ? (
          <button
            type="button"
            className="button secondary"
            disabled={!canvas.name || canvas.adding}
            aria-busy={canvas.adding || undefined}
            title={addToCanvasTitle(canvas.name)}
            onClick={() => canvas.onAdd(record.id)}
          >
            加入当前画布
          </button>
        ) : null}
        {canvas?.name ? <span className="history-details-canvas">{`当前画布：${canvas.name}`}</span> : null}
      </div>
      <section>
        <h4>交付状态</h4>
        <ul className="history-delivery-lines">
          {deliveryLines(record).map((line, i) => (
            <li key={i}>{line}</li>
          ))}
        </ul>
      </section>
      <section>
        <h4>本地结果与恢复信息</h4>
        {local.length > 0 ? (
          <>
            <ul className="history-paths">
              {local.map((p) => (
                <li key={p}>{p}</li>
              ))}
            </ul>
            <div className="history-details-actions">
              <button type="button" className="button secondary" onClick={() => onOpen(record.id)}>
                打开文件
              </button>
              <button type="button" className="button secondary" onClick={() => onReveal(record.id)}>
                打开所在文件夹
              </button>
            </div>
          </>
        ) : (
          <p>没有可用本地文件；生成状态请以上方交付状态为准。</p>
        )}
      </section>
    </ModalDialog>
  );
}
