import { Fragment, memo, useState, type ReactNode } from 'react';
import { optionBlock, parseAssistantMarkdown, parseInline, plainInline, type MarkdownBlock } from './markdown';

const writeClipboard = (value: string) => navigator.clipboard.writeText(value);

function Inline({ text }: { text: string }) {
  return (
    <>
      {parseInline(text).map((span, i) =>
        span.type === 'bold' ? <strong key={i}>{span.text}</strong> : span.type === 'code' ? <code key={i}>{span.text}</code> : <Fragment key={i}>{span.text}</Fragment>,
      )}
    </>
  );
}

function Lines({ lines }: { lines: string[] }) {
  return (
    <>
      {lines.map((line, i) => (
        <Fragment key={i}>
          {i > 0 && <br />}
          <Inline text={line} />
        </Fragment>
      ))}
    </>
  );
}

function OptionCopy({ label, body, write }: { label: string; body: string; write: (value: string) => Promise<void> }) {
  const [state, setState] = useState<'idle' | 'done' | 'failed'>('idle');
  return (
    <button
      type="button"
      className="button secondary assistant-md-copy"
      aria-label={`复制${label}`}
      onClick={() => write(body).then(() => setState('done'), () => setState('failed'))}
    >
      {state === 'done' ? '已复制' : state === 'failed' ? '复制失败' : '复制'}
    </button>
  );
}

function Block({ block }: { block: MarkdownBlock }): ReactNode {
  switch (block.type) {
    case 'rule':
      return <hr />;
    case 'heading': {
      const Tag = (`h${Math.min(6, block.level + 2)}`) as 'h3';
      return <Tag className="assistant-md-heading"><Inline text={block.text} /></Tag>;
    }
    case 'list': {
      const items = block.items.map((item, i) => <li key={i}><Inline text={item} /></li>);
      return block.ordered ? <ol>{items}</ol> : <ul>{items}</ul>;
    }
    case 'paragraph':
      return <p><Lines lines={block.lines} /></p>;
  }
}

// A long reply takes a while to lay out; the log draws again at every stage
// and reasoning event, and the messages above have not changed.
export const AssistantMarkdown = memo(function AssistantMarkdown({ text, write = writeClipboard }: { text: string; write?: (value: string) => Promise<void> }) {
  const blocks = parseAssistantMarkdown(text);
  const options = blocks.map(optionBlock);
  const sections = options.filter(Boolean).length >= 2;
  return (
    <div className="assistant-md">
      {blocks.map((block, i) => {
        const option = sections ? options[i] : null;
        if (!option) return <Block key={i} block={block} />;
        return (
          <section key={i} className="assistant-md-option">
            <header>
              <strong>{option.label}</strong>
              <OptionCopy label={option.label} body={option.body.map(plainInline).join('\n')} write={write} />
            </header>
            <p><Lines lines={option.body} /></p>
          </section>
        );
      })}
    </div>
  );
});
