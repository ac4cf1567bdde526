// What this client sends to the server beside the sync pass's reads: the
// queued local mail changes (first in every pass) and the locally edited
// drafts (on every tick of the account task), with the Email/set create
// object a stored draft becomes. Runs on the account's task.
#pragma once

#include <string>

#include <vantle/jmap/arguments.hpp>
#include <vantle/store/draft_records.hpp>
#include <vantle/sync/pass.hpp>

namespace vantle::sync {

// Sends the account's queued local mail changes with Email/set, in runs of
// destroys and runs of keyword/move/spam changes, each cut into calls of at
// most maxObjectsInSet e-mails. A run the server answered leaves the queue.
// E-mails whose change the server refused get the server's version back
// (with the changes still queued laid over it) and the refusal is told with
// SyncEvent::OpRejected; the mailboxes that moved go into `changes`. A
// request that fails, or a server version that cannot be fetched, puts the
// run back into the queue for the next pass. With the config's push gate
// closed, nothing is sent. Errors: Jmap, Method, Store; the first ends it.
StepResult push_pending_ops(AccountCtx& ctx, PassChanges& changes);

// Copies every dirty draft of the account into its Drafts mailbox, one
// Email/set each that creates the new copy and destroys the previous one.
// A draft whose copy the server accepted becomes clean, unless it was saved
// again meanwhile (it stays dirty and names the new copy) or deleted (the
// new copy is destroyed again). A refused copy, an unreadable payload and a
// draft whose server-side edit is still being settled are left dirty for a
// later tick. Errors: Jmap, Method, Store; the first ends it, the drafts
// before it keep what was stored for them.
StepResult push_drafts(AccountCtx& ctx);

// The Email/set create object of a stored draft in the mailbox: the draft's
// addresses, subject, plain-text body and the attachments that name an
// uploaded blob. Other members of the stored payload are not sent.
jmap::EmailCreate email_create_from_draft(const store::DraftPayload& payload, const std::string& mailbox_id);

}  // namespace vantle::sync
