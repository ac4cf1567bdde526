// While the server refuses the stored credentials, a banner says so above
// the views and offers to sign in again; the changes the user makes
// meanwhile wait on this device. It goes once the core reports a request
// that succeeded. Likewise while the system keychain cannot give the stored
// keys: the banner gives its words and asks the core to read it again.
import { useQueryClient } from '@tanstack/react-query';
import { Suspense, useEffect, useState } from 'react';
import type { SignInIdentity } from '../../backend/types';
import { Dialog } from '../../components/Dialog';
import { Banner } from '../../components/small';
import { AccountConnectForm } from '../lazyViews';
import { backendClient } from '../../queries/backendClient';
import { keys } from '../../queries/keys';
import { useSyncStatus } from '../../stores/syncStatus';

export const AUTH_FAILED_TEXT =
  'The server refused your sign-in. Nothing reaches it until you sign in again; your changes wait on this device.';

/** The keychain's own words, what it costs, and what to do. */
export const keychainText = (words: string) =>
  `The system keychain could not give Vantle your sign-in (${words}), so nothing reaches the server. Your changes wait on this device; unlock the keychain and try again.`;

export function AuthBanner() {
  const refused = useSyncStatus((s) => s.authFailed);
  const keychain = useSyncStatus((s) => s.keychainError);
  // The core reads the keychain again; its answer comes back in the status.
  const [retrying, setRetrying] = useState(false);
  const retry = () => {
    if (retrying) return;
    setRetrying(true);
    void backendClient()
      .then((backend) => backend.reconnect())
      .catch(() => {})
      .finally(() => setRetrying(false));
  };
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
    void backendClient()
      .then((backend) => backend.getSignInIdentity())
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
      ) : keychain ? (
        <Banner tone="danger" action={{ label: retrying ? 'Trying…' : 'Try again', onClick: retry }}>
          {keychainText(keychain)}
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
