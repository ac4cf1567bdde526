// Sign-in, driven by the server: the user types the server's address, the
// core says which methods it offers, then single sign-on buttons, the
// password form, or both; a password sign-in may go on with a one-time code.
// The form calls the sign-in commands itself (through the back end) and
// only reports the outcome; what it shows is one state, changed by the
// reducer below as the user types and the core answers.
import { useReducer, type FormEvent, type ReactNode } from 'react';
import type { LoginMethod } from '../../backend/types';
import { backendClient } from '../../queries/backendClient';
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

type FieldErrors = { email?: string; password?: string };

interface SignInState {
  server: string;
  serverError: string | null;
  /** What the server offers; null until asked (the server step). */
  methods: LoginMethod[] | null;
  busy: boolean;
  error: SignInFailure | null;
  email: string;
  password: string;
  fieldErrors: FieldErrors;
  /** Set once a password sign-in asks for a one-time code (the code step). */
  mfaToken: string | null;
  code: string;
  resendStatus: SignInFailure | null;
  /** The single sign-on waiting for the browser. */
  ssoProvider: string | null;
}

type SignInAction =
  | { type: 'server typed'; value: string }
  | { type: 'server missing' }
  | { type: 'email typed'; value: string }
  | { type: 'password typed'; value: string }
  | { type: 'code typed'; value: string }
  | { type: 'fields checked'; errors: FieldErrors }
  | { type: 'asking' }
  | { type: 'answered' }
  | { type: 'methods found'; methods: LoginMethod[]; error?: SignInFailure }
  | { type: 'code needed'; mfaToken: string }
  | { type: 'failed'; error: SignInFailure }
  | { type: 'sso started'; provider: string }
  | { type: 'sso ended' }
  | { type: 'resend asked' }
  | { type: 'resend answered'; status: SignInFailure }
  | { type: 'back' };

function initialState(initial?: { server: string; email: string }): SignInState {
  return {
    server: initial?.server ?? '',
    serverError: null,
    methods: null,
    busy: false,
    error: null,
    email: initial?.email ?? '',
    password: '',
    fieldErrors: {},
    mfaToken: null,
    code: '',
    resendStatus: null,
    ssoProvider: null,
  };
}

function signInReducer(state: SignInState, action: SignInAction): SignInState {
  switch (action.type) {
    case 'server typed':
      return { ...state, server: action.value, serverError: null };
    case 'server missing':
      return { ...state, serverError: 'Server URL is required' };
    case 'email typed':
      return { ...state, email: action.value, fieldErrors: { ...state.fieldErrors, email: undefined } };
    case 'password typed':
      return { ...state, password: action.value, fieldErrors: { ...state.fieldErrors, password: undefined } };
    case 'code typed':
      return { ...state, code: action.value };
    case 'fields checked':
      return { ...state, fieldErrors: action.errors };
    case 'asking':
      return { ...state, error: null, busy: true };
    case 'answered':
      return { ...state, busy: false };
    case 'methods found':
      return { ...state, methods: action.methods, error: action.error ?? state.error };
    case 'code needed':
      return { ...state, mfaToken: action.mfaToken, resendStatus: null };
    case 'failed':
      return { ...state, error: action.error };
    case 'sso started':
      return { ...state, ssoProvider: action.provider };
    case 'sso ended':
      return { ...state, ssoProvider: null };
    case 'resend asked':
      return { ...state, error: null };
    case 'resend answered':
      return { ...state, resendStatus: action.status };
    case 'back':
      return { ...state, methods: null, mfaToken: null, code: '', resendStatus: null, error: null, fieldErrors: {}, serverError: null };
  }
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
  const [state, dispatch] = useReducer(signInReducer, initial, initialState);
  const { server, serverError, methods, busy, error, email, password, fieldErrors, mfaToken, code, resendStatus, ssoProvider } = state;
  const host = server.trim();
  const step = !methods ? 'server' : mfaToken ? 'code' : 'methods';

  const busyWhile = async (work: () => Promise<void>) => {
    dispatch({ type: 'asking' });
    try {
      await work();
    } finally {
      dispatch({ type: 'answered' });
    }
  };

  const discover = (e: FormEvent) => {
    e.preventDefault();
    if (!host) {
      dispatch({ type: 'server missing' });
      return;
    }
    void busyWhile(async () => {
      try {
        const found = await (await backendClient()).discoverLoginMethods(host);
        dispatch({ type: 'methods found', methods: found.length ? found : PASSWORD_ONLY });
      } catch (err) {
        const failure = failed(err, 'discover');
        dispatch({
          type: 'methods found',
          methods: PASSWORD_ONLY,
          error: { ...failure, sentence: DISCOVERY_FALLBACK_PREFIX + failure.sentence },
        });
      }
    });
  };

  const back = () => dispatch({ type: 'back' });

  const signIn = (e: FormEvent) => {
    e.preventDefault();
    const errors: FieldErrors = {};
    if (!email.trim()) errors.email = 'Email is required';
    if (password === '') errors.password = 'Password is required';
    dispatch({ type: 'fields checked', errors });
    if (errors.email || errors.password) return;
    void busyWhile(async () => {
      try {
        const result = await (await backendClient()).loginPassword({ host, email: email.trim(), password });
        if (result.kind === 'connected') onDone();
        else if (result.webauthnOnly) dispatch({ type: 'failed', error: said(PASSKEY_ONLY_MESSAGE) });
        else dispatch({ type: 'code needed', mfaToken: result.mfaToken });
      } catch (err) {
        dispatch({ type: 'failed', error: failed(err, 'password') });
      }
    });
  };

  const sso = (provider: string) => {
    dispatch({ type: 'sso started', provider });
    void busyWhile(async () => {
      try {
        await (await backendClient()).loginOidc({ host, provider });
        onDone();
      } catch (err) {
        dispatch({ type: 'failed', error: failed(err, 'sso') });
      } finally {
        dispatch({ type: 'sso ended' });
      }
    });
  };

  const verify = (e: FormEvent) => {
    e.preventDefault();
    if (!code.trim()) {
      dispatch({ type: 'failed', error: said('Enter the verification code') });
      return;
    }
    void busyWhile(async () => {
      try {
        await (await backendClient()).verifyMfaCode({ host, mfaToken: mfaToken!, code: code.trim() });
        onDone();
      } catch (err) {
        dispatch({ type: 'failed', error: failed(err, 'code') });
      }
    });
  };

  const resend = () => {
    dispatch({ type: 'resend asked' });
    backendClient()
      .then((backend) => backend.resendMfaCode({ host, mfaToken: mfaToken! }))
      .then(
        () => dispatch({ type: 'resend answered', status: said('Code sent.') }),
        (err: unknown) => dispatch({ type: 'resend answered', status: failed(err, 'resend') }),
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
            onChange={(e) => dispatch({ type: 'server typed', value: e.target.value })}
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
          <Input
            id="connect-code"
            placeholder="123456"
            autoFocus
            autoComplete="one-time-code"
            value={code}
            disabled={busy}
            onChange={(e) => dispatch({ type: 'code typed', value: e.target.value })}
          />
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
            {resendStatus.detail ? (
              <span className="form-alert-detail" data-selectable="">{` Details: ${resendStatus.detail}`}</span>
            ) : null}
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
              onChange={(e) => dispatch({ type: 'email typed', value: e.target.value })}
            />
          </Field>
          <Field id="connect-password" label="Password" error={fieldErrors.password}>
            <Input
              id="connect-password"
              type="password"
              value={password}
              disabled={busy}
              onChange={(e) => dispatch({ type: 'password typed', value: e.target.value })}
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
