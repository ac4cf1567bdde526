// The rows the sync side hands to the store: e-mail envelopes with their
// attachments, fetched bodies, the server's threads, contacts, calendars and
// events with their occurrences. Built by the conversions of the sync engine
// from JMAP objects and written unchanged, apart from what each field says.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <vantle/jmap/address.hpp>

namespace vantle::store {

// One attachment part of an e-mail.
struct AttachmentRow {
  std::string part_id;  // unique within the e-mail; a repeat is skipped (the first one wins)
  std::string blob_id;
  std::optional<std::string> name;  // file name
  std::string mime_type;
  std::uint64_t size = 0;  // bytes; stored as at most 2^63 - 1
  bool is_inline = false;
  std::optional<std::string> cid;  // the part's Content-ID
  friend bool operator==(const AttachmentRow&, const AttachmentRow&) = default;
};

// One e-mail envelope as the server has it.
struct EmailRow {
  std::string id;
  std::string thread_id;
  std::string blob_id;
  std::optional<std::string> message_id;   // the first Message-ID
  std::optional<std::string> in_reply_to;  // the first id of In-Reply-To
  std::string subject;                     // empty when none
  std::string preview;
  std::vector<jmap::EmailAddress> from;
  std::vector<jmap::EmailAddress> to;
  std::vector<jmap::EmailAddress> cc;
  std::optional<std::int64_t> sent_at;  // Unix seconds
  std::int64_t received_at = 0;         // Unix seconds
  std::uint64_t size = 0;               // bytes; stored as at most 2^63 - 1
  bool has_attachment = false;
  // Keyword to value, false values included; "$seen", "$flagged" and
  // "$draft" give the e-mail's read, flagged and draft flags.
  std::map<std::string, bool> keywords;
  // The mailboxes holding the e-mail; a repeated id is skipped.
  std::vector<std::string> mailbox_ids;
  std::vector<AttachmentRow> attachments;
  friend bool operator==(const EmailRow&, const EmailRow&) = default;
};

// What of a stored e-mail can change on the server (its keywords and its
// mailboxes), written over the stored copy; the rest of its envelope stays.
struct EmailMarksRow {
  std::string id;
  std::map<std::string, bool> keywords;  // as `EmailRow::keywords`
  std::vector<std::string> mailbox_ids;  // as `EmailRow::mailbox_ids`
  friend bool operator==(const EmailMarksRow&, const EmailMarksRow&) = default;
};

// A fetched body of an e-mail.
struct BodyRow {
  std::string text;                           // the plain-text body, empty when none; also indexed for search
  std::optional<std::string> html_sanitized;  // already sanitised; absent when the e-mail has no HTML
  bool has_blocked_remote = false;            // remote content was blocked while sanitising
  std::vector<AttachmentRow> attachments;     // replace the e-mail's attachment rows
  bool is_truncated = false;                  // the server cut the text or the HTML at the fetch's size limit
  friend bool operator==(const BodyRow&, const BodyRow&) = default;
};

// A thread as the server lists it.
struct ServerThreadRow {
  std::string id;
  std::vector<std::string> email_ids;  // in the server's order
  friend bool operator==(const ServerThreadRow&, const ServerThreadRow&) = default;
};

// One address of a contact card. Stored trimmed of white space and in lower
// case; addresses that are then equal are one, marked default if any was.
struct ContactEmail {
  std::string email;
  bool is_default = false;
  friend bool operator==(const ContactEmail&, const ContactEmail&) = default;
};

struct ContactRow {
  std::string id;
  std::string jscontact;  // the whole JSContact card, stored unchanged
  std::string display_name;
  std::vector<ContactEmail> emails;  // in the card's order
  std::optional<std::string> address_book_id;
  std::optional<std::string> org;
  friend bool operator==(const ContactRow&, const ContactRow&) = default;
};

struct CalendarRow {
  std::string id;
  std::string name;
  std::optional<std::string> color;
  bool is_visible = true;
  friend bool operator==(const CalendarRow&, const CalendarRow&) = default;
};

// One occurrence of an event, Unix seconds. `instance_utc` names the
// instance: the start the event's rules gave it (its recurrence id), before
// any override moved it. Instances are unique within an event, starts are
// not (two instances may be moved onto one time); a repeated instance is
// skipped (the first one wins).
struct OccurrenceRow {
  std::int64_t start_utc = 0;
  std::int64_t end_utc = 0;
  std::int64_t instance_utc = 0;
  friend bool operator==(const OccurrenceRow&, const OccurrenceRow&) = default;
};

struct EventRow {
  std::string id;
  std::string calendar_id;
  std::string jscalendar;  // the whole JSCalendar event, stored unchanged
  std::string title;
  std::optional<std::int64_t> start_utc;  // absent when the start is unreadable
  bool is_all_day = false;
  bool has_recurrence = false;
  std::optional<std::string> location;
  // What re-expanding the event for a later window needs, as the sync
  // engine's recurrence_to_stored_json writes it; stored unchanged, never
  // read by the store (docs/recurrence.md). Absent: nothing to re-expand.
  std::optional<std::string> recurrence;
  // The occurrences over the sync engine's window; replace the stored ones.
  std::vector<OccurrenceRow> occurrences;
  friend bool operator==(const EventRow&, const EventRow&) = default;
};

}  // namespace vantle::store
