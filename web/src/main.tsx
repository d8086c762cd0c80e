import { StrictMode, useEffect } from 'react';
import { createRoot } from 'react-dom/client';
import { AppErrorBoundary } from './app/AppErrorBoundary';
import { AppRoot, createAppServices } from './app/AppRoot';
import { revealFrames, revealWindowOnce } from './app/reveal';
import { loadInterfaceFaces } from './lib/faces';
import { systemClock } from './lib/services';
import { detectPlatform } from './platform';
import './styles/index.css';

// Start-up marks, read by the launch benchmark through the shell.
performance.mark('lumidra-script');

function MountMark(): null {
  useEffect(() => void performance.mark('lumidra-root-mounted'), []);
  return null;
}

let markRevealed = (): void => undefined;
const revealed = new Promise<void>((resolve) => {
  markRevealed = resolve;
});
// The faces of every weight the first frame draws, right after the start-up loads that follow the
// reveal have gone out (a turn later), so that they are in hand when the create page is laid out.
void revealed.then(() =>
  setTimeout(() => {
    if (document.fonts) loadInterfaceFaces(document.fonts, 'Lumidra Sans');
  }, 0),
);
const platform = detectPlatform(window);
const services = createAppServices(platform, { revealed });
const container = document.getElementById('root');
if (container) {
  createRoot(container).render(
    <StrictMode>
      <AppErrorBoundary>
        <AppRoot services={services} />
      </AppErrorBoundary>
      <MountMark />
    </StrictMode>,
  );
}
revealWindowOnce(
  () => {
    performance.mark('lumidra-reveal');
    try {
      return platform.window.show();
    } finally {
      document.documentElement.dataset.revealed = '';
      markRevealed();
    }
  },
  revealFrames(window),
  systemClock,
);
