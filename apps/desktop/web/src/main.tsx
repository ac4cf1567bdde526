// The page's entry: fonts and styles, the shell's event function, the theme
// before the first paint, then the application in #root.
import '@fontsource-variable/inter';
import '@fontsource-variable/jetbrains-mono';
import './styles/index.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { applyTheme } from './app/theme';
import { eventInbox, isDesktopRuntime } from './backend/bridge';
import { loadFirstView } from './app/firstLoad';
import { markStartup, reportFirstView } from './app/firstView';
import { preloadLikelyViews } from './app/lazyViews';
import { createQueryClient } from './queries/client';
import { useUi } from './stores/ui';

// The first view's two faces are asked for now: the frame drawn before the
// script shows text in the one only, and the other (the rows' times, the
// counts, the status bar) would be fetched only once the rows are laid out,
// which lays them out once more when it arrives.
for (const face of ['1em "Inter Variable"', '1em "JetBrains Mono Variable"']) {
  document.fonts?.load(face).catch(() => {});
}

// Inside the shell the event function must exist as soon as the page has
// loaded, before the on-demand back end arrives.
if (isDesktopRuntime) {
  markStartup('modules evaluated');
  eventInbox();
}

const root = document.getElementById('root');
if (!root) throw new Error('missing #root element');

applyTheme(useUi.getState().theme);
const client = createQueryClient();
if (isDesktopRuntime) reportFirstView(root, preloadLikelyViews);
else preloadLikelyViews();

// The first render waits a moment for the first view's reads, which take a
// few milliseconds from the local store: rendering the frame first would
// hold their answers up, and the rows would need a render of their own.
// A store that is slow to answer (a long upgrade, a busy disk) gets the
// frame with its placeholders after FIRST_VIEW_WAIT_MS. On a busy machine
// the three answers can take a few hundred milliseconds to come back, and
// a placeholder render started meanwhile holds them up for as long as it
// runs; the frame of index.html is on screen all the while.
const FIRST_VIEW_WAIT_MS = 500;
void Promise.race([loadFirstView(client), new Promise((done) => setTimeout(done, FIRST_VIEW_WAIT_MS))]).then(() => {
  createRoot(root).render(
    <StrictMode>
      <App client={client} />
    </StrictMode>,
  );
  if (isDesktopRuntime) markStartup('first render queued');
});
