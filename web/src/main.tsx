import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppErrorBoundary } from './app/AppErrorBoundary';
import { AppRoot, createAppServices } from './app/AppRoot';
import { revealFrames, revealWindowOnce } from './app/reveal';
import { systemClock } from './lib/services';
import { detectPlatform } from './platform';
import './styles/index.css';

const platform = detectPlatform(window);
const services = createAppServices(platform);
const container = document.getElementById('root');
if (container) {
  createRoot(container).render(
    <StrictMode>
      <AppErrorBoundary>
        <AppRoot services={services} />
      </AppErrorBoundary>
    </StrictMode>,
  );
}
revealWindowOnce(() => platform.window.show(), revealFrames(window), systemClock);
