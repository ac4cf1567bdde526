// The mail steps of a sync pass: the e-mail window walk with its resumable
// cursor, the recovery of a state the server cannot use, e-mail changes,
// the thread anchor, thread changes and the thread re-read. Run on the
// account's task with the context it lends.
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
#include <vantle/sync/step_frame.hpp>
#include <vantle/sync/step_helpers.hpp>

namespace vantle::sync {

// --- shared by the mail steps ------------------------------------------------

// What an e-mail changes answer names. The updated e-mails come with their
// marks only; those the store holds are written as marks, the others (and
// any whose marks did not come or read) are fetched whole after.
struct ChangedEmails {
  std::vector<jmap::JmapEmail> envelopes;   // created, then updated ones not stored
  std::vector<store::EmailMarksRow> marks;  // updated ones stored
};

// The e-mails a changes answer names: read from the gets in `reply` (`gets`
// set), else fetched by id in chunks; the envelopes of updated e-mails not
// stored are fetched by id. Errors: Method, Jmap, Store.
SyncResult<ChangedEmails> changed_emails(AccountCtx& ctx, const jmap::BatchResponse& reply,
                                         const std::optional<ChangedGets>& gets, const jmap::ChangesResponse& answer);
SyncResult<std::vector<jmap::JmapThread>> changed_threads(AccountCtx& ctx, const jmap::BatchResponse& reply,
                                                          const std::optional<ChangedGets>& gets,
                                                          const jmap::ChangesResponse& answer);
SyncResult<std::vector<jmap::JmapMailbox>> changed_mailboxes(AccountCtx& ctx, const jmap::BatchResponse& reply,
                                                             const std::optional<ChangedGets>& gets,
                                                             const jmap::ChangesResponse& answer);

// --- e-mails -------------------------------------------------------------------

// The e-mail step: changes from the stored state; without one, the window
// walk (resumed from its stored cursor); with `full_resync`, the recovery
// below whatever is stored. Each ends with changes cycles.
StepResult sync_emails(AccountCtx& ctx, PassChanges& changes, bool full_resync);

// Walks every e-mail of the account newest first, one window per request,
// storing each window with the cursor that resumes after it; then stores the
// state taken at the start and follows the changes since. `cursor_text`: the
// stored cursor (absent or unreadable: a fresh start).
StepResult backfill_emails(AccountCtx& ctx, PassChanges& changes, std::optional<std::string> cursor_text);

// The recovery from a state the server cannot use (and the full fetch
// asked for): the server's current state taken first, then the mail
// compared with the server as the reconciliation compares it (every id
// with its keywords and mailboxes listed, only what is missing or differs
// fetched whole, every stored e-mail the listing left out confirmed by id
// and deleted once the server says it is gone), the state stored, and the
// changes since followed (without a second fall-back). E-mails change on a
// server only in their keywords and mailboxes, so nothing is lost by not
// fetching the rest again.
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

// `compared`: the pass's records, which a fall-back to the full fetch may
// use (none: the full fetch walks every stored thread).
StepResult thread_changes(AccountCtx& ctx, std::string since_state, bool may_fall_back,
                          const PassChanges* compared = nullptr);

// Every stored thread read again, a page of stored ids at a time, notFound
// ones deleted, and the state taken at its start stored, then the changes
// since (no second fall-back). When `compared` holds the Thread state taken
// before this pass compared every e-mail, only the threads whose e-mails
// that comparison added or removed are read, and the changes run from that
// state.
StepResult reconcile_threads(AccountCtx& ctx, const PassChanges* compared);

SyncResult<std::string> fetch_thread_state(AccountCtx& ctx);

}  // namespace vantle::sync
