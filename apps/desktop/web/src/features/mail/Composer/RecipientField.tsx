// A row of recipient pills with a text input that suggests addresses from
// the core's recipient index.
import { X } from 'lucide-react';
import { useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import type { EmailAddress } from '../../../backend/types';
import { shownText } from '../../../backend/shownText';
import { Icon } from '../../../components/Icon';
import { Tooltip } from '../../../components/Tooltip';
import { useRecipientSuggestions } from '../../../queries/hooks';
import { displayName, insideQuotesOrBrackets } from '../lib/address';
import { AUTOCOMPLETE_LIMIT, commitCandidate, suggestionToTake, suggestionsFor, whyNotCommitted } from './recipients';

export function RecipientField({
  label,
  value,
  onChange,
  text,
  onTextChange,
  autoFocus,
  trailing,
}: {
  label: string;
  value: EmailAddress[];
  onChange(next: EmailAddress[]): void;
  /** What is typed and not yet a pill: the composer's, which reads it at Send. */
  text: string;
  onTextChange(text: string): void;
  autoFocus?: boolean;
  trailing?: ReactNode;
}) {
  const setText = onTextChange;
  const [highlight, setHighlight] = useState(0);
  const listId = useId();
  const errorId = useId();
  const { hits, current, now: suggestionsNow } = useRecipientSuggestions(text, AUTOCOMPLETE_LIMIT);
  const suggestions = text.trim() ? suggestionsFor(hits, value) : [];
  const open = suggestions.length > 0;
  useEffect(() => setHighlight(0), [text]);

  // Why the typed text was not committed, until it changes.
  const [refusal, setRefusal] = useState<string | null>(null);
  useEffect(() => setRefusal(null), [text]);

  const commit = (chosen?: EmailAddress): boolean => {
    const next = chosen
      ? { addresses: [chosen], refusal: null }
      : commitCandidate(text, suggestionToTake(text, suggestions[highlight], current));
    setRefusal(whyNotCommitted(text, next));
    if (!next.addresses.length) return false;
    onChange([...value, ...next.addresses]);
    setText('');
    setHighlight(0);
    return true;
  };

  // Tab goes on to the next field whatever it committed; a name typed faster
  // than its suggestions came still becomes the first suggestion once they do.
  const latest = useRef({ text, value });
  useEffect(() => {
    latest.current = { text, value };
  });
  const commitWhenSuggested = async (typed: string, { sayWhy = false } = {}) => {
    const hits = await suggestionsNow(typed).catch(() => []);
    const now = latest.current;
    // Only while the same text is still there: anything typed since is the user's.
    if (now.text !== typed) return;
    const first = suggestionsFor(hits, now.value)[0];
    if (!first) {
      if (sayWhy) setRefusal(whyNotCommitted(typed, commitCandidate(typed, undefined)));
      return;
    }
    onChange([...now.value, first]);
    setText('');
    setRefusal(null);
  };
  // The suggestions shown may still be those of an earlier text ("Erik
  // Johansson" for "j" while "jonas" is typed): unless the user moved to one
  // of them, a name typed waits for its own suggestions and takes the first.
  // An address typed whole is taken as typed (see suggestionToTake).
  const earlierTextsSuggestion = !current && highlight === 0 && suggestionToTake(text, suggestions[0], false) !== undefined;

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    const blank = !text.trim();
    // A comma inside a quoted name or an address in brackets is typed.
    const separator = (e.key === ',' || e.key === ';') && !insideQuotesOrBrackets(text);
    if ((e.key === 'Enter' || separator) && !blank && !e.ctrlKey && !e.metaKey) {
      e.preventDefault();
      if (earlierTextsSuggestion) void commitWhenSuggested(text, { sayWhy: true });
      else commit();
    } else if (e.key === 'Tab' && !blank) {
      if (earlierTextsSuggestion) void commitWhenSuggested(text);
      else if (!commit() && !current) void commitWhenSuggested(text);
    } else if (e.key === 'Backspace' && text === '' && value.length) {
      e.preventDefault();
      onChange(value.slice(0, -1));
    } else if (e.key === 'ArrowDown' && open) {
      e.preventDefault();
      setHighlight((h) => Math.min(suggestions.length - 1, h + 1));
    } else if (e.key === 'ArrowUp' && open) {
      e.preventDefault();
      setHighlight((h) => Math.max(0, h - 1));
    } else if (e.key === 'Escape' && text) {
      // Clearing the typed text is all this Esc does.
      e.preventDefault();
      e.stopPropagation();
      setText('');
    }
  };

  return (
    <div className="recipient-field">
      <span className="field-label">{label}</span>
      <div className="recipient-pills">
        {value.map((a, i) => (
          <span key={`${a.email}-${i}`} className="pill">
            {/* What is typed or pasted is shown as the pasted text reads, never as its direction controls would turn it. */}
            <Tooltip content={shownText(a.email)}>
              <bdi>{shownText(displayName(a))}</bdi>
            </Tooltip>
            <button
              type="button"
              className="pill-remove"
              aria-label={`Remove ${a.email}`}
              onClick={() => onChange(value.filter((x) => x.email !== a.email))}
            >
              <Icon icon={X} size={12} />
            </button>
          </span>
        ))}
        <div className="recipient-input-wrap">
          <input
            className="recipient-input"
            role="combobox"
            aria-label={`${label} recipients`}
            aria-expanded={open}
            aria-controls={listId}
            aria-autocomplete="list"
            aria-invalid={refusal ? true : undefined}
            aria-describedby={refusal ? errorId : undefined}
            autoFocus={autoFocus}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={onKeyDown}
          />
          {open ? (
            <ul className="suggestions" id={listId} role="listbox" aria-label={`${label} suggestions`}>
              {suggestions.map((s, i) => (
                <li
                  key={s.email}
                  role="option"
                  aria-selected={i === highlight}
                  className="suggestion"
                  onMouseEnter={() => setHighlight(i)}
                  // Committing on press keeps the focus in the input.
                  onMouseDown={(e) => {
                    e.preventDefault();
                    commit(s);
                  }}
                >
                  <bdi className="suggestion-name">{s.name ?? s.email}</bdi>
                  {s.name ? <span className="suggestion-email">{s.email}</span> : null}
                </li>
              ))}
            </ul>
          ) : null}
        </div>
      </div>
      {trailing ? <div className="recipient-trailing">{trailing}</div> : null}
      {refusal ? (
        <p className="recipient-refusal" id={errorId} role="alert">
          {shownText(refusal)}
        </p>
      ) : null}
    </div>
  );
}
