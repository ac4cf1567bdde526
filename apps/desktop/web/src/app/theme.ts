// Applies the chosen theme to the root element; "system" follows the web
// view's colour-scheme preference, also when it changes while running.
import { useEffect } from 'react';
import { desktopPlatform } from '../backend/platform';
import { useUi, type Theme } from '../stores/ui';

/**
 * Each theme's --bg-app (a unit test holds them to the style sheet): the
 * shell paints the window in the last one before the page has drawn, so a
 * start shows no light flash in the dark theme, nor a dark one in the light.
 */
export const WINDOW_BACKGROUND = { dark: '#1c1b18', light: '#faf9f5' } as const;

const LIGHT_QUERY = '(prefers-color-scheme: light)';

function prefersLight(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia(LIGHT_QUERY).matches;
}

export function resolveTheme(theme: Theme, light = prefersLight()): 'light' | 'dark' {
  if (theme === 'light') return 'light';
  if (theme === 'system') return light ? 'light' : 'dark';
  return 'dark';
}

export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  const resolved = resolveTheme(theme);
  root.dataset.theme = resolved;
  void desktopPlatform()
    .then((p) => p?.setWindowBackground(WINDOW_BACKGROUND[resolved]))
    .catch(() => {});
}

export function useThemeEffect(): void {
  const theme = useUi((s) => s.theme);
  useEffect(() => {
    applyTheme(theme);
    if (theme !== 'system' || typeof window.matchMedia !== 'function') return;
    const media = window.matchMedia(LIGHT_QUERY);
    const follow = () => applyTheme('system');
    media.addEventListener('change', follow);
    return () => media.removeEventListener('change', follow);
  }, [theme]);
}
