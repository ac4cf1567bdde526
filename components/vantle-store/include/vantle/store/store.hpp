// Store: the asynchronous handle of the local database vantle.db, the only
// way the rest of the system reaches it. A cheap copyable handle; any thread
// or task may call it. The work runs on the store's own threads: one writer
// (every change, in submission order) and two readers (read-only
// connections, in parallel with each other and with the writer).
//
// Every method submits one job when it is called and returns an awaitable of
// its result. A caller that stops awaiting (its task is cancelled) does not
// stop the job: a write is still committed, only its result is dropped.
// When the last copy of the handle goes, the jobs already queued still run,
// then the threads close their connections and are joined.
// REQUIRES: the execution context of every awaiting caller outlives the last
// handle, so that no reply is delivered into a context that is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <vantle/base/oneshot.hpp>
#include <vantle/store/account_records.hpp>
#include <vantle/store/contact_records.hpp>
#include <vantle/store/draft_records.hpp>
#include <vantle/store/error.hpp>
#include <vantle/store/mail_records.hpp>
#include <vantle/store/outbox_records.hpp>
#include <vantle/store/pending_ops.hpp>
#include <vantle/store/recurrence_records.hpp>
#include <vantle/store/rows.hpp>
#include <vantle/store/search_query.hpp>
#include <vantle/store/sqlite.hpp>
#include <vantle/store/sync_batch.hpp>
#include <vantle/store/transaction.hpp>

namespace vantle::store {

// A boxed one-shot job for the writer thread (exclusive use of the writer
// connection) or for a reader thread (a read-only connection).
using WriteJob = std::move_only_function<void(Connection&)>;
using ReadJob = std::move_only_function<void(Connection&)>;

// The full name of the store thread the caller runs on ("vantle-store-writer",
// "vantle-store-read-0", "vantle-store-read-1"); empty on any other thread.
// The operating system gets a shortened name (Linux keeps 15 bytes).
std::string_view current_store_thread();

namespace detail {
struct StoreInner;
struct StoreHealth;

// Marks the store damaged when `e` says its file is: the first time, the
// marker that makes the next open set the file aside is written beside it.
// Any store thread.
void note_error(StoreHealth& health, const StoreError& e) noexcept;

// Answers a job that threw: rolls back its open transaction, logs, and gives
// the error its caller receives.
StoreError job_fault(Connection& c, std::string_view what) noexcept;

template <class R, class F>
R run_guarded(Connection& c, F& f) noexcept {
  try {
    return std::invoke(std::move(f), c);
  } catch (const std::exception& e) {
    return R(std::unexpect, job_fault(c, e.what()));
  } catch (...) {
    return R(std::unexpect, job_fault(c, "unknown exception"));
  }
}

template <class R>
boost::asio::awaitable<R> await_reply(base::OneshotReceiver<R> reply) {
  auto received = co_await reply.receive();
  if (!received) co_return R(std::unexpect, StoreError::closed());
  co_return std::move(*received);
}
}  // namespace detail

class Store {
 public:
  // What an open with salvage_from copied out of the file set aside.
  struct SalvagedTable {
    std::string table;
    std::size_t rows = 0;
    bool complete = false;  // every row read; false when damage cut the reading short
    friend bool operator==(const SalvagedTable&, const SalvagedTable&) = default;
  };

  // Opens (creating when missing) the database file at `db_file`, brings its
  // schema to the current version and starts the three threads. Blocking;
  // called once at start-up. Errors: Sqlite (the path is refused, the file
  // cannot be opened or is not a database, a connection setting fails),
  // Migration (a step failed: the file keeps its previous version; or the
  // file is newer than this program: it is left untouched), ThreadSpawn.
  // On failure nothing is left running.
  struct OpenOptions {
    // Hears the share done, 0 to 100, while the open builds the search index
    // anew (after an upgrade that changed its form or its words, or once it
    // was found damaged: minutes for a large store); on the opening thread.
    // Not called when there is no such work.
    std::function<void(int percent)> on_upgrade;
    // False only to measure what the index costs the writes: the index is
    // emptied and left alone; the next open with it builds it again.
    bool text_index = true;
    // How many new links of e-mails to their senders and recipients the
    // writes gather apart before folding them into the large table in one
    // sorted pass. Lower only for a test or a measurement (0: each link
    // goes straight into the large table).
    std::size_t address_links_fold = 65536;
    // How many pages the write-ahead log holds before a thread of the store
    // copies it into the database file (the writer itself at twice as many).
    // Lower only for a test.
    std::size_t log_copy_pages = 8192;
    // A damaged file set aside (set_aside_if_damaged): what can still be
    // read in it of the user's own data (the accounts and the sign-in's
    // settings, queued changes, drafts, the outbox) is copied into the new
    // file before the threads start, and once that has committed the
    // salvage mark goes. The mail is not copied: it is the server's, and
    // the sync fetches it anew. The file set aside is only read.
    std::optional<std::filesystem::path> salvage_from;
    // Hears what the salvage copied, table by table; on the opening thread.
    std::function<void(const std::vector<SalvagedTable>&)> on_salvage;
    // How much of the file a thread of the store has the operating system
    // read ahead once the store is open, at the lowest I/O priority: the
    // pages a search after a cold start reads (the interior pages of every
    // table and index, the word index's structure, its map to the e-mails
    // and the threads' recency). 0: none (to measure the cold start
    // without it).
    std::size_t warm_bytes = std::size_t{64} << 20;
  };
  static std::expected<Store, StoreError> open(const std::filesystem::path& db_file, const OpenOptions& options);
  static std::expected<Store, StoreError> open(const std::filesystem::path& db_file) {
    return open(db_file, OpenOptions{});
  }

  // Whether opening the file will build the search index anew (an upgrade
  // from a version before its current form with mail in it, an index whose
  // words were cut by other rules or another ICU, a damaged index, or a
  // build that is still unfinished) or run a step that fills a table or an
  // index from the stored mail: what an application shows progress for.
  // Reads the file without writing to it; false for a missing or
  // unreadable file.
  static bool upgrade_due(const std::filesystem::path& db_file);

  // --- A damaged file (damage.cpp) ----------------------------------------------
  // A job that meets SQLite's "database disk image is malformed" or "file is
  // not a database" marks the store damaged for the rest of its life and
  // writes damage_marker() beside the file, so that the next start sets the
  // file aside and syncs the mail anew instead of failing on it again.

  // The text of the first such error; absent while nothing was found damaged.
  std::optional<std::string> damage() const;

  // The marker's path: the file's own with "-damaged" after it.
  static std::filesystem::path damage_marker(const std::filesystem::path& db_file);

  // The mark of a salvage not yet done: the file's own path with
  // "-salvage" after it, holding the path of the file set aside. Written
  // (and flushed) before the file is renamed, removed by the open whose
  // salvage has committed: a start that ends in between, killed or failed,
  // leaves it, and the next one salvages from that file again.
  static std::filesystem::path salvage_marker(const std::filesystem::path& db_file);

  // When the marker is there: writes the salvage mark, renames the file (and
  // its -wal and -shm, which belong to it) to "<name>.damaged-<stamp>",
  // `stamp` the UTC time as YYYYMMDD-HHMMSS, then removes the marker;
  // returns the new name, to open with as salvage_from. Without the marker,
  // the file a salvage mark names when it is still there (a start that set
  // it aside ended before its salvage committed); a mark whose file is gone
  // is removed. Absent when there is nothing to salvage from. Nothing is
  // deleted. Errors: the operating system's when the mark cannot be written
  // or a rename fails (the marker stays, so the next start tries again).
  static std::expected<std::optional<std::filesystem::path>, std::error_code> set_aside_if_damaged(
      const std::filesystem::path& db_file, std::int64_t now);

  // --- A damaged search index (index_damage.cpp) ------------------------------
  // A job that meets the search index's own "database disk image is
  // malformed" (fault index_damaged) marks the index damaged and writes
  // index_damage_marker() beside the file, so that the next open empties
  // the index, without reading it, and builds it anew from the stored mail,
  // with its progress (upgrade_due is true for it). The file is not set
  // aside: its mail is whole. An open whose own index work meets such
  // damage builds the index anew there and then.

  // The text of the first such error; absent while the index reads fine.
  std::optional<std::string> index_damage() const;

  // The marker's path: the file's own with "-index-damaged" after it.
  static std::filesystem::path index_damage_marker(const std::filesystem::path& db_file);

  // --- Submitting jobs (used by the store's own methods and tests) -----------
  //
  // `f` takes Connection& and returns std::expected<T, StoreError>; it owns
  // what it captures (it runs later, on another thread). The result comes
  // back unchanged; Closed when the job could not run or its reply was lost;
  // JobFailed when `f` threw (its transaction is rolled back, the thread
  // goes on serving). A later store method is a few lines:
  //
  //   auto Store::delete_draft(std::string_view id) const -> Result<void> {
  //     return write_tx([id = std::string(id)](Connection& c) -> std::expected<void, StoreError> {
  //       return ops::delete_draft(c, id);
  //     });
  //   }

  // On the writer thread, outside any transaction (the body manages its own).
  template <detail::StoreBody F>
  boost::asio::awaitable<detail::body_result_t<F>> write(F f) const {
    using R = detail::body_result_t<F>;
    auto [reply, receiver] = base::make_oneshot<R>();
    submit_write([f = std::move(f), reply = std::move(reply), health = health_](Connection& c) mutable {
      R r = detail::run_guarded<R>(c, f);
      if (!r && health) detail::note_error(*health, r.error());
      reply.send(std::move(r));
    });
    return detail::await_reply(std::move(receiver));
  }

  // On the writer thread inside one transaction (in_tx): committed whole
  // before the reply is sent, or not at all.
  template <detail::StoreBody F>
  boost::asio::awaitable<detail::body_result_t<F>> write_tx(F f) const {
    return write([f = std::move(f)](Connection& c) mutable { return in_tx(c, std::move(f)); });
  }

  // On a reader thread inside one read transaction (read_tx).
  template <detail::StoreBody F>
  boost::asio::awaitable<detail::body_result_t<F>> read(F f) const {
    using R = detail::body_result_t<F>;
    auto [reply, receiver] = base::make_oneshot<R>();
    submit_read([f = std::move(f), reply = std::move(reply), health = health_](Connection& c) mutable {
      auto in_snapshot = [&f](Connection& conn) { return read_tx(conn, std::move(f)); };
      R r = detail::run_guarded<R>(c, in_snapshot);
      if (!r && health) detail::note_error(*health, r.error());
      reply.send(std::move(r));
    });
    return detail::await_reply(std::move(receiver));
  }

  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, StoreError>>;

  // --- Meta settings (meta.cpp) ------------------------------------------------
  // Small named settings ("account.host", "account.email"). Errors: Sqlite, Closed.

  // The value of `key`; absent when it was never set or was deleted.
  Result<std::optional<std::string>> get_meta(std::string_view key) const;
  // Sets `key` to `value` (the empty text is a value).
  Result<void> set_meta(std::string_view key, std::string_view value) const;
  // Deletes `key`; deleting a missing key succeeds.
  Result<void> delete_meta(std::string_view key) const;

  // The store's other methods are declared below, each group in its own
  // section and defined in its own src/*.cpp, following the pattern above.

  // --- Synchronisation writes: batches, e-mails, contacts, events, sync state ---
  // (writer_methods.cpp) Each is one writer job and one transaction: applied
  // whole or not at all. Lists and batches are moved into the job. Errors:
  // Sqlite, Json (a text that does not encode), Closed.

  // The whole batch in its fixed order, its sync states last. The fetched
  // e-mails get the account's pending local changes laid over them first.
  Result<void> apply_batch(std::string_view account_id, SyncBatch batch) const;
  // The envelopes (with the same overlay), then every touched thread's
  // aggregates, once per thread.
  Result<void> upsert_emails(std::string_view account_id, std::vector<EmailRow> rows) const;
  // Removes the e-mails (unknown ids are skipped) and recomputes their threads.
  Result<void> delete_emails(std::string_view account_id, std::vector<std::string> email_ids) const;
  Result<void> upsert_contacts(std::string_view account_id, std::vector<ContactRow> rows) const;
  // Each event with its occurrences, which replace the stored ones.
  Result<void> upsert_events(std::string_view account_id, std::vector<EventRow> rows) const;
  // Records one state, stamped now; an absent state or cursor clears the stored one.
  Result<void> put_sync_state(std::string_view account_id, ObjectType type, std::optional<std::string> state,
                              std::optional<std::string> backfill_cursor) const;
  // A fetched body with its attachments; an e-mail that is not stored is left alone.
  Result<void> store_body(std::string_view account_id, std::string_view email_id, BodyRow body) const;
  // A new account goes after every other; an existing one keeps its place.
  Result<void> upsert_account(Account account) const;
  // Removes every row of the account and its own meta settings
  // (account_meta_key), its outbox entries in every state included.
  Result<void> purge_account(std::string_view account_id) const;

  // --- Calendar: re-expansion of recurring events (reexpand_events.cpp) ---
  // Errors: Sqlite, Closed.

  // The account's events that have a stored recurrence, by event id (one
  // reader job).
  Result<std::vector<EventRecurrence>> stored_recurrences(std::string_view account_id) const;
  // For each event, in one transaction, its stored occurrences replaced by
  // the ones given; an event stored again since its recurrence was read
  // (another text now, or none) or gone keeps what it has. Returns how many
  // events got theirs replaced.
  Result<std::size_t> replace_occurrences(std::string_view account_id, std::vector<ReexpandedEvent> events) const;

  // --- Reads for the interface, the agents and sending ---
  // (reader_methods.cpp) Each is one reader job: its statements read one
  // committed state, and see every write whose reply arrived before the call.
  // A lookup that finds nothing gives an absent value, never an error. A
  // cursor is a page's next_cursor passed back; one that does not decode
  // gives the first page. A limit of 0 is 1. Errors: Sqlite, Closed.

  // Every account, in the order they were first stored.
  Result<std::vector<Account>> list_accounts() const;
  // Every mailbox of the account, by sort order then name; the tree through
  // parent ids is the caller's to build.
  Result<std::vector<jmap::Mailbox>> list_mailboxes(std::string_view account_id) const;
  // Threads with an e-mail in the mailbox, newest first, ties by thread id.
  Result<Page<ThreadSummary>> query_threads(std::string_view account_id, std::string_view mailbox_id,
                                            std::optional<std::string_view> cursor, std::uint32_t limit) const;
  // The mailbox's e-mails by the time they arrived in it, newest first, ties
  // by e-mail id; only unseen ones when `unread_only`.
  Result<Page<MessageEnvelope>> list_messages(std::string_view account_id, std::string_view mailbox_id,
                                              std::optional<std::string_view> cursor, std::uint32_t limit,
                                              bool unread_only) const;
  // The thread with all its stored e-mails in thread order; absent when none is stored.
  Result<std::optional<ThreadDetail>> get_thread(std::string_view account_id, std::string_view thread_id) const;
  Result<std::optional<MessageEnvelope>> get_message(std::string_view account_id, std::string_view email_id) const;
  // Absent until a body has been stored.
  Result<std::optional<MessageBody>> get_body(std::string_view account_id, std::string_view email_id) const;
  // Threads with an e-mail meeting every condition of the query, in one
  // account or (absent) in all; newest first, then thread id, then account.
  // An empty query gives an empty page.
  Result<Page<ThreadSummary>> search(ParsedQuery query, std::optional<std::string_view> account_id,
                                     std::optional<std::string_view> cursor, std::uint32_t limit) const;
  // Contacts of one account or (absent) all, by display name; with a needle,
  // those whose name, organisation or an address holds it, letter case ignored.
  Result<std::vector<Contact>> list_contacts(std::optional<std::string_view> account_id,
                                             std::optional<std::string_view> needle) const;
  // Contact addresses of every account that begin with the prefix (trimmed,
  // lower-cased), by address then display name; at most `limit`.
  Result<std::vector<AutocompleteHit>> autocomplete_recipients(std::string_view prefix, std::uint32_t limit) const;
  // Event occurrences of the accounts that overlap [start, end), by start,
  // end, account, event id. No accounts, or start not before end: empty.
  Result<std::vector<CalendarEvent>> list_events(std::vector<std::string> account_ids, std::int64_t start,
                                                 std::int64_t end) const;
  // The stored state of one kind of object; absent when never synchronised.
  Result<std::optional<SyncStateRow>> sync_state(std::string_view account_id, ObjectType type) const;

  // --- Local changes, pending operations, drafts and the outbox ---
  // (ops_methods.cpp, outbox_methods.cpp) Writes are one writer job and one
  // transaction each, reads one reader job. Errors: Sqlite, Json, Closed,
  // and those named at a method.

  // A local change: applied to the stored e-mails at once (keywords with the
  // flags they give, mailbox links, mailbox counters, thread aggregates) and
  // queued as one pending operation for all the ids, in one transaction.
  // E-mail ids that are not stored are skipped locally but stay in the
  // operation. Each returns the operation's id.
  Result<std::int64_t> set_keywords(std::string_view account_id, std::vector<std::string> email_ids,
                                    std::vector<std::string> add, std::vector<std::string> remove) const;
  // E-mails in `to` but not in `from` are left alone; so is every one when
  // the two mailboxes are one.
  Result<std::int64_t> move_emails(std::string_view account_id, std::vector<std::string> email_ids,
                                   std::string_view from_mailbox_id, std::string_view to_mailbox_id) const;
  // Removes the e-mails with their bodies, links, attachments and index entries.
  Result<std::int64_t> destroy_emails(std::string_view account_id, std::vector<std::string> email_ids) const;
  // A whole move or delete of the user's: the destruction (none when it has
  // no ids), then each move, every one applied and queued as its own
  // pending operation as the methods above do, all in one transaction: a
  // failure of any leaves nothing changed and nothing queued. Returns the
  // operations' ids in that order.
  Result<std::vector<std::int64_t>> destroy_and_move(std::string_view account_id, DestroyOp destroy,
                                                     std::vector<MoveOp> moves) const;
  // The undo of a move: each change of mailboxes applied and queued as its
  // own pending operation, all in one transaction. Returns their ids.
  Result<std::vector<std::int64_t>> change_mailboxes(std::string_view account_id,
                                                     std::vector<MailboxesOp> changes) const;
  // `spam`: "$junk" on, "$notjunk" off and from the non-junk mailbox into
  // the junk one; not `spam`: the reverse. The junk mailbox is the caller's
  // to find and is not kept in the operation.
  Result<std::int64_t> set_spam(std::string_view account_id, std::vector<std::string> email_ids,
                                std::string_view non_junk_mailbox_id, std::string_view junk_mailbox_id,
                                bool spam) const;

  // The account's queued operations (not the in-flight ones) in id order,
  // for the push. An operation that does not read is skipped with a warning
  // naming it, so that it cannot hold up the ones after it.
  Result<std::vector<PendingOp>> list_pending_ops(std::string_view account_id) const;
  // How many of the account's changes have not reached the server: the
  // queued ones and those a push has in flight (whose answer may still be a
  // failure that queues them again).
  Result<std::uint64_t> count_unsent_ops(std::string_view account_id) const;
  // Each operation to in flight, whatever its state; unknown ids are skipped.
  Result<void> mark_ops_inflight(std::vector<std::int64_t> op_ids) const;
  // Removes the operations the server has answered for.
  Result<void> ack_ops(std::vector<std::int64_t> op_ids) const;
  // The account's in-flight operations back to queued; returns how many.
  Result<std::uint64_t> requeue_inflight(std::string_view account_id) const;
  // Lays the account's queued and in-flight operations over `rows` (a
  // destroyed e-mail's row leaves the list). The list is taken at the call
  // and given back overlaid; on an error it stays empty. The writes of
  // fetched e-mails lay them over again themselves, so a change made after
  // this read is not lost; this serves callers that need the rows first.
  // REQUIRES: `rows` outlives the awaiting.
  Result<void> overlay_pending_ops(std::string_view account_id, std::vector<EmailRow>& rows) const;
  // Writes the server's versions of e-mails whose pushed change it refused,
  // with the operations still pending laid over them, moving the mailbox
  // counters and thread aggregates with them.
  Result<void> restore_server_truth(std::string_view account_id, std::vector<EmailRow> rows) const;
  // The end of a push the server refused in part, in one transaction, so
  // that the local copy never keeps a refused change without its operation:
  // the answered operations removed, the server's versions of the refused
  // e-mails written as restore_server_truth does, and the e-mails the server
  // no longer has removed with their counters. Returns the mailboxes whose
  // links or counters moved, ascending.
  Result<std::vector<std::string>> settle_refused_push(std::string_view account_id, std::vector<std::int64_t> op_ids,
                                                       std::vector<EmailRow> server_rows,
                                                       std::vector<std::string> gone_ids) const;

  // Saves the draft (inserts it, or replaces every column of the one with
  // the same local id), stamped now; an empty local id gets a new UUID.
  // Returns the local id. Errors: JobFailed "no random source for a draft
  // id: …" (nothing written), and those of the write.
  Result<std::string> save_draft(DraftRow row) const;
  // The user's save: as save_draft, unless the draft is locked by its
  // outbox entries (DraftLock), which is then returned with nothing
  // written. The check and the write are one transaction, so a save can
  // never bring back the draft of a message sent meanwhile.
  Result<DraftLock> save_unlocked_draft(DraftRow row) const;
  Result<std::optional<DraftRow>> get_draft(std::string_view local_id) const;
  // Deleting a missing draft succeeds.
  Result<void> delete_draft(std::string_view local_id) const;
  // The account's dirty drafts, least recently saved first, ties by local id.
  Result<std::vector<DraftRow>> dirty_drafts(std::string_view account_id) const;
  // After the server created `server_email_id` from `pushed_payload`: the
  // draft names that copy from now on, and is clean only when its payload is
  // still the pushed one (a save during the push keeps it dirty).
  Result<DraftAfterPush> mark_draft_pushed(std::string_view local_id, std::string_view server_email_id,
                                           std::string_view pushed_payload) const;

  // A new entry in state scheduled for the draft; returns its id.
  Result<std::int64_t> enqueue_outbox(std::string_view account_id, std::string_view draft_local_id,
                                      std::string_view idempotency_key, std::int64_t not_before) const;
  // The draft's oldest entry still on its way (scheduled, queued, sending or
  // failed_retryable) and false; or, when it has none, a new entry as
  // enqueue_outbox makes it and true. Atomic: a second call for the same
  // draft finds the first one's entry.
  Result<std::pair<std::int64_t, bool>> enqueue_outbox_once(std::string_view account_id,
                                                            std::string_view draft_local_id,
                                                            std::string_view idempotency_key,
                                                            std::int64_t not_before) const;
  // Compare-and-set: moves the entry from `from` to `to` with the patch's
  // changes. False, with nothing written, when it is not in `from` or does
  // not exist. Which moves are legal is the caller's to decide.
  Result<bool> transition_outbox(std::int64_t id, OutboxState from, OutboxState to, OutboxPatch patch) const;
  // Entries left in sending by an earlier run back to queued; returns their
  // ids, in ascending order.
  Result<std::vector<std::int64_t>> requeue_sending_outbox() const;
  // Entries due at `now` (scheduled, queued or failed_retryable with
  // not_before <= now), by account id, then oldest first. One that does not
  // read is skipped with a warning naming it, so that it cannot stop sending.
  Result<std::vector<OutboxRow>> due_outbox(std::int64_t now) const;
  // Every entry of the account, or (absent) of all accounts, oldest first.
  // Errors: also UnknownOutboxState, for a stored state it does not know.
  Result<std::vector<OutboxRow>> list_outbox(std::optional<std::string_view> account_id) const;
  // Errors: also UnknownOutboxState.
  Result<std::optional<OutboxRow>> get_outbox_entry(std::int64_t id) const;

 private:
  Store(std::shared_ptr<detail::StoreInner> inner, std::shared_ptr<detail::StoreHealth> health)
      : inner_(std::move(inner)), health_(std::move(health)) {}

  // Queue the job; when the queue is closed the job is dropped unrun, so its
  // caller receives Closed.
  void submit_write(WriteJob job) const;
  void submit_read(ReadJob job) const;
  // Whether the open's read-ahead still runs.
  bool warming() const;

  std::shared_ptr<detail::StoreInner> inner_;
  // Apart from inner_: the jobs hold it, and must not keep the threads'
  // queues open.
  std::shared_ptr<detail::StoreHealth> health_;
};

}  // namespace vantle::store
