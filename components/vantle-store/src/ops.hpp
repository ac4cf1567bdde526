// Local changes: the pending-operation queue, the application of each kind
// of change to the local copy, the overlay of pending operations on rows
// fetched from the server and the restore of the server's version, and the
// drafts table.
//
// The writers run on the writer connection inside the calling job's
// transaction and never begin, commit or roll back; they stop at their first
// error, which leaves the job to roll everything back. The readers run on
// any connection.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/json/error.hpp>
#include <vantle/store/draft_records.hpp>
#include <vantle/store/error.hpp>
#include <vantle/store/pending_ops.hpp>
#include <vantle/store/rows.hpp>
#include <vantle/store/sqlite.hpp>

#include "row_listing.hpp"

namespace vantle::store::ops {

// The `keywords` column: keyword to value, in ascending byte order.
using KeywordMap = std::map<std::string, bool>;
// Mailbox ids without repeats, in ascending byte order.
using MailboxSet = std::set<std::string, std::less<>>;

// Reads the `keywords` column: an object of booleans, a repeated key keeping
// its last value. Callers that meet a text that does not read start from the
// empty map.
std::expected<KeywordMap, json::JsonError> decode_keywords(std::string_view text);

using store::BadRows;

// --- The queue -----------------------------------------------------------------

// Queues `kind` for `account` in state queued, stamped now; returns its id.
// Errors: Json (the payload does not encode; nothing is written), Sqlite.
std::expected<std::int64_t, StoreError> insert_pending_op(Connection& tx, std::string_view account,
                                                          const PendingOpKind& kind);

// The account's operations in ascending id: only the queued ones when
// `pending_only`, else the in-flight ones too. Errors: Sqlite; with
// BadRows::fail also UnknownOpType, Json and a column's Sqlite error.
std::expected<std::vector<PendingOp>, StoreError> list_pending_ops(Connection& c, std::string_view account,
                                                                   bool pending_only, BadRows bad_rows = BadRows::fail);

// Each operation, whatever its state or account, to in flight; unknown ids
// are no error.
std::expected<void, StoreError> mark_op_inflight(Connection& tx, std::span<const std::int64_t> ids);
// Removes each operation; unknown ids are no error.
std::expected<void, StoreError> ack_op(Connection& tx, std::span<const std::int64_t> ids);
// Every in-flight operation of the account back to queued; returns how many.
std::expected<std::uint64_t, StoreError> requeue_inflight(Connection& tx, std::string_view account);

// --- Local application -----------------------------------------------------------

// Adds the deltas to the mailbox's counters, each kept at 0 or above. Both
// 0, or a mailbox that is not stored: nothing happens.
std::expected<void, StoreError> bump_mailbox_counts(Connection& tx, std::string_view account, std::string_view mailbox,
                                                    std::int64_t total, std::int64_t unread);
// The mailboxes the e-mail is linked to.
std::expected<MailboxSet, StoreError> email_mailbox_ids(Connection& c, std::string_view account,
                                                        std::string_view email_id);

// Each of the functions below skips e-mail ids that are not stored and keeps
// the mailbox counters, the thread aggregates and the mailboxes' thread
// lists of what it changes right.

// Removes then adds (as true) the keywords of each e-mail and rewrites its
// derived flags; a stored text that does not read counts as the empty map.
std::expected<void, StoreError> apply_keywords(Connection& tx, std::string_view account,
                                               std::span<const std::string> email_ids, std::span<const std::string> add,
                                               std::span<const std::string> remove);
// Takes each e-mail out of `from` and into `to`. An e-mail already in `to`
// and not in `from` is left alone; so is every e-mail when the two are one.
std::expected<void, StoreError> apply_move(Connection& tx, std::string_view account,
                                           std::span<const std::string> email_ids, std::string_view from,
                                           std::string_view to);
// Takes each e-mail out of the mailboxes of `remove`, then into those of
// `add`.
std::expected<void, StoreError> apply_mailboxes(Connection& tx, std::string_view account,
                                                std::span<const std::string> email_ids,
                                                std::span<const std::string> add, std::span<const std::string> remove);
// Deletes each e-mail with its body, links, attachments and index entry.
std::expected<void, StoreError> apply_destroy(Connection& tx, std::string_view account,
                                              std::span<const std::string> email_ids);
// `spam`: "$junk" on, "$notjunk" off, and from `from` into `junk`; not
// `spam`: the reverse, back from `junk` into `from`.
std::expected<void, StoreError> apply_spam(Connection& tx, std::string_view account,
                                           std::span<const std::string> email_ids, std::string_view from,
                                           std::string_view junk, bool spam);

// --- Overlay and restore ---------------------------------------------------------

// Applies every queued and in-flight pending operation of `account`, in
// operation order, to `rows` (a destroyed e-mail's row is removed); an
// operation that does not read is skipped with a warning. The writer jobs
// that store fetched e-mails run it inside their transaction, on the writer
// connection: the writer is serialised, so a change committed after the rows
// were fetched is still seen, and a sync never undoes a local change that
// has not reached the server yet. The reader-side overlay runs it on a
// reader connection.
std::expected<void, StoreError> overlay_fetched_rows(Connection& c, std::string_view account,
                                                     std::vector<EmailRow>& rows);

// The overlay above, for the writer jobs that store fetched e-mails; then
// the e-mails of a thread the user moved that were not stored when the move
// was made (received before it, still in its source mailbox, the move not
// undone) join it: their rows are moved, and one more move of them is
// queued in this transaction, so the server gets them too.
std::expected<void, StoreError> overlay_and_join_moves(Connection& tx, std::string_view account,
                                                       std::vector<EmailRow>& rows);

// `rows` with every queued and in-flight operation of the account applied in
// id order: keywords and mailboxes changed, rows of destroyed e-mails
// removed, the order of the others kept. Without operations the rows come
// back as they were, after one query. Reads only.
std::expected<std::vector<EmailRow>, StoreError> overlay_pending_ops(Connection& c, std::string_view account,
                                                                     std::vector<EmailRow> rows);

// Writes the server's versions of e-mails whose pushed changes it refused,
// with the operations still pending laid over them again inside this
// transaction, and moves the mailbox counters and thread aggregates with them.
// With `touched`, the mailboxes the e-mails left or joined are added to it.
std::expected<void, StoreError> restore_server_truth(Connection& tx, std::string_view account,
                                                     std::vector<EmailRow> rows, MailboxSet* touched = nullptr);

// The end of a push whose changes the server refused for some e-mails: the
// answered operations removed first (so that the overlay of the restore
// does not lay the refused changes over again), the server's versions
// restored, and the e-mails the server no longer has destroyed locally.
// Returns the mailboxes whose links or counters moved.
std::expected<MailboxSet, StoreError> settle_refused_push(Connection& tx, std::string_view account,
                                                          std::span<const std::int64_t> op_ids,
                                                          std::vector<EmailRow> rows,
                                                          std::span<const std::string> gone_ids);

// --- Drafts ------------------------------------------------------------------------

// Inserts the draft or replaces every column of the stored one with the same
// local id; `updated_at` is the time of this save, not the row's.
std::expected<void, StoreError> upsert_draft(Connection& tx, const DraftRow& row);
std::expected<std::optional<DraftRow>, StoreError> get_draft(Connection& c, std::string_view local_id);
// The account's dirty drafts, least recently saved first, ties by local id.
std::expected<std::vector<DraftRow>, StoreError> dirty_drafts(Connection& c, std::string_view account);
// Records the server's copy `server_email_id` of the draft, and clears its
// dirty flag only when its stored payload is still `pushed_payload`.
std::expected<DraftAfterPush, StoreError> mark_draft_pushed(Connection& tx, std::string_view local_id,
                                                            std::string_view server_email_id,
                                                            std::string_view pushed_payload);
// A missing draft is no error.
std::expected<void, StoreError> delete_draft(Connection& tx, std::string_view local_id);

}  // namespace vantle::store::ops
