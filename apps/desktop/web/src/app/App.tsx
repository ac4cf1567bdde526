import type { QueryClient } from '@tanstack/react-query';
import { Providers } from './providers';
import { Shell } from './shell/Shell';
import { UpgradeNotice } from './UpgradeNotice';

export function App({ client }: { client: QueryClient }) {
  return (
    <Providers client={client}>
      <Shell />
      <UpgradeNotice />
    </Providers>
  );
}
