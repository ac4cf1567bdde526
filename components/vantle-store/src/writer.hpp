// The store's writers: what the sync side fetched (batches, mailboxes,
// e-mails, bodies, threads, contacts, calendars, events, sync states) and
// the account rows. Writer thread only, inside the calling job's
// transaction: they never begin, commit or roll back, and stop at their
// first error, which leaves the job to roll everything back.
//
// The e-mail writers do not touch `threads` or `mailbox_threads`: they
// return the ids of the threads they touched, and their caller hands that
// set to recompute_thread in the same transaction.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/jmap/mailbox.hpp>
#include <vantle/store/account_records.hpp>
#include <vantle/store/error.hpp>
#include <vantle/store/rows.hpp>
#include <vantle/store/sqlite.hpp>
#include <vantle/store/sync_batch.hpp>

namespace vantle::store::writer {

// Thread ids without repeats, walked in ascending byte order.
using ThreadSet = std::set<std::string, std::less<>>;

// --- E-mails, bodies, mailboxes --------------------------------------------

// Writes each envelope with its mailbox links and attachment rows, and its
// index entry (the stored body stays indexed). Returns every row's thread
// and each previous thread an e-mail left. Keeps `body_state`.
std::expected<ThreadSet, StoreError> upsert_email(Connection& tx, std::string_view account,
                                                  std::span<const EmailRow> rows);

// Writes each stored e-mail's keywords (with its read, flagged and draft
// flags) and replaces its mailbox links; the envelope, attachments and index
// entry stay, as none of them depends on the marks. Returns the threads of
// the e-mails written. Unknown ids are skipped; of an id listed twice the
// last row stays.
std::expected<ThreadSet, StoreError> update_email_marks(Connection& tx, std::string_view account,
                                                        std::span<const EmailMarksRow> rows);

// Removes each stored e-mail with its body, links, attachments and index
// entry; returns the threads that held them. Unknown ids are skipped.
std::expected<ThreadSet, StoreError> delete_email(Connection& tx, std::string_view account,
                                                  std::span<const std::string> email_ids);

// Stores a fetched body, its attachment rows and the body's index text.
// An e-mail that is not stored is left alone (success).
std::expected<void, StoreError> store_body(Connection& tx, std::string_view account, std::string_view email_id,
                                           const BodyRow& body);

// Replaces the e-mail's attachment rows; a repeated part id is skipped.
std::expected<void, StoreError> replace_attachments(Connection& tx, std::string_view account, std::string_view email_id,
                                                    std::span<const AttachmentRow> rows);

// Replaces the e-mail's mailbox links (each with its `received_at`); a
// repeated mailbox id is skipped. An e-mail that is not stored is left alone.
// Mailbox counters and threads are not touched: the caller recomputes the
// e-mail's thread, which lists it in its new mailboxes.
std::expected<void, StoreError> set_email_mailboxes(Connection& tx, std::string_view account, std::string_view email_id,
                                                    std::span<const std::string> mailbox_ids);

// Inserts or replaces each mailbox under `account` (its own account id is
// not read).
std::expected<void, StoreError> upsert_mailbox(Connection& tx, std::string_view account,
                                               std::span<const jmap::Mailbox> mailboxes);
// Deletes the mailbox rows with every e-mail's link to them and every
// thread's entry in them (whether or not a row was stored); returns the
// threads that held such links, for the caller's recompute. The e-mails
// stay, also those left in no mailbox: the server says whether it still
// has them (a mailbox destroyed with its mail, or its mail moved first).
std::expected<ThreadSet, StoreError> delete_mailbox(Connection& tx, std::string_view account,
                                                    std::span<const std::string> mailbox_ids);

// --- Threads ------------------------------------------------------------------

// Stores the server's e-mail id lists, then recomputes those threads with
// prune off.
std::expected<void, StoreError> upsert_thread(Connection& tx, std::string_view account,
                                              std::span<const ServerThreadRow> threads);

// Recomputes each thread's aggregates and id list from the stored e-mails,
// and its entries in `mailbox_threads` from their mailbox links. `prune`: a
// thread without stored e-mails loses its row (on) or keeps it with zero
// aggregates (off).
std::expected<void, StoreError> recompute_thread(Connection& tx, std::string_view account, const ThreadSet& threads,
                                                 bool prune);

// --- Contacts and calendars -------------------------------------------------

// Each contact replaces its stored addresses, normalised by
// text::normalize_address.
std::expected<void, StoreError> upsert_contact(Connection& tx, std::string_view account,
                                               std::span<const ContactRow> rows);
std::expected<void, StoreError> delete_contact(Connection& tx, std::string_view account,
                                               std::span<const std::string> ids);
std::expected<void, StoreError> upsert_calendar(Connection& tx, std::string_view account,
                                                std::span<const CalendarRow> rows);
// Deletes the calendar rows only; their events stay until deleted as events.
std::expected<void, StoreError> delete_calendar(Connection& tx, std::string_view account,
                                                std::span<const std::string> ids);
// Each event replaces its stored occurrences.
std::expected<void, StoreError> upsert_event(Connection& tx, std::string_view account, std::span<const EventRow> rows);
std::expected<void, StoreError> delete_event(Connection& tx, std::string_view account,
                                             std::span<const std::string> ids);

// --- Batches, sync states, accounts -----------------------------------------

// Lays what the account has that the server does not know yet over fetched
// e-mail rows, inside the writer's transaction (ops::overlay_and_join_moves:
// the writers know nothing of local changes, and are handed it).
using LayOver = std::expected<void, StoreError> (*)(Connection& tx, std::string_view account,
                                                    std::vector<EmailRow>& rows);

// Applies the whole batch in its fixed order, ending with its sync states.
// The fetched e-mails are handed to `lay_over` first, after the batch's
// mailboxes are written (a junk mailbox new in the batch counts), so
// `batch.emails` may change.
std::expected<void, StoreError> apply_batch(Connection& tx, std::string_view account, SyncBatch& batch,
                                            LayOver lay_over);

// Records one state, stamped with the current time; every column is replaced.
std::expected<void, StoreError> put_sync_state(Connection& tx, std::string_view account, ObjectType type,
                                               const std::optional<std::string>& state,
                                               const std::optional<std::string>& backfill_cursor);

// A new account goes after all others; an existing one keeps its place.
std::expected<void, StoreError> upsert_account(Connection& tx, const Account& account);

// Removes every row of the account but its outbox history: unsent outbox
// entries are cancelled, since their drafts go with the account.
std::expected<void, StoreError> purge_account(Connection& tx, std::string_view account);

}  // namespace vantle::store::writer
