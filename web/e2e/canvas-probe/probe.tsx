// The canvas page on a page of its own over an in-memory runner, with the
// real style sheet, for the browser tests (e2e/canvas.mjs). Not shipped.
import { StrictMode, useState } from 'react';
import { createRoot } from 'react-dom/client';
import type { CatalogModel } from '../../src/components/catalog';
import { memoryPreferences } from '../../src/lib/services';
import { CanvasPage } from '../../src/canvas/page/CanvasPage';
import type { CanvasMediaPort } from '../../src/canvas/page/pageServices';
import { renderCounter } from '../../src/canvas/page/CanvasNodeView';
import { probeVideo } from '../../src/canvas/videoProbe';
import { createDropRouter, elementVisible } from '../../src/components/dropRouter';
import type { FileDropEvent } from '../../src/platform/types';
import { memoryRunner } from '../../src/canvas/page/runnerPort';
import '../../src/styles/index.css';

const runner = memoryRunner();
const models: CatalogModel[] = [
  { id: 'img-1', name: '图像一号', status: 'enabled', aspects: ['1:1', '3:4'], imageSizes: ['2K'], prices: [{ quality: '2k', credits: 10 }], capabilities: { supportsImageReferences: true, maxImageReferences: 4 } },
];
const videoModels: CatalogModel[] = [
  {
    id: 'vid-1', name: '视频一号', mediaType: 'video', status: 'enabled', prices: [{ quality: 'vref0|720p:5', credits: 40 }, { quality: 'vref1|720p:5', credits: 60 }],
    capabilities: { supportedMethods: ['omni'], supportsImageReferences: true, maxImageReferences: 4, supportsVideoReferences: true, maxVideoReferences: 1, aspectRatios: ['16:9'], resolutions: ['720p'], durationsSeconds: [5] },
  },
];
const clipboard: string[] = [];
// What the tests script: the files a picker returns, the clipboard's media, the last requests.
const probe = {
  runner,
  clipboard,
  nextFiles: [] as string[],
  clipboardItems: [] as Record<string, unknown>[],
  requests: [] as unknown[],
  drop: (_event: FileDropEvent) => undefined as void,
  probeVideo,
  renderCounter,
  setTaskStates: (_states: Map<string, unknown>) => undefined as void,
};
(window as unknown as { __canvasProbe: unknown }).__canvasProbe = probe;

const item = (path: string) => ({
  id: path,
  name: path.split('/').pop(),
  localPath: path,
  thumbnail: '',
  mediaKind: /\.(mp4|mov)$/i.test(path) ? 'video' : 'image',
  sizeBytes: 1000,
  width: 400,
  height: 300,
});
const media: CanvasMediaPort = {
  async importCanvasMediaPaths(paths, source) {
    probe.requests.push({ command: 'import_canvas_media_paths', paths, source });
    if (paths.some((p) => p.includes('big'))) throw new Error('单个视频不能超过 50 MB。');
    return paths.map(item);
  },
  async pasteCanvasMediaFromClipboard() {
    probe.requests.push({ command: 'paste_canvas_media_from_clipboard' });
    return probe.clipboardItems;
  },
  async importReferencePaths(paths) {
    return paths.map(item);
  },
  async pasteReferenceFromClipboard() {
    return probe.clipboardItems;
  },
  async openFiles() {
    return probe.nextFiles;
  },
  async splitImageGrid(request) {
    probe.requests.push({ command: 'split_image_grid', request });
    const assets = [];
    for (let row = 0; row < request.rows; row++) for (let column = 0; column < request.columns; column++) assets.push({ ...item(`/tiles/${row}-${column}.png`), row, column, width: 200, height: 200 });
    return { assets };
  },
  probeVideo: async () => ({ width: 320, height: 180, durationSeconds: 2, thumbnail: '' }),
  measure: async () => ({ width: 400, height: 300 }),
  drops: createDropRouter({
    subscribe: async (handler) => {
      probe.drop = handler;
      return () => undefined;
    },
    devicePixelRatio: () => window.devicePixelRatio,
    visualViewport: () => window.visualViewport,
    isVisible: elementVisible,
  }),
};

function Probe() {
  const [taskStates, setTaskStates] = useState<ReadonlyMap<string, unknown>>(new Map());
  probe.setTaskStates = setTaskStates;
  return (
    <CanvasPage
      runner={runner}
      taskStates={taskStates}
      catalogModels={models}
      videoCatalogModels={videoModels}
      services={{
        preferences: memoryPreferences(),
        toAssetUrl: (p) => `/asset/${encodeURIComponent(p)}`,
        // videos under /media/ are real files beside the page (the tests put them there)
        toMediaUrl: (p) => (p.startsWith('/media/') ? p : `/asset/${encodeURIComponent(p)}`),
        writeClipboardText: async (text) => void clipboard.push(text),
        media,
        getImagePreview: async ({ path, size }) => {
          probe.requests.push({ command: 'get_image_preview', path, size });
          return { path: `/previews/${size}${path}` };
        },
      }}
    />
  );
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Probe />
  </StrictMode>,
);
