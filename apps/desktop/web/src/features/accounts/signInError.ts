// What a failed sign-in says to the user: a sentence about what went wrong,
// read from the core's error text, which itself stays on a details line
// (a server's reply body is JSON, no sentence at all).

/** The sign-in step that failed; the same refusal means different things in each. */
export type SignInStep = 'discover' | 'password' | 'code' | 'resend' | 'sso';

export interface SignInFailure {
  sentence: string;
  /** The core's text, unchanged. */
  detail: string;
}

const REFUSED: Record<SignInStep, string> = {
  discover: 'The server refused to say how to sign in.',
  password: "The email or password wasn't accepted.",
  code: "The verification code wasn't accepted. Check it, or send a new one.",
  resend: "A new code couldn't be sent. Go back and sign in again.",
  sso: 'The sign-in provider refused the sign-in.',
};

/** The error codes servers put in a refusal's body that say more than its status. */
const CODES: Record<string, string> = {
  invalid_credentials: "The email or password wasn't accepted.",
  invalid_code: "The verification code wasn't accepted. Check it, or send a new one.",
  invalid_mfa_token: 'This sign-in has expired. Go back and sign in again.',
  expired_mfa_token: 'This sign-in has expired. Go back and sign in again.',
  account_locked: 'This account is locked. Ask your administrator.',
  account_disabled: 'This account is disabled. Ask your administrator.',
};

/** The "error" (or "code") member of a JSON body, when it is one. */
function bodyCode(body: string): string | null {
  try {
    const value: unknown = JSON.parse(body);
    if (value && typeof value === 'object') {
      const code = (value as Record<string, unknown>).error ?? (value as Record<string, unknown>).code;
      if (typeof code === 'string') return code;
    }
  } catch {
    // Not JSON: the status alone speaks.
  }
  return null;
}

function refusal(status: number, body: string, step: SignInStep): string {
  const code = bodyCode(body);
  if (code && CODES[code]) return CODES[code]!;
  if (status === 401 || status === 403) return REFUSED[step];
  if (status === 404) return "This server doesn't offer sign-in at that address. Check the server URL.";
  if (status === 429) return 'Too many attempts. Wait a moment, then try again.';
  if (status >= 500) return 'The server had a problem. Try again in a moment.';
  return `The server refused the sign-in (${status}).`;
}

export function signInFailure(raw: string, step: SignInStep): SignInFailure {
  const detail = raw.trim();
  const status = /^server returned (\d{3}):\s*([\s\S]*)$/.exec(detail);
  let sentence: string;
  if (status) sentence = refusal(Number(status[1]), status[2]!, step);
  else if (/^network error:/i.test(detail) || /could not reach|couldn't reach|unreachable/i.test(detail)) {
    sentence = "Couldn't reach the server. Check the address and your connection.";
  } else if (/^malformed response from server:/.test(detail)) sentence = "The server's answer couldn't be read. Is this the right server?";
  else if (/^sign-in was not completed in time/.test(detail)) sentence = "The sign-in wasn't finished in time. Try again.";
  else if (/^sign-in response did not match/.test(detail)) sentence = "The browser's answer didn't belong to this sign-in. Try again.";
  else if (/^could not open the system browser/.test(detail)) sentence = "Couldn't open your web browser for the sign-in.";
  else if (/^sign-in failed: /.test(detail)) {
    // The provider's own description, which is meant for people.
    const said = detail.slice('sign-in failed: '.length).trim();
    sentence = said ? `The sign-in provider said: ${said.replace(/[.!]?$/, '.')}` : REFUSED.sso;
  } else sentence = step === 'discover' ? "Couldn't check the server." : "Couldn't sign in.";
  return { sentence, detail };
}
