// What the composer's fields hold, as one state: the sending account, the
// three recipient lists with the text still typed in each, which of Cc and
// Bcc are shown, the subject and the body. Changed only by the actions of
// composerReducer.
import { useReducer } from 'react';
import type { EmailAddress } from '../../../backend/types';
import type { DraftPrefill } from '../../../stores/navigation';

export type Field = 'To' | 'Cc' | 'Bcc';
export const FIELDS: readonly Field[] = ['To', 'Cc', 'Bcc'];

export type Recipients = Record<Field, EmailAddress[]>;

export interface ComposerFields {
  accountId: string;
  recipients: Recipients;
  /** What is typed in each recipient field and not yet a recipient. */
  typed: Record<Field, string>;
  shown: { Cc: boolean; Bcc: boolean };
  subject: string;
  body: string;
}

export type ComposerAction =
  | { type: 'account chosen'; accountId: string }
  | { type: 'recipients changed'; field: Field; value: EmailAddress[] }
  | { type: 'text typed'; field: Field; text: string }
  | { type: 'field shown'; field: 'Cc' | 'Bcc' }
  | { type: 'subject typed'; value: string }
  | { type: 'body typed'; value: string }
  /** The typed text was read into `recipients`: each field that held text takes its list, and its text goes. */
  | { type: 'typed taken'; recipients: Recipients };

export function composerFields(draft: DraftPrefill): ComposerFields {
  return {
    accountId: draft.accountId ?? '',
    recipients: { To: draft.to ?? [], Cc: draft.cc ?? [], Bcc: draft.bcc ?? [] },
    typed: { To: '', Cc: '', Bcc: '' },
    shown: { Cc: (draft.cc?.length ?? 0) > 0, Bcc: (draft.bcc?.length ?? 0) > 0 },
    subject: draft.subject ?? '',
    body: draft.textBody ?? '',
  };
}

export function composerReducer(state: ComposerFields, action: ComposerAction): ComposerFields {
  switch (action.type) {
    case 'account chosen':
      return { ...state, accountId: action.accountId };
    case 'recipients changed':
      return { ...state, recipients: { ...state.recipients, [action.field]: action.value } };
    case 'text typed':
      return { ...state, typed: { ...state.typed, [action.field]: action.text } };
    case 'field shown':
      return { ...state, shown: { ...state.shown, [action.field]: true } };
    case 'subject typed':
      return { ...state, subject: action.value };
    case 'body typed':
      return { ...state, body: action.value };
    case 'typed taken': {
      const recipients = { ...state.recipients };
      const typed = { ...state.typed };
      for (const field of FIELDS) {
        if (!state.typed[field].trim()) continue;
        recipients[field] = action.recipients[field];
        typed[field] = '';
      }
      return { ...state, recipients, typed };
    }
  }
}

/** Nothing typed anywhere: closing saves no draft. */
export function isEmptyMessage({ recipients, typed, subject, body }: ComposerFields): boolean {
  return FIELDS.every((f) => !recipients[f].length && !typed[f].trim()) && !subject.trim() && !body.trim();
}

export function useComposerFields(draft: DraftPrefill) {
  return useReducer(composerReducer, draft, composerFields);
}
