// The shared controls on a page of their own, with the real style sheet and
// the real host seam, for the browser tests (e2e/controls.mjs). Not shipped.
import { StrictMode, useRef, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { createAppServices } from '../../src/app/AppRoot';
import { ActionMenu } from '../../src/components/ActionMenu';
import { ModalDialog } from '../../src/components/ModalDialog';
import { ExitPresence } from '../../src/components/motion';
import { Select } from '../../src/components/Select';
import { useDropTarget } from '../../src/components/useDropTarget';
import { detectPlatform } from '../../src/platform';
import type { FileDropEvent } from '../../src/platform/types';
import '../../src/styles/index.css';

const services = createAppServices(detectPlatform(window));

function describeDrop(event: FileDropEvent): string {
  return event.type === 'leave' ? 'leave' : `${event.type}${'paths' in event ? ` ${event.paths.join(',')}` : ''}`;
}

function Probe() {
  const [dialog, setDialog] = useState(false);
  const [model, setModel] = useState('a');
  const [aspect, setAspect] = useState('1:1');
  const [chosen, setChosen] = useState('');
  const [zoneEvents, setZoneEvents] = useState<string[]>([]);
  const [looseEvents, setLooseEvents] = useState<string[]>([]);
  const zone = useRef<HTMLDivElement>(null);
  useDropTarget(services.drops, (event) => setZoneEvents((list) => [...list, describeDrop(event)]), { host: zone });
  useDropTarget(services.drops, (event) => setLooseEvents((list) => [...list, describeDrop(event)]));

  return (
    <main style={{ padding: 24, display: 'grid', gap: 16, justifyItems: 'start' }}>
      <ActionMenu
        label="页面菜单"
        items={[
          { label: '停用项', disabled: true },
          { label: '重命名', action: () => setChosen('重命名') },
          { label: '导出', action: () => setChosen('导出') },
        ]}
      />
      <output data-testid="chosen">{chosen}</output>
      <Select value={aspect} aria-label="画幅" onChange={(e) => setAspect(e.target.value)}>
        <option value="1:1">1:1</option>
        <option value="4:3">4:3</option>
        <option value="16:9">16:9</option>
      </Select>
      <button type="button" className="button secondary" onClick={() => setDialog(true)}>
        打开对话框
      </button>
      <div ref={zone} data-testid="drop-zone" style={{ width: 200, height: 120, border: '1px dashed #999' }}>
        {zoneEvents.join(' | ')}
      </div>
      <output data-testid="loose-drops">{looseEvents.join(' | ')}</output>
      <ExitPresence>
        {dialog ? (
          <ModalDialog title="对话框" onClose={() => setDialog(false)} footer={<button type="button" className="button primary">保存</button>}>
            <input aria-label="名称" />
            <ActionMenu label="更多操作" items={[{ label: '复制' }, { label: '删除', danger: true }]} />
            {/* The select is next to the dialog's last control, where its Tab once wrapped round. */}
            <Select value={model} aria-label="模型" onChange={(e) => setModel(e.target.value)}>
              <option value="a">模型甲</option>
              <option value="b">模型乙</option>
            </Select>
          </ModalDialog>
        ) : null}
      </ExitPresence>
    </main>
  );
}

const container = document.getElementById('root');
if (container) {
  createRoot(container).render(
    <StrictMode>
      <Probe />
    </StrictMode>,
  );
}
