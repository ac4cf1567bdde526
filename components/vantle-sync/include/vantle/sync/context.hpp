// The per-account context that the account task owns and lends to the sync
// pass, its steps and the draft push; the record of what one pass changed;
// and the drafts this client copied to the server.
// A context belongs to its account task: only that task uses it, except
// `watched_drafts`, which has its own lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/base/broadcast.hpp>
#include <vantle/base/mutex.hpp>
#include <vantle/jmap/address.hpp>
#include <vantle/jmap/client.hpp>
#include <vantle/store/draft_records.hpp>
#include <vantle/store/store.hpp>
#include <vantle/sync/clock.hpp>
#include <vantle/sync/connection_monitor.hpp>
#include <vantle/sync/session_watch.hpp>
#include <vantle/sync/types.hpp>

namespace vantle::sync {

// The part of a draft that the conflict fork compares (attachments are not).
struct DraftContent {
  std::optional<jmap::EmailAddress> from;
  std::vector<jmap::EmailAddress> to;
  std::vector<jmap::EmailAddress> cc;
  std::vector<jmap::EmailAddress> bcc;
  std::string subject;    // empty when none
  std::string text_body;  // empty when none
  friend bool operator==(const DraftContent&, const DraftContent&) = default;
};

// A server copy of a draft, as this client last pushed or accepted it.
struct PushedDraft {
  std::string local_id;
  DraftContent content;
  friend bool operator==(const PushedDraft&, const PushedDraft&) = default;
};

// What one pass changed. Built empty (apart from the draft copies a previous
// pass left unsettled) at the start of the pass and read at its end.
struct PassChanges {
  std::set<std::string> changed_mailbox_ids;      // ascending byte order
  std::set<std::string> remote_updated_drafts;    // watched server copies updated on the server
  std::set<std::string> remote_destroyed_drafts;  // … destroyed there, or gone from the window
  // Changes touched mailboxes no step can name: the closing event names all.
  bool all_mailboxes_changed = false;
  // The e-mail step found the local copy to be the server's as of now: the
  // first walk fetched every e-mail, or the recovery from a state the
  // server could not use compared every one.
  bool mail_matches_server = false;
  // The e-mail changes took more than one page: a server may have lost
  // changes between pages, so the mail is compared with it in this pass.
  bool email_changes_paged = false;
  // The threads whose e-mails a comparison with the server added or
  // removed here (an e-mail never moves to another thread, and the store
  // keeps each thread's list in step with the stored e-mails, so these are
  // the only threads it can leave unlike the server's).
  std::set<std::string> threads_touched;
  // The thread step of this pass follows the server's thread changes.
  bool thread_changes_follow = false;
  // The recovery compared every e-mail: the server's Thread state taken
  // before it began. Only the touched threads then need reading again, and
  // the changes since this state bring what came after.
  std::optional<std::string> thread_state_before_comparison;
};

// Server copies of this account's drafts that this client created: server
// e-mail id -> draft. Every call takes the lock for one map operation.
class WatchedDrafts {
 public:
  // Replaces any entry under the id.
  void put(std::string server_id, PushedDraft draft);
  std::optional<PushedDraft> get(std::string_view server_id) const;
  // Removes and returns the entry.
  std::optional<PushedDraft> take(std::string_view server_id);
  // Sets the content of an existing entry; false when there is none.
  bool set_content(std::string_view server_id, DraftContent content);
  // The server ids whose entry belongs to the local draft.
  std::vector<std::string> server_ids_of(std::string_view local_id) const;
  std::size_t size() const;

  // Adds the ids of `updated` and of `destroyed` that are watched to the
  // pass's draft sets, under one lock.
  void match(std::span<const std::string> updated, std::span<const std::string> destroyed, PassChanges& changes) const;

 private:
  mutable base::Mutex mutex_;
  std::map<std::string, PushedDraft, std::less<>> map_ VANTLE_GUARDED_BY(mutex_);
};

struct AccountCtx {
  std::string account_id;  // the `account` of every log event of the task
  SyncConfig config;
  std::shared_ptr<jmap::JmapClient> client;
  store::Store store;
  base::Broadcast<SyncEvent> events;
  std::shared_ptr<SessionWatch> session_watch;
  std::shared_ptr<Clock> clock;
  WatchedDrafts watched_drafts;
  // Watched server copies that a pass saw change but did not settle (it
  // failed first, or settling failed); the next pass starts with them.
  std::set<std::string> unsettled_updated_drafts;
  std::set<std::string> unsettled_destroyed_drafts;
  // The steps whose failure ended the last pass, or that failed again in it
  // (by name); see sync_pass.
  std::set<std::string> failed_steps;
  // When (Unix seconds) each type ("Email", …) last fell back to a full
  // fetch because its /changes answered invalidArguments.
  std::map<std::string, std::int64_t, std::less<>> invalid_arguments_fallbacks;
  // The task asked for the mail's reconciliation with the server (its daily
  // timer); the next pass with e-mails runs it and clears this.
  bool reconcile_asked = false;
  // After a failed reconciliation, none is tried before this time (Unix
  // seconds): the passes in between would each list the whole account.
  std::int64_t reconcile_not_before = 0;
  // Told of every request's outcome (none: nobody listens).
  std::shared_ptr<ConnectionMonitor> connection = {};
  // The names of the mailboxes the passes removed from the store (id ->
  // name): a queued change into one of them may be settled in a later pass,
  // and the user is told of it by the folder's name, not its server id.
  std::map<std::string, std::string, std::less<>> removed_mailbox_names = {};

  // Whether the account is listed in the client's session with the
  // capability among its accountCapabilities. Sends nothing.
  bool has_capability(std::string_view capability) const;
  // True while a server-side edit of this draft is not yet settled by the
  // conflict fork: pushing the local version now would overwrite the other
  // side's edit, so the draft push leaves the draft for a later tick.
  bool draft_push_held(std::string_view local_id) const;
};

// Adds the watched ids among `updated` (to remote_updated_drafts) and
// `destroyed` (to remote_destroyed_drafts); an empty map leaves `changes` as is.
void match_watched_ids(const AccountCtx& ctx, std::span<const std::string> updated,
                       std::span<const std::string> destroyed, PassChanges& changes);

// The content of a draft payload as the draft push sends it.
DraftContent draft_content(const store::DraftPayload& payload);

}  // namespace vantle::sync
