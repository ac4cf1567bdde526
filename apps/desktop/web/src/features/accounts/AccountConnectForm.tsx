// Sign-in, driven by the server: the user types the server's address, the
// core says which methods it offers, then single sign-on buttons, the
// password form, or both; a password sign-in may go on with a one-time code.
// The form calls the sign-in commands itself and only reports the outcome.
import { useState, type FormEvent, type ReactNode } from 'react';
import { getTransport } from '../../backend';
import type { LoginMethod } from '../../backend/types';
import { Button } from '../../components/Button';
import { Input } from '../../components/controls';
import { errorText } from '../../lib/errors';
import { signInFailure, type SignInFailure, type SignInStep } from './signInError';

export const PASSKEY_ONLY_MESSAGE =
  "This account only has passkey (WebAuthn) sign-in configured, which vantle doesn't support yet — use the web login instead.";
export const DISCOVERY_FALLBACK_PREFIX = "Couldn't check server capabilities, showing password only: ";

const PASSWORD_ONLY: LoginMethod[] = [{ type: 'password' }];
const text = errorText;
/** A failure of the core as a sentence, with its own text kept for the details line. */
const failed = (err: unknown, step: SignInStep): SignInFailure => signInFailure(text(err), step);
/** A message of the form itself: a sentence already. */
const said = (sentence: string): SignInFailure => ({ sentence, detail: '' });

function Field({ id, label, error, children }: { id: string; label: string; error?: string | null; children: ReactNode }) {
  return (
    <div className="form-field">
      <label htmlFor={id} className="form-label">
        {label}
      </label>
      {children}
      {error ? (
        <p className="form-error" id={`${id}-error`}>
          {error}
        </p>
      ) : null}
    </div>
  );
}

export function AccountConnectForm({
  onDone,
  submitLabel = 'Connect',
  initial,
}: {
  onDone(): void;
  submitLabel?: string;
  /** What the fields start with: signing in again, the stored server and address. */
  initial?: { server: string; email: string };
}) {
  const [server, setServer] = useState(initial?.server ?? '');
  const [serverError, setServerError] = useState<string | null>(null);
  const [methods, setMethods] = useState<LoginMethod[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<SignInFailure | null>(null);
  const [email, setEmail] = useState(initial?.email ?? '');
  const [password, setPassword] = useState('');
  const [fieldErrors, setFieldErrors] = useState<{ email?: string; password?: string }>({});
  const [mfaToken, setMfaToken] = useState<string | null>(null);
  const [code, setCode] = useState('');
  const [resendStatus, setResendStatus] = useState<SignInFailure | null>(null);
  const [ssoProvider, setSsoProvider] = useState<string | null>(null);
  const host = server.trim();
  const step = !methods ? 'server' : mfaToken ? 'code' : 'methods';

  const busyWhile = async (work: () => Promise<void>) => {
    setError(null);
    setBusy(true);
    try {
      await work();
    } finally {
      setBusy(false);
    }
  };

  const discover = (e: FormEvent) => {
    e.preventDefault();
    if (!host) {
      setServerError('Server URL is required');
      return;
    }
    void busyWhile(async () => {
      try {
        const found = await (await getTransport()).invoke('discover_login_methods', { host });
        setMethods(found.length ? found : PASSWORD_ONLY);
      } catch (err) {
        setMethods(PASSWORD_ONLY);
        const failure = failed(err, 'discover');
        setError({ ...failure, sentence: DISCOVERY_FALLBACK_PREFIX + failure.sentence });
      }
    });
  };

  const back = () => {
    setMethods(null);
    setMfaToken(null);
    setCode('');
    setResendStatus(null);
    setError(null);
    setFieldErrors({});
    setServerError(null);
  };

  const signIn = (e: FormEvent) => {
    e.preventDefault();
    const errors: { email?: string; password?: string } = {};
    if (!email.trim()) errors.email = 'Email is required';
    if (password === '') errors.password = 'Password is required';
    setFieldErrors(errors);
    if (errors.email || errors.password) return;
    void busyWhile(async () => {
      try {
        const result = await (await getTransport()).invoke('login_password', { args: { host, email: email.trim(), password } });
        if (result.kind === 'connected') onDone();
        else if (result.webauthnOnly) setError(said(PASSKEY_ONLY_MESSAGE));
        else {
          setMfaToken(result.mfaToken);
          setResendStatus(null);
        }
      } catch (err) {
        setError(failed(err, 'password'));
      }
    });
  };

  const sso = (provider: string) => {
    setSsoProvider(provider);
    void busyWhile(async () => {
      try {
        await (await getTransport()).invoke('login_oidc', { args: { host, provider } });
        onDone();
      } catch (err) {
        setError(failed(err, 'sso'));
      } finally {
        setSsoProvider(null);
      }
    });
  };

  const verify = (e: FormEvent) => {
    e.preventDefault();
    if (!code.trim()) {
      setError(said('Enter the verification code'));
      return;
    }
    void busyWhile(async () => {
      try {
        await (await getTransport()).invoke('verify_mfa_code', { args: { host, mfaToken: mfaToken!, code: code.trim() } });
        onDone();
      } catch (err) {
        setError(failed(err, 'code'));
      }
    });
  };

  const resend = () => {
    setError(null);
    void getTransport()
      .then((t) => t.invoke('resend_mfa_code', { args: { host, mfaToken: mfaToken! } }))
      .then(
        () => setResendStatus(said('Code sent.')),
        (err: unknown) => setResendStatus(failed(err, 'resend')),
      );
  };

  const alert = error ? (
    <div className="form-alert" role="alert">
      <p className="form-alert-sentence">{error.sentence}</p>
      {error.detail ? (
        <p className="form-alert-detail" data-selectable="">
          Details: {error.detail}
        </p>
      ) : null}
    </div>
  ) : null;

  if (step === 'server') {
    return (
      <form className="connect-form" onSubmit={discover} noValidate>
        <Field id="connect-server" label="Server URL" error={serverError}>
          <Input
            id="connect-server"
            placeholder="https://mail.example.com"
            value={server}
            disabled={busy}
            autoFocus
            onChange={(e) => {
              setServer(e.target.value);
              setServerError(null);
            }}
          />
        </Field>
        <Button type="submit" variant="solid" disabled={busy}>
          {busy ? 'Checking…' : 'Continue'}
        </Button>
        {alert}
      </form>
    );
  }

  if (step === 'code') {
    return (
      <form className="connect-form" onSubmit={verify} noValidate>
        <button type="button" className="link-button" onClick={back}>
          ‹ Back
        </button>
        <Field id="connect-code" label="Verification code">
          <Input id="connect-code" placeholder="123456" autoFocus autoComplete="one-time-code" value={code} disabled={busy} onChange={(e) => setCode(e.target.value)} />
        </Field>
        <Button type="submit" variant="solid" disabled={busy}>
          {busy ? 'Verifying…' : 'Verify'}
        </Button>
        <button type="button" className="link-button" onClick={resend}>
          Resend code
        </button>
        {resendStatus ? (
          <p className="form-hint">
            {resendStatus.sentence}
            {resendStatus.detail ? <span className="form-alert-detail" data-selectable="">{` Details: ${resendStatus.detail}`}</span> : null}
          </p>
        ) : null}
        {alert}
      </form>
    );
  }

  const oidc = methods!.filter((m): m is Extract<LoginMethod, { type: 'oidc' }> => m.type === 'oidc');
  const hasPassword = methods!.some((m) => m.type === 'password');
  return (
    <div className="connect-form">
      <button type="button" className="link-button" onClick={back}>
        ‹ Change server
      </button>
      {oidc.map((m) => (
        <Button key={m.provider} className="sso-button" disabled={busy} onClick={() => sso(m.provider)}>
          {m.iconUrl ? <img className="sso-icon" src={m.iconUrl} alt="" width={16} height={16} /> : null}
          {ssoProvider === m.provider ? 'Waiting for browser sign-in…' : `Continue with ${m.displayName}`}
        </Button>
      ))}
      {oidc.length && hasPassword ? <div className="form-divider">or</div> : null}
      {hasPassword ? (
        <form className="connect-password" onSubmit={signIn} noValidate>
          <Field id="connect-email" label="Email" error={fieldErrors.email}>
            <Input
              id="connect-email"
              type="email"
              placeholder="you@example.com"
              autoFocus
              value={email}
              disabled={busy}
              onChange={(e) => {
                setEmail(e.target.value);
                setFieldErrors((f) => ({ ...f, email: undefined }));
              }}
            />
          </Field>
          <Field id="connect-password" label="Password" error={fieldErrors.password}>
            <Input
              id="connect-password"
              type="password"
              value={password}
              disabled={busy}
              onChange={(e) => {
                setPassword(e.target.value);
                setFieldErrors((f) => ({ ...f, password: undefined }));
              }}
            />
          </Field>
          <Button type="submit" variant="solid" disabled={busy}>
            {busy ? 'Connecting…' : submitLabel}
          </Button>
        </form>
      ) : null}
      {alert}
    </div>
  );
}
