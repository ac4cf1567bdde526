// The mail steps of a sync pass: the e-mail window walk with its resumable
// cursor, the full re-fetch, e-mail changes, the thread anchor, thread
// changes and the thread re-read. Run on the account's task with the
// context it lends.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <vantle/jmap/arguments.hpp>
#include <vantle/jmap/batch.hpp>
#include <vantle/jmap/email.hpp>
#include <vantle/jmap/envelope.hpp>
#include <vantle/jmap/mailbox.hpp>
#include <vantle/jmap/method_error.hpp>
#include <vantle/jmap/responses.hpp>
#include <vantle/jmap/thread.hpp>
#include <vantle/sync/context.hpp>
#include <vantle/sync/pass.hpp>
#include <vantle/sync/step_helpers.hpp>

namespace vantle::sync {

template <class T>
using SyncResult = boost::asio::awaitable<std::expected<T, SyncError>>;

// --- shared by the mail steps ------------------------------------------------

// The ids of every object a /get may name: maxObjectsInGet, at least 1.
std::uint32_t get_chunk_size(const AccountCtx& ctx);

// The /changes arguments, with maxChanges never above what one /get of the
// created (or updated) ids may name.
jmap::ChangesArgs bounded_changes_args(const AccountCtx& ctx, std::string since_state);

// Whether a failed "<type>/changes" call means the stored state is of no use
// and the type is to be fetched in full. cannotCalculateChanges is logged at
// info; invalidArguments (how some servers refuse a state they no longer
// know) at warn, and it counts only once a day per type unless its
// description names the state (sinceState, or `since_state` itself): it may
// be about something else, and a full fetch on every retry would follow.
// Anything else: false, nothing logged.
bool changes_need_full_fetch(AccountCtx& ctx, std::string_view type, std::string_view since_state,
                             const jmap::MethodError& error);

// `ids` cut into runs of at most `max_count` ids whose text stays within
// `max_bytes` (at least one id per run), in order.
std::vector<std::span<const std::string>> chunk_ids(std::span<const std::string> ids, std::size_t max_count,
                                                    std::size_t max_bytes);

// Whether the two gets of a changes cycle fit in its request beside the
// changes call (maxCallsInRequest of at least 3). When they do not, the
// cycle asks for the changes alone and fetches the objects by id after.
bool changed_gets_fit(const AccountCtx& ctx);

// The answer to one changes request: the changes call of a type with,
// when they fit (`gets` set), the gets of the created and updated objects
// by reference.
struct ChangesRound {
  jmap::BatchResponse reply;
  std::optional<ChangedGets> gets;
  jmap::ChangesResponse answer;
};

// A type followed by its /changes; instances are constants.
using ChangesBuilder = std::string (jmap::Batch::*)(jmap::ChangesArgs);
using ChangedGetsBuilder = ChangedGets (*)(jmap::Batch&, const std::string&, const AccountCtx&);
struct ChangesCalls {
  ObjectType type;
  std::string_view type_name;  // "Email", …
  ChangesBuilder add_changes;
  ChangedGetsBuilder add_gets;
};

// Puts what one answer names into the cycle's store batch (objects and
// deletions), and records what the pass announces. Errors end the cycles.
using CycleFill = std::function<boost::asio::awaitable<std::expected<void, SyncError>>(ChangesRound&,
                                                                                         store::SyncBatch&)>;
// What the cycles run instead when the server cannot use the state; empty:
// no fall-back, the refusal is the step's error.
using FullFetch = std::function<StepResult()>;

// Changes cycles from `since_state` while the server has more: each one
// request and one store transaction holding what `fill` put in and the
// cycle's new state, so a later failure keeps the earlier cycles. A state
// the server cannot use (logged by changes_need_full_fetch) ends the cycles
// in `full_fetch`. Errors: Jmap, Method, Store, Protocol (more changes
// without a new state), and those of `fill` and `full_fetch`.
StepResult changes_cycles(AccountCtx& ctx, const ChangesCalls& calls, std::string since_state, const CycleFill& fill,
                          const FullFetch& full_fetch);

// The objects a changes answer names, created then updated: read from the
// gets in `reply` (`gets` set), else fetched by id in chunks.
// Errors: Method, Jmap.
SyncResult<std::vector<jmap::JmapEmail>> changed_emails(AccountCtx& ctx, const jmap::BatchResponse& reply,
                                                        const std::optional<ChangedGets>& gets,
                                                        const jmap::ChangesResponse& answer);
SyncResult<std::vector<jmap::JmapThread>> changed_threads(AccountCtx& ctx, const jmap::BatchResponse& reply,
                                                          const std::optional<ChangedGets>& gets,
                                                          const jmap::ChangesResponse& answer);
SyncResult<std::vector<jmap::JmapMailbox>> changed_mailboxes(AccountCtx& ctx, const jmap::BatchResponse& reply,
                                                             const std::optional<ChangedGets>& gets,
                                                             const jmap::ChangesResponse& answer);

// --- e-mails -------------------------------------------------------------------

// The e-mail step: changes from the stored state; without one, the window
// walk (resumed from its stored cursor); with `full_resync`, the full
// re-fetch whatever is stored. Each ends with changes cycles.
StepResult sync_emails(AccountCtx& ctx, PassChanges& changes, bool full_resync);

// Walks every e-mail of the account newest first, one window per request,
// storing each window with the cursor that resumes after it; then stores the
// state taken at the start and follows the changes since. `cursor_text`: the
// stored cursor (absent or unreadable: a fresh start).
StepResult backfill_emails(AccountCtx& ctx, PassChanges& changes, std::optional<std::string> cursor_text);

// The same walk over every e-mail, then the stored e-mails it did not list
// and the server confirms gone are deleted, the state taken at its start is
// stored and the changes since are followed (without a second fall-back).
// The stored mail is the e-mails of the threads the stored mailboxes list,
// compared with the listing a page of ids at a time; what the walk listed
// is kept as eight bytes an e-mail.
StepResult reconcile_emails(AccountCtx& ctx, PassChanges& changes);

// "Email/changes" cycles from `since_state`, one request and one store
// transaction each, while the server has more. `may_fall_back`: a state the
// server cannot use leads to reconcile_emails instead of an error.
StepResult email_changes(AccountCtx& ctx, PassChanges& changes, std::string since_state, bool may_fall_back);

// The server's current Email state (an Email/get of no ids).
SyncResult<std::string> fetch_email_state(AccountCtx& ctx);

// --- threads ---------------------------------------------------------------------

// Stores the server's current Thread state when none is stored, before any
// e-mail is fetched, so that every later thread change is seen.
StepResult ensure_threads(AccountCtx& ctx, PassChanges& changes);

// The thread step: changes from the stored (or just anchored) state; with
// `full_resync`, the re-read of every local thread instead.
StepResult sync_threads(AccountCtx& ctx, PassChanges& changes, bool full_resync);

StepResult thread_changes(AccountCtx& ctx, std::string since_state, bool may_fall_back);

// Every locally held thread (listed in a stored mailbox) read again, a page
// of stored ids at a time, notFound ones deleted, and the state taken at its
// start stored, then the changes since (no second fall-back).
StepResult reconcile_threads(AccountCtx& ctx);

SyncResult<std::string> fetch_thread_state(AccountCtx& ctx);

}  // namespace vantle::sync
