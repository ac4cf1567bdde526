// Core: the one application core of a running client. It owns the store of
// the profile folder, the keychain handle, the event broadcast, the
// connection watch, the live status and the live session, and offers the
// operations the interface commands and the agent tools share.
// Shared (std::shared_ptr, made by open); every method may be called from
// any task at the same time. The live session sits behind an asynchronous
// mutex that callers may hold across awaits; everything else is behind a
// channel or a plain mutex held for one update or one read.
// REQUIRES: the Core is released before the execution context it was opened
// on, and every awaiting caller's context outlives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <vantle/base/broadcast.hpp>
#include <vantle/base/clock.hpp>
#include <vantle/base/mutex.hpp>
#include <vantle/base/oneshot.hpp>
#include <vantle/base/secret.hpp>
#include <vantle/base/semaphore.hpp>
#include <vantle/base/task.hpp>
#include <vantle/base/watch.hpp>
#include <vantle/core/error.hpp>
#include <vantle/core/events.hpp>
#include <vantle/core/ferncast_auth.hpp>
#include <vantle/core/sign_in.hpp>
#include <vantle/core/stored_keys.hpp>
#include <vantle/core/unsent_work.hpp>
#include <vantle/ferncast/send_client.hpp>
#include <vantle/jmap/client.hpp>
#include <vantle/jmap/mailbox.hpp>
#include <vantle/json/record.hpp>
#include <vantle/json/value.hpp>
#include <vantle/platform/keychain.hpp>
#include <vantle/send/send_runner.hpp>
#include <vantle/store/store.hpp>
#include <vantle/sync/engine.hpp>

namespace vantle::core {

// The account-service address the user signed in with and the send-scope
// API key (empty: none was stored).
struct SendCredential {
  std::string server;
  base::Secret send_key;
};

// How the live session's send runner and sender are set up; tests give a
// clock they move by hand, a short tick and their own trust anchors.
struct SendSettings {
  send::SendRunnerOptions runner;
  std::shared_ptr<base::Clock> clock;  // null: the system's
  ferncast::SendClientOptions client;  // a null clock: the one above
};

class Core;

namespace detail {
struct StatusCell;
class LiveSender;
class Lifecycle;
class LeaseGate;
}  // namespace detail

// The live session. Whoever is signed in on the profile has its local
// part, whatever the connection and the keychain say: the send runner
// (`outbox`, with the sender it is handed and the outbox forwarder), which
// takes sends and holds them until online. Online exactly while `engine`
// is present, and then the sync forwarder and the session refresher run
// too. `send_credential` and `jmap` are set by sign-in and restore and
// outlive a stop. Only reached through a LiveLock.
struct LiveState {
  std::optional<SendCredential> send_credential;
  std::shared_ptr<jmap::JmapClient> jmap;
  std::shared_ptr<sync::SyncEngine> engine;
  std::shared_ptr<send::SendRunner> outbox;
  std::shared_ptr<detail::LiveSender> sender;  // the runner's, set when going online
  base::Task<void> sync_forwarder;
  base::Task<void> session_refresher;
  base::Task<void> outbox_forwarder;

  bool online() const { return engine != nullptr; }
  bool signed_in() const { return outbox != nullptr; }
};

namespace detail {

// The value type of a keychain call's result.
template <class R>
struct KeychainResult;
template <class T>
struct KeychainResult<std::expected<T, platform::KeychainError>> {
  using type = T;
};
}  // namespace detail

// The live session while its lock is held; the lock goes with the value.
// The thread-safety analysis does not check this lock, and cannot: the lock
// is made in lock_live() and handed to the caller, and clang 16 follows no
// scoped lock that a function returns or that is moved (built so, the
// caller's lock holds nothing the analysis knows of, and its end reads as
// "releasing mutex that was not held"). So the live state is reachable only
// through a LiveLock, which the type system checks instead.
class LiveLock {
 public:
  LiveLock(LiveLock&&) noexcept = default;
  LiveLock& operator=(LiveLock&&) noexcept = default;
  LiveState& operator*() const { return *state_; }
  LiveState* operator->() const { return state_; }

 private:
  friend class detail::Lifecycle;
  LiveLock(base::SemaphorePermit permit, LiveState& state) : permit_(std::move(permit)), state_(&state) {}
  base::SemaphorePermit permit_;
  LiveState* state_;
};

// The largest page the reads hand out (thread pages, message pages, search,
// recipient completion): a bigger limit would materialise whole tables.
inline constexpr std::uint32_t kMaxPageSize = 500;

// One page of a mailbox's thread list.
struct ThreadQuery {
  std::string account_id;
  std::string mailbox_id;
  std::optional<std::string> cursor;  // a page's next cursor, passed back
  std::uint32_t limit = 50;           // 0 counts as 1, more than kMaxPageSize as kMaxPageSize
  friend bool operator==(const ThreadQuery&, const ThreadQuery&) = default;
};

constexpr auto json_record(std::type_identity<ThreadQuery>) {
  using Q = ThreadQuery;
  using json::field;
  return json::record("ThreadQuery", field("accountId", &Q::account_id), field("mailboxId", &Q::mailbox_id),
                      field("cursor", &Q::cursor, json::optional), field("limit", &Q::limit));
}

// How long removal and sign-out wait for an account's sync task to finish
// what it is doing before they abort it (and then wait as long again).
inline constexpr std::chrono::milliseconds kTaskStopGrace{10'000};

// The store setting that says a sign-out was asked and has not finished:
// written before sign-out removes anything, deleted once every account is
// purged (or a sign-in has written its own settings). A start that finds
// it finishes the sign-out before anything else.
inline constexpr std::string_view kSignOutPendingKey = "account.sign_out_pending";

// How the live session's sync engine runs (its clock, random source and
// steps) and how long removal, sign-out and the session refresher give a
// task to stop; tests give their own steps and a short grace.
struct SyncSettings {
  sync::SyncRuntime runtime;
  std::chrono::milliseconds stop_grace = kTaskStopGrace;
};

// Where an e-mail was before a move of the user's: what the move's undo
// puts it back into.
struct PriorMailboxes {
  std::string email_id;
  std::vector<std::string> mailbox_ids;  // ascending byte order
  friend bool operator==(const PriorMailboxes&, const PriorMailboxes&) = default;
};

constexpr auto json_record(std::type_identity<PriorMailboxes>) {
  using json::field;
  return json::record("PriorMailboxes", field("emailId", &PriorMailboxes::email_id),
                      field("mailboxIds", &PriorMailboxes::mailbox_ids));
}

// The undo of a move: every e-mail the move changed, with its mailboxes
// before it. The caller keeps it and hands it back to `restore_mailboxes`.
struct MoveUndo {
  std::vector<PriorMailboxes> emails;
  friend bool operator==(const MoveUndo&, const MoveUndo&) = default;
};

constexpr auto json_record(std::type_identity<MoveUndo>) {
  return json::record("MoveUndo", json::field("emails", &MoveUndo::emails));
}

// A thread a change of threads left as it was, and why: "only in Drafts",
// "already in Archive", "not in Inbox", "not in the local copy".
struct UnchangedThread {
  std::string thread_id;
  std::string reason;
  friend bool operator==(const UnchangedThread&, const UnchangedThread&) = default;
};

constexpr auto json_record(std::type_identity<UnchangedThread>) {
  using json::field;
  return json::record("UnchangedThread", field("threadId", &UnchangedThread::thread_id),
                      field("reason", &UnchangedThread::reason));
}

// What a change of threads did: how many e-mails it changed (moved, filed,
// destroyed), every thread named that it left as it was with the reason,
// and the undo of what it moved (empty for a spam filing, whose undo is the
// filing back). The interface and the agent tools both read it: a count of
// threads named would report work that did not happen.
struct ThreadsChanged {
  std::uint64_t changed = 0;
  std::vector<UnchangedThread> unchanged;  // in the order named, each once
  MoveUndo undo;
  friend bool operator==(const ThreadsChanged&, const ThreadsChanged&) = default;
};

constexpr auto json_record(std::type_identity<ThreadsChanged>) {
  using json::field;
  return json::record("ThreadsChanged", field("changed", &ThreadsChanged::changed),
                      field("unchanged", &ThreadsChanged::unchanged), field("undo", &ThreadsChanged::undo));
}

// An entry of an undo that was not carried out, and why: "not in the local
// copy", "named more than once", "already where it was", "its mailboxes no
// longer exist".
struct SkippedEmail {
  std::string email_id;
  std::string reason;
  friend bool operator==(const SkippedEmail&, const SkippedEmail&) = default;
};

constexpr auto json_record(std::type_identity<SkippedEmail>) {
  using json::field;
  return json::record("SkippedEmail", field("emailId", &SkippedEmail::email_id),
                      field("reason", &SkippedEmail::reason));
}

// What an undo did: the e-mails it put back, and every other entry with the
// reason (in the undo's order).
struct Restored {
  std::uint64_t restored = 0;
  std::vector<SkippedEmail> skipped;
  friend bool operator==(const Restored&, const Restored&) = default;
};

constexpr auto json_record(std::type_identity<Restored>) {
  using json::field;
  return json::record("Restored", field("restored", &Restored::restored), field("skipped", &Restored::skipped));
}

// Ids in the order given, each once, split into those the local copy holds
// and the rest.
struct KnownIds {
  std::vector<std::string> known;
  std::vector<std::string> unknown;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  // Creates the profile folder with its parents, opens (or creates) its
  // vantle.db (readable and writable by its owner only) and makes the
  // channels and an empty live session; nothing goes online. Blocking;
  // called once at start-up. Errors: InvalidInput "cannot create profile dir
  // {folder}: {reason}" (nothing is opened) or "cannot make {file} private:
  // {reason}", Store (the database cannot be opened or migrated).
  // `on_upgrade` hears how far an upgrade of the database that builds its
  // search index anew has got (0 to 100; minutes for a large store), on the
  // calling thread; it is not called when no such work is due.
  static std::expected<std::shared_ptr<Core>, CoreError> open(boost::asio::any_io_executor ex,
                                                              const std::filesystem::path& profile_dir,
                                                              std::shared_ptr<platform::KeychainStore> keychain,
                                                              std::function<void(int percent)> on_upgrade = {});

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();

  const store::Store& store() const { return store_; }
  const std::shared_ptr<platform::KeychainStore>& keychain() const { return keychain_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }

  // --- Channels ------------------------------------------------------------

  // Every core event sent after the call; a subscriber more than 256 behind
  // is told how many it lost. A send while nobody listens is dropped.
  base::BroadcastReceiver<CoreEvent> subscribe() const { return events_.subscribe(); }
  // Sends on the event broadcast (sign-in completion's accounts-changed).
  void publish(CoreEvent event) { events_.send(std::move(event)); }
  // The connection state of the live session, starting from the latest
  // published (offline while not online).
  base::WatchReceiver<ConnectionState> watch_connection() const;
  LiveStatus live_status() const;

  // Runs one keychain call on the core's blocking pool and awaits it.
  // `op` takes the KeychainStore and returns std::expected<T,
  // platform::KeychainError>. Errors: Keychain with the keychain's text, or
  // "keychain task failed: {why}" when the call itself did not complete.
  // REQUIRES: `op` is a named value moved in; GCC 12 destroys a temporary
  // passed to a coroutine inside co_await twice.
  template <class F>
  auto keychain_blocking(F op) const -> boost::asio::awaitable<std::expected<
      typename detail::KeychainResult<std::invoke_result_t<F&, platform::KeychainStore&>>::type, CoreError>>;

  // --- The live session ------------------------------------------------------

  // Waits for the live lock.
  boost::asio::awaitable<LiveLock> lock_live();

  // With the live lock held by the caller throughout. Already online: only
  // starts sync for stored accounts that have no task yet. With a JMAP
  // client or a send credential, the local part runs from here on (see
  // start_local). No JMAP client, or no stored account: nothing else
  // happens. Otherwise starts the sync engine for every stored account, the
  // sync forwarder and the session refresher, and hands the send runner the
  // sender of the credential. Errors: Store (the accounts cannot be read;
  // no engine was started).
  boost::asio::awaitable<std::expected<void, CoreError>> go_online(LiveState& live);
  // With the live lock held: the local part of a signed-in session, unless
  // it runs already: the send runner, whose sender sends nothing until
  // going online sets it, and the outbox forwarder.
  void start_local(LiveState& live);
  // Starts sync for stored accounts without a task; nothing when offline.
  // Errors: Store.
  boost::asio::awaitable<std::expected<void, CoreError>> start_new_accounts(LiveState& live);
  // What stop_live took out of the live session: the engine, whose tasks
  // have been told to stop, the send runner, still to be stopped (its send
  // in flight may finish), and the forwarders and the session refresher,
  // aborted (each ends at its next wait); either of the first two is null
  // when there was none.
  struct Stopped {
    std::shared_ptr<sync::SyncEngine> engine;
    base::Task<void> outbox;  // ends when the runner has; empty when there was none
    std::vector<base::Task<void>> tasks;
  };
  // With the live lock held: stops the online and the local part (engine,
  // forwarders, runner), publishes offline and resets the live status to
  // offline with no phase; the credential and the JMAP client stay. The runner is
  // stopped in a task of its own, which a caller that must know it has
  // ended (before a purge) joins.
  Stopped stop_live(LiveState& live);

  // The runner and sender settings of every later going online.
  void set_send_settings(SendSettings settings);
  // The engine settings of every later going online, and the grace of
  // every later stop.
  void set_sync_settings(SyncSettings settings);
  // Takes the live lock and goes online.
  boost::asio::awaitable<std::expected<void, CoreError>> start_sync();

  // The live sync engine, or NoAccount when not online. Takes no lock of
  // the session's.
  boost::asio::awaitable<std::expected<std::shared_ptr<sync::SyncEngine>, CoreError>> engine();
  // The live send runner, or NoAccount when nobody is signed in; it runs
  // offline too, and sends once online. Takes the live lock.
  boost::asio::awaitable<std::expected<std::shared_ptr<send::SendRunner>, CoreError>> outbox();
  // NoAccount unless someone is signed in on the profile (the session's
  // local part runs), online or not. Takes the live lock.
  boost::asio::awaitable<std::expected<void, CoreError>> require_signed_in();

  // Ends the session: the live session stops, the keychain entry and the
  // sign-in settings go (so that no later start signs back in), then every
  // account's rows are purged (its outbox entries too, sent ones
  // included) once every task of the session that writes them (the sync tasks, the send
  // runner, the session refresher, the forwarders) has ended, each once the
  // commands in flight that write its rows have written, and
  // accounts-changed lists them. A task that has not ended after twice the
  // stop grace leaves the rows in place: Busy, and the next sign-out waits
  // for it again before it purges. Errors: Store (settings, a purge: the
  // accounts before it are purged), Keychain, Busy. A repeated sign-out
  // carries on where a failed one stopped, and so does the next start
  // (kSignOutPendingKey), once the application was closed meanwhile.
  boost::asio::awaitable<std::expected<void, CoreError>> sign_out();
  // Drops one shared account from this machine: its sync task is stopped
  // and awaited, its rows purged, accounts-changed sent. A task that has not
  // ended after twice the stop grace leaves the rows in place: Busy, and the
  // next removal waits for it again before it purges. Errors: NotFound,
  // InvalidInput (the personal account), Store, Busy.
  boost::asio::awaitable<std::expected<void, CoreError>> remove_account(std::string_view account_id);

  // --- Signing in (sign_in.cpp) ----------------------------------------------

  // The browser, the single sign-on wait and the restore back-off; set
  // before the first sign-in (tests, the desktop shell).
  void set_sign_in_options(SignInOptions options);
  SignInOptions sign_in_options() const;
  // Every sign-in operation first checks the typed address
  // (normalize_server_url; InvalidInput with its text).
  boost::asio::awaitable<std::expected<std::vector<LoginMethod>, CoreError>> discover_login_methods(
      std::string_view host);
  // Connected with the accounts, or the one-time code the service wants.
  // Errors: InvalidInput ("email is required"), Auth, and complete_login's.
  boost::asio::awaitable<std::expected<PasswordLoginPayload, CoreError>> login_password(std::string_view host,
                                                                                        std::string_view email,
                                                                                        base::Secret password);
  boost::asio::awaitable<std::expected<void, CoreError>> resend_mfa_code(std::string_view host, base::Secret mfa_token);
  boost::asio::awaitable<std::expected<std::vector<store::Account>, CoreError>> verify_mfa_code(std::string_view host,
                                                                                                base::Secret mfa_token,
                                                                                                base::Secret code);
  // Single sign-on with a provider the service lists (InvalidInput for
  // another), through the browser of the sign-in options.
  boost::asio::awaitable<std::expected<std::vector<store::Account>, CoreError>> login_oidc(std::string_view host,
                                                                                           std::string_view provider);
  // Turns a session token into the signed-in account: the address, the two
  // API keys, the JMAP client; then, under the sign-in lock, the keychain
  // entry, the sign-in settings, the accounts, the live session, and the
  // removal of the previous identity's entry. Nothing lasting is written
  // before the JMAP session is in hand, and the running session stays
  // online when anything before that fails. A task an earlier sign-out
  // could not wait out is waited for first (as sign-out waits for it); one
  // that has not ended fails the sign-in with Busy before anything is
  // written.
  boost::asio::awaitable<std::expected<std::vector<store::Account>, CoreError>> complete_login(std::string server,
                                                                                               base::Secret token);
  // At start: a sign-out that had not finished is finished first (and no
  // one is signed in; its errors are the sign-out's); otherwise the account
  // of the sign-in settings: its local part starts at once (changes and
  // sends are taken offline), then its keychain keys are read and the
  // server is reached in the background, tried again with back-off while
  // the same account and keys remain, so that a server that never answers
  // holds nothing up. Returns the stored accounts; the server's are
  // reconciled once it answers (accounts-changed says what changed).
  // Offline outcomes (no account, no entry, an unreadable entry) succeed.
  // Errors: Keychain (the keychain could not be read: the status names it,
  // and it is tried again with back-off), Store.
  boost::asio::awaitable<std::expected<std::vector<store::Account>, CoreError>> restore_session();
  // The user's "try again": the keychain is read and the server asked now,
  // in place of the back-off's next attempt. Nothing when nobody is
  // signed in or the session is connected. Waits for the keychain read
  // only. Errors: Store, Keychain (still unreadable).
  boost::asio::awaitable<std::expected<void, CoreError>> reconnect();
  // Writes the session's accounts and purges stored ones it no longer has,
  // each once its sync task has ended. One whose task has not ended keeps
  // its rows for a later reconcile or refresh: Busy, after the others.
  boost::asio::awaitable<std::expected<void, CoreError>> reconcile_accounts(const jmap::JmapClient& client);

  // --- Reads -------------------------------------------------------------------

  boost::asio::awaitable<std::expected<std::vector<store::Account>, CoreError>> list_accounts();
  // The connection and phase of the live status, whether the server refused
  // the credentials, and when each account's last sync pass completed (the
  // latest of them too). Errors: Store.
  boost::asio::awaitable<std::expected<SyncStatus, CoreError>> sync_status();
  // What a sign-out now would lose, over every stored account. Errors: Store.
  boost::asio::awaitable<std::expected<UnsentWork, CoreError>> unsent_work();
  // The stored sign-in's server and address; none when no one is signed in.
  // Errors: Store.
  boost::asio::awaitable<std::expected<std::optional<SignInIdentity>, CoreError>> sign_in_identity();

  // The reads below answer from the local copy, online or not (reads.cpp);
  // a store failure is Store. Limits above kMaxPageSize are clamped.

  // The account's mailboxes with their rights, by sort order then name; an
  // unknown account has none.
  boost::asio::awaitable<std::expected<std::vector<jmap::Mailbox>, CoreError>> list_mailboxes(std::string account_id);
  // Threads with a message in the mailbox, newest first, ties by thread id.
  boost::asio::awaitable<std::expected<store::Page<store::ThreadSummary>, CoreError>> query_threads(ThreadQuery query);
  // Errors: NotFound (no such thread in the account).
  boost::asio::awaitable<std::expected<store::ThreadDetail, CoreError>> get_thread(std::string account_id,
                                                                                   std::string thread_id);
  // The mailbox's messages by the time they arrived in it, newest first.
  boost::asio::awaitable<std::expected<store::Page<store::MessageEnvelope>, CoreError>> list_messages(
      std::string account_id, std::string mailbox_id, bool unread_only, std::uint32_t limit,
      std::optional<std::string> cursor);
  // Errors: NotFound.
  boost::asio::awaitable<std::expected<store::MessageEnvelope, CoreError>> get_message(std::string account_id,
                                                                                       std::string email_id);
  // The search box's text (see parse_search_query) over one account or
  // (none) all. A query that asks for nothing gives an empty page without a
  // store read.
  boost::asio::awaitable<std::expected<store::Page<store::ThreadSummary>, CoreError>> search(
      std::string query, std::optional<std::string> account_id, std::optional<std::string> cursor, std::uint32_t limit);
  // The stored body; when there is none, the body fetched from the server
  // through the live session and stored for the next time. Errors: not
  // stored and offline: Offline "this message's body is not on this device
  // yet; …" (someone is signed in), else NoAccount; Sync (the fetch: the client's or the method's
  // error, "object not found on server" when the server does not list the
  // e-mail asked for, the store write).
  boost::asio::awaitable<std::expected<store::MessageBody, CoreError>> get_message_body(std::string account_id,
                                                                                        std::string email_id);
  // Contacts of every account; with a query (trimmed, lower-cased; blank is
  // none), those whose name, organisation or an address holds it.
  boost::asio::awaitable<std::expected<std::vector<store::Contact>, CoreError>> list_contacts(
      std::optional<std::string> query);
  // Recipient suggestions: contact addresses beginning with the prefix
  // (trimmed, lower-cased), by address then name; none for an empty prefix
  // or a limit of 0.
  boost::asio::awaitable<std::expected<std::vector<store::AutocompleteHit>, CoreError>> autocomplete_recipients(
      std::string prefix, std::uint32_t limit);
  // Event occurrences of every account that overlap [start, end) (Unix
  // seconds), by start, end, account, event id.
  boost::asio::awaitable<std::expected<std::vector<store::CalendarEvent>, CoreError>> list_events(std::int64_t start,
                                                                                                  std::int64_t end);
  // --- Mail changes (mutations.cpp) -------------------------------------------
  //
  // Each checks the user's rights in the account's mailboxes first, then
  // applies the change to the local copy and queues it for the server in one
  // store transaction, announces it (mail-changed) and asks the account's
  // sync for a pass; it never waits for the server, and offline the change
  // waits in the queue until the first pass once online. Unknown thread ids
  // are skipped with a warning (and listed as "not in the local copy").
  // Errors: NoAccount (nobody signed in), NotFound (no
  // such account), InvalidInput and Forbidden (nothing is changed), Store
  // (a read), Sync (the write, "store: …"; or the announcement, after the
  // change is stored).

  // Keywords added and removed ("$seen": read). Needs maySetSeen or
  // maySetKeywords in every mailbox that holds a message of the targets'
  // threads. No ids: nothing happens, online or not.
  boost::asio::awaitable<std::expected<void, CoreError>> set_keywords(std::string account_id,
                                                                      std::vector<std::string> email_ids,
                                                                      std::vector<std::string> add,
                                                                      std::vector<std::string> remove);
  // A move of threads shown in `from_mailbox_id` takes the messages of the
  // threads that are in it: each leaves that mailbox for the target and
  // stays in any other it is in. Without a source (a search result) the
  // messages leave every mailbox but Sent, Drafts, Trash and Junk: what the
  // user wrote, deleted or filed as junk stays there, so a message that is
  // only in those stays where it is. Needs mayAddItems in the target and
  // mayRemoveItems in every mailbox left (one queued move per mailbox
  // left). Messages of the threads that reach the local copy later,
  // received before the move and still in a mailbox it left, join it until
  // the server has answered. Returns what changed, the threads left as they
  // were, and the undo: where each message it changed was before.
  boost::asio::awaitable<std::expected<ThreadsChanged, CoreError>> move_threads(
      std::string account_id, std::vector<std::string> thread_ids, std::string target_mailbox_id,
      std::optional<std::string> from_mailbox_id = std::nullopt);
  // Deleted from the trash (`from_mailbox_id` the trash): the threads'
  // messages that are only in the trash are destroyed, those also elsewhere
  // only leave the trash. From anywhere else, a search result included, a
  // delete never destroys: it is a move into the trash, as move_threads
  // takes it (from the mailbox given, or without one from all but Sent,
  // Drafts and Junk). Needs mayRemoveItems in the trash for what leaves it.
  // Returns what changed and the undo of what was moved into the trash.
  boost::asio::awaitable<std::expected<ThreadsChanged, CoreError>> delete_threads(
      std::string account_id, std::vector<std::string> thread_ids,
      std::optional<std::string> from_mailbox_id = std::nullopt);
  // Puts each e-mail back into exactly the mailboxes listed for it (a
  // move's undo): it leaves the others and joins the missing ones. Mailboxes
  // the account no longer has are left out; an e-mail that would then be in
  // none, one that is not stored, one already where it was and a repeated
  // entry are skipped, each with its reason. Needs mayRemoveItems in every
  // mailbox left and mayAddItems in every mailbox joined. An undo that
  // names nothing changes nothing, online or not.
  boost::asio::awaitable<std::expected<Restored, CoreError>> restore_mailboxes(std::string account_id, MoveUndo undo);
  // `spam`: from the mailbox given into the junk mailbox, "$junk" set and
  // "$notjunk" cleared; not `spam`: from junk back into it, the reverse.
  // Only the messages of the threads in the source change (a reply the user
  // sent stays in Sent). Needs maySetKeywords and mayRemoveItems in the
  // source and mayAddItems in the destination. Returns the messages filed
  // and the threads with none in the source; no undo (filing back is one).
  boost::asio::awaitable<std::expected<ThreadsChanged, CoreError>> set_spam(std::string account_id,
                                                                            std::vector<std::string> thread_ids,
                                                                            bool spam, std::string from_mailbox_id);

  // The helpers of the changes above, for the agent tools' own versions.

  using KnownIds = core::KnownIds;
  // Of the e-mails named, those stored for the account; one store read for
  // the whole list.
  boost::asio::awaitable<std::expected<KnownIds, CoreError>> known_emails(std::string account_id,
                                                                          std::vector<std::string> email_ids);
  // Of the threads named, those with a stored e-mail; one store read.
  boost::asio::awaitable<std::expected<KnownIds, CoreError>> known_threads(std::string account_id,
                                                                           std::vector<std::string> thread_ids);

  // Forbidden ("change message flags in") when a message of the targets'
  // threads lies in a mailbox that lacks maySetSeen (for "$seen") or
  // maySetKeywords (for any other keyword).
  boost::asio::awaitable<std::expected<void, CoreError>> check_keyword_rights(std::string account_id,
                                                                              std::vector<std::string> email_ids,
                                                                              std::vector<std::string> add,
                                                                              std::vector<std::string> remove);

  // --- Drafts and the outbox (drafts.cpp, outbox.cpp) -------------------------

  // Stores the composer's draft (a JSON object with a non-empty "accountId";
  // every other member as it comes) under its "localId", or a new one that
  // is written into it; a row saved before keeps its server copy's id and
  // becomes dirty again for the next push. Works offline. Returns the local
  // id. Errors: InvalidInput "draft payload needs a non-empty accountId",
  // NotFound (no such stored account), InvalidInput "this message is being
  // sent and can no longer be changed" (its outbox entry is queued, sending
  // or waiting to retry), Store.
  boost::asio::awaitable<std::expected<std::string, CoreError>> save_draft(json::Value draft);
  // Every outbox entry of every account, in any state, oldest first.
  boost::asio::awaitable<std::expected<std::vector<store::OutboxEntry>, CoreError>> get_outbox();
  // Places the saved draft in the outbox: an entry in scheduled, sent once
  // the undo window has passed and the session is online (a draft already
  // on its way gets that entry back). Errors: InvalidInput "draft {} not
  // found — save it before sending" (checked first), NoAccount (nobody
  // signed in), Store, Outbox.
  boost::asio::awaitable<std::expected<store::OutboxEntry, CoreError>> send_draft(std::string local_id);
  // The entry (its id as the interface passes it) to cancelled, from
  // scheduled, queued or failed_retryable. Errors: NoAccount (checked
  // first), InvalidInput "invalid outbox id `{}`", Outbox.
  boost::asio::awaitable<std::expected<void, CoreError>> cancel_send(std::string outbox_id);
  // A failed entry queued again, due now. Errors as for cancel_send.
  boost::asio::awaitable<std::expected<void, CoreError>> retry_send(std::string outbox_id);

 private:
  Core(boost::asio::any_io_executor ex, store::Store store, std::shared_ptr<platform::KeychainStore> keychain);

  boost::asio::awaitable<std::expected<std::optional<StoredKeys>, CoreError>> read_stored_keys(
      const std::string& host, const std::string& email);
  // The keys of the keychain entry; a keychain that cannot be read is
  // named in the status (and logged once) until a read succeeds.
  boost::asio::awaitable<std::expected<std::optional<StoredKeys>, CoreError>> read_keys_noting_failure(
      const std::string& host, const std::string& email);
  boost::asio::awaitable<void> adopt_restored_client(std::shared_ptr<jmap::JmapClient> client)
      VANTLE_REQUIRES(signin_mutex_);
  // `at_once`: the first attempt comes now, not after the first back-off step.
  void start_restore_retry(std::string host, std::string email, bool at_once);
  void cancel_restore_retry();
  static boost::asio::awaitable<void> restore_retry(std::weak_ptr<Core> core, std::string host, std::string email,
                                                    std::shared_ptr<base::Clock> clock, std::chrono::milliseconds delay,
                                                    std::chrono::milliseconds max_delay, bool at_once);

  // Whether everything of `stopped` has ended: up to twice the stop grace
  // for the refresher and the forwarders, as long again for the sync tasks
  // (after the refresher, which starts and removes them), then the send
  // runner for as long as its stop takes.
  boost::asio::awaitable<bool> wait_ended(const Stopped& stopped);

  boost::asio::awaitable<std::expected<void, CoreError>> refresh_live_session();
  // Re-broadcasts the runner's outbox changes; a sent message asks the
  // account's sync for a pass, so that the sent copy shows up.
  static boost::asio::awaitable<void> forward_outbox_events(base::BroadcastReceiver<store::OutboxEntry> entries,
                                                            std::shared_ptr<const detail::Lifecycle> lifecycle,
                                                            base::Broadcast<CoreEvent> events);
  // Holds the core only while a refresh runs, so that it never keeps it alive.
  static boost::asio::awaitable<void> session_refresher(std::weak_ptr<Core> core,
                                                        base::BroadcastReceiver<sync::SyncEvent> events);
  boost::asio::thread_pool& blocking_pool() const { return *blocking_; }

  // Set at construction.
  boost::asio::any_io_executor ex_;
  store::Store store_;
  std::shared_ptr<platform::KeychainStore> keychain_;
  base::Broadcast<CoreEvent> events_{256};
  std::shared_ptr<detail::StatusCell> status_;
  std::unique_ptr<boost::asio::thread_pool> blocking_;

  // Held over every change of who is signed in: the end of a sign-in,
  // sign-out, reconnecting, and a restore that connects late. Taken before
  // the live lock, never while holding it.
  base::AsyncMutex signin_mutex_;
  mutable base::Mutex signin_options_mutex_;
  SignInOptions signin_options_ VANTLE_GUARDED_BY(signin_options_mutex_);
  base::ScopedTask<void> restore_retry_ VANTLE_GUARDED_BY(signin_options_mutex_);
  // What a sign-out stopped but did not see end; the next one waits for it
  // before it purges.
  std::vector<Stopped> sign_out_unfinished_ VANTLE_GUARDED_BY(signin_mutex_);
  // Waits for each of sign_out_unfinished_ and forgets them once every one
  // has ended; false while one has not.
  boost::asio::awaitable<bool> wait_sign_out_unfinished() VANTLE_REQUIRES(signin_mutex_);

  // The live session's owner: the live lock, and the leases on the stored
  // accounts that each command writing an account's rows (a change, a
  // draft save, a send) holds from its check that the account is stored
  // until it has written, and that a purge waits out. The commands are
  // handed only the gate to their leases, never the core.
  std::shared_ptr<detail::Lifecycle> lifecycle_;
  detail::LeaseGate leases() const;
  // The purge of the account's rows, once no command holds a lease on it.
  boost::asio::awaitable<std::expected<void, store::StoreError>> purge_account(std::string id);

  mutable base::Mutex send_settings_mutex_;
  SendSettings send_settings_ VANTLE_GUARDED_BY(send_settings_mutex_);
  SyncSettings sync_settings_ VANTLE_GUARDED_BY(send_settings_mutex_);
  // The grace of sync_settings_.
  std::chrono::milliseconds stop_grace() const;
};

// --- Implementation of the template above ------------------------------------

template <class F>
auto Core::keychain_blocking(F op) const -> boost::asio::awaitable<
    std::expected<typename detail::KeychainResult<std::invoke_result_t<F&, platform::KeychainStore&>>::type, CoreError>> {
  using R = std::invoke_result_t<F&, platform::KeychainStore&>;
  using T = typename detail::KeychainResult<R>::type;
  using Out = std::expected<T, CoreError>;
  auto [reply, receiver] = base::make_oneshot<Out>();
  boost::asio::post(blocking_pool(), [keychain = keychain_, op = std::move(op), reply = std::move(reply)]() mutable {
    try {
      R r = op(*keychain);
      if (!r) {
        reply.send(Out(std::unexpect, CoreError::keychain(std::move(r.error().message))));
      } else if constexpr (std::is_void_v<T>) {
        reply.send(Out());
      } else {
        reply.send(Out(std::move(*r)));
      }
    } catch (const std::exception& e) {
      reply.send(Out(std::unexpect, CoreError::keychain(std::string("keychain task failed: ") + e.what())));
    } catch (...) {
      reply.send(Out(std::unexpect, CoreError::keychain("keychain task failed: unknown exception")));
    }
  });
  auto got = co_await receiver.receive();
  if (!got) co_return Out(std::unexpect, CoreError::keychain("keychain task failed: the task ended without an answer"));
  co_return std::move(*got);
}

}  // namespace vantle::core
