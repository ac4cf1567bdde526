// What every surface of the page runs inside: the one query cache, tooltips,
// toasts, and the theme.
import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { ToastProvider } from '../components/Toast';
import { TooltipProvider } from '../components/Tooltip';
import { useThemeEffect } from './theme';

function ThemeEffect() {
  useThemeEffect();
  return null;
}

export function Providers({ client, children }: { client: QueryClient; children: ReactNode }) {
  return (
    <QueryClientProvider client={client}>
      <TooltipProvider>
        <ToastProvider>
          <ThemeEffect />
          {children}
        </ToastProvider>
      </TooltipProvider>
    </QueryClientProvider>
  );
}
