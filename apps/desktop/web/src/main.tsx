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
import { createQueryClient } from './queries/client';
import { useUi } from './stores/ui';

// Inside the shell the event function must exist as soon as the page has
// loaded, before the on-demand back end arrives.
if (isDesktopRuntime) eventInbox();

const root = document.getElementById('root');
if (!root) throw new Error('missing #root element');

applyTheme(useUi.getState().theme);

createRoot(root).render(
  <StrictMode>
    <App client={createQueryClient()} />
  </StrictMode>,
);
