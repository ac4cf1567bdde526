import type { QueryClient } from '@tanstack/react-query';
import { Providers } from './providers';
import { Shell } from './shell/Shell';

export function App({ client }: { client: QueryClient }) {
  return (
    <Providers client={client}>
      <Shell />
    </Providers>
  );
}
