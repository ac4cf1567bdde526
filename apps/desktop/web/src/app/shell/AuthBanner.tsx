// While the server refuses the stored credentials, a banner says so above
// the views and offers to sign in again; the changes the user makes
// meanwhile wait on this device. It goes once the core reports a request
// that succeeded.
import { useQueryClient } from '@tanstack/react-query';
import { Suspense, useEffect, useState } from 'react';
import { getTransport } from '../../backend';
import type { SignInIdentity } from '../../backend/types';
import { Dialog } from '../../components/Dialog';
import { Banner } from '../../components/small';
import { AccountConnectForm } from '../lazyViews';
import { keys } from '../../queries/keys';
import { useSyncStatus } from '../../stores/syncStatus';

export const AUTH_FAILED_TEXT =
  'The server refused your sign-in. Nothing reaches it until you sign in again; your changes wait on this device.';

export function AuthBanner() {
  const refused = useSyncStatus((s) => s.authFailed);
  const client = useQueryClient();
  const [signingIn, setSigningIn] = useState(false);
  // The form starts from the stored server and address (undefined while they are read).
  const [identity, setIdentity] = useState<SignInIdentity | null | undefined>(undefined);
  useEffect(() => {
    if (!signingIn) {
      setIdentity(undefined);
      return;
    }
    let live = true;
    void getTransport()
      .then((transport) => transport.invoke('get_sign_in_identity', {}))
      .then(
        (found) => live && setIdentity(found),
        () => live && setIdentity(null),
      );
    return () => {
      live = false;
    };
  }, [signingIn]);
  return (
    <>
      {refused ? (
        <Banner tone="danger" action={{ label: 'Sign in again', onClick: () => setSigningIn(true) }}>
          {AUTH_FAILED_TEXT}
        </Banner>
      ) : null}
      <Dialog open={signingIn} onOpenChange={setSigningIn} title="Sign in again">
        <Suspense fallback={null}>
          {identity === undefined ? null : (
            <AccountConnectForm
              submitLabel="Sign in"
              {...(identity ? { initial: identity } : {})}
              onDone={() => {
                setSigningIn(false);
                void client.invalidateQueries({ queryKey: keys.accounts() });
              }}
            />
          )}
        </Suspense>
      </Dialog>
    </>
  );
}
