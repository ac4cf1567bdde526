// A sync batch: one set of server answers, written by the store in one
// transaction in a fixed order and ending with the new sync states, so a
// state is never recorded for data that was not stored. Plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <vantle/jmap/mailbox.hpp>
#include <vantle/store/account_records.hpp>
#include <vantle/store/rows.hpp>

namespace vantle::store {

// One `sync_state` write. Every field replaces the stored one: an absent
// state clears the stored state (a full fetch is needed), an absent cursor
// clears the stored cursor.
struct SyncStateUpdate {
  ObjectType object_type = ObjectType::Mailbox;
  std::optional<std::string> state;            // the server's state string
  std::optional<std::string> backfill_cursor;  // JSON text, stored unread
  friend bool operator==(const SyncStateUpdate&, const SyncStateUpdate&) = default;
};

// Every list may be empty. Mailboxes are written under the account of the
// call; their own account id is not read.
struct SyncBatch {
  std::vector<jmap::Mailbox> mailboxes;
  std::vector<std::string> mailbox_deletes;
  std::vector<EmailRow> emails;
  // Written after `emails`; an id not stored is skipped, as there is no
  // envelope to put the marks on.
  std::vector<EmailMarksRow> email_marks;
  std::vector<std::string> email_deletes;
  std::vector<ServerThreadRow> threads;
  std::vector<std::string> thread_deletes;
  // Threads whose aggregates are recomputed even when nothing else in the
  // batch touches them.
  std::vector<std::string> recompute_threads;
  std::vector<ContactRow> contacts;
  std::vector<std::string> contact_deletes;
  std::vector<CalendarRow> calendars;
  std::vector<std::string> calendar_deletes;
  std::vector<EventRow> events;
  std::vector<std::string> event_deletes;
  std::vector<SyncStateUpdate> sync_states;  // in list order: of two for one type, the later wins
  friend bool operator==(const SyncBatch&, const SyncBatch&) = default;
};

}  // namespace vantle::store
