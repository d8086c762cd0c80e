// The canvas page on a page of its own over an in-memory runner, with the
// real style sheet, for the browser tests (e2e/canvas.mjs). Not shipped.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import type { CatalogModel } from '../../src/components/catalog';
import { memoryPreferences } from '../../src/lib/services';
import { CanvasPage } from '../../src/canvas/page/CanvasPage';
import { memoryRunner } from '../../src/canvas/page/runnerPort';
import '../../src/styles/index.css';

const runner = memoryRunner();
const models: CatalogModel[] = [
  { id: 'img-1', name: '图像一号', status: 'enabled', aspects: ['1:1', '3:4'], imageSizes: ['2K'], prices: [{ quality: '2k', credits: 10 }], capabilities: { supportsImageReferences: true, maxImageReferences: 4 } },
];
const clipboard: string[] = [];
(window as unknown as { __canvasProbe: unknown }).__canvasProbe = { runner, clipboard };

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <CanvasPage
      runner={runner}
      catalogModels={models}
      services={{
        preferences: memoryPreferences(),
        toAssetUrl: (p) => `/asset/${encodeURIComponent(p)}`,
        toMediaUrl: (p) => `/asset/${encodeURIComponent(p)}`,
        writeClipboardText: async (text) => void clipboard.push(text),
      }}
    />
  </StrictMode>,
);
