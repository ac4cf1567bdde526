// Applies the chosen theme to the root element; "system" follows the web
// view's colour-scheme preference, also when it changes while running.
import { useEffect } from 'react';
import { useUi, type Theme } from '../stores/ui';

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
  root.dataset.theme = resolveTheme(theme);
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
