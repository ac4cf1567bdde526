// The periodic reconciliation of an account's mail with the server: the
// ids, keywords and mailboxes of every e-mail on the server compared with
// the local copy, and every difference repaired. A server whose change list
// loses changes (one that pages it lossily) would otherwise leave e-mails
// stale, missing or undeleted for good while every sync succeeds. Runs on
// the account's task with the context it lends.
#pragma once

#include <string>
#include <string_view>

#include <vantle/sync/context.hpp>
#include <vantle/sync/pass.hpp>

namespace vantle::sync {

// The meta key that holds when (Unix seconds, as decimal text) the account's
// mail was last found to match the server; the account's purge removes it.
std::string reconciled_at_key(std::string_view account_id);
// The meta key that is set while the account owes a comparison of its mail
// with the server: e-mail changes came in several pages, and a server may
// lose changes between pages. Set before the first such page is stored,
// removed once a comparison completed; the account's purge removes it.
std::string comparison_owed_key(std::string_view account_id);

// The reconciliation step of a pass: runs reconcile_mail when the account
// has an Email state and its mail was never reconciled, was last reconciled
// `reconcile_interval` ago or more, the task asked for it, or the pass's
// e-mail changes came in more than one page, in this pass or in one that
// ended before its comparison completed (a server that pages its change
// list lossily drops a change between two pages; comparison_owed_key);
// records the time and clears the owed mark when it succeeds. A pass whose
// e-mail step found the mail to match the server (a complete first walk,
// or the recovery from a state the server could not use) records the time
// without comparing anything. A failed owed comparison (the step's error)
// is tried again on the next pass, a failed daily one no sooner than an
// hour later. Errors: those of reconcile_mail, and Store.
StepResult reconcile_mail_when_due(AccountCtx& ctx, PassChanges& changes, bool full_resync);

// Lists every e-mail id on the server (Email/query, window by window from
// an anchor), reads the keywords and mailboxes of each window (Email/get of
// "id", "keywords", "mailboxIds" within the request limits) and compares
// them, with the queued local changes laid over them, with the stored ones:
// an e-mail the store lacks or holds otherwise is fetched and written
// again (the local changes still laid over it), a stored one the server no
// longer lists is deleted once the server confirms it gone, whatever
// mailbox it was in. The mailboxes touched are recorded in `changes`. A
// listing the server cut short (one that does not move past its anchor)
// fails with Protocol after the rest is settled. Errors: Jmap, Method,
// Store, Protocol.
StepResult reconcile_mail(AccountCtx& ctx, PassChanges& changes);

}  // namespace vantle::sync
