// Names and subjects as the mail views show them: each one isolated from the
// text around it (<bdi>), so that a right-to-left name reads in its own
// direction and a direction override (U+202E) inside a name or subject
// cannot reorder the names, counts and punctuation beside it.
import type { EmailAddress } from '../../../backend/types';
import { addressText, displayName, shortName } from './address';

/** "Jonas Berg", "Jonas, Priya" or "Jonas, Priya +3", each name isolated; "—" for none. */
export function ParticipantNames({ participants }: { participants: readonly EmailAddress[] }) {
  if (participants.length === 0) return <>—</>;
  if (participants.length === 1) return <bdi>{displayName(participants[0]!)}</bdi>;
  const more = participants.length - 2;
  return (
    <>
      {joined(participants.slice(0, 2).map(shortName))}
      {more > 0 ? ` +${more}` : null}
    </>
  );
}

/** Display names joined by ", ", each isolated. */
export function NameList({ list }: { list: readonly EmailAddress[] }) {
  return <>{joined(list.map(displayName))}</>;
}

/** A header line of addresses ("Name <addr>", names with a comma quoted), each address isolated. */
export function AddressLine({ list }: { list: readonly EmailAddress[] }) {
  return <>{joined(list.map(addressText))}</>;
}

function joined(texts: readonly string[]) {
  return texts.map((t, i) => (
    <span key={i}>
      {i > 0 ? ', ' : null}
      <bdi>{t}</bdi>
    </span>
  ));
}
