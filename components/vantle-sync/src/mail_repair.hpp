// What the recovery from a state the server cannot use and the periodic
// reconciliation of the mail share: the comparison of every e-mail with the
// server, e-mails fetched by id with the properties asked for, stored
// e-mails written again from the server's copies, and the stored e-mails a
// walk of the server's ids did not list settled. Used on the account's task
// only.
#pragma once

#include <string>
#include <vector>

#include <vantle/json/value.hpp>
#include <vantle/sync/steps_mail.hpp>

#include "listed_ids.hpp"

namespace vantle::sync::detail {

// The e-mails of `ids` with only `properties`, in gets within the request
// limits. Errors: Jmap, Method.
SyncResult<FetchedObjects<json::Value>> get_email_fields(AccountCtx& ctx, std::vector<std::string> ids,
                                                         std::vector<std::string> properties);

// The server's copies of the e-mails of `ids` written over the stored ones
// (with the queued local changes laid over them), and those the server says
// it has no longer deleted, in one store transaction; the mailboxes they
// leave and enter are recorded in `changes`. Errors: Jmap, Method, Store.
SyncResult<void> rewrite_emails(AccountCtx& ctx, PassChanges& changes, std::vector<std::string> ids);

// The keywords and mailboxes of stored e-mails written over the stored ones
// as the server gave them (the queued local changes laid over them), the
// rest of each e-mail left as it is, in one store transaction; an id not
// stored is skipped. The mailboxes they leave and enter are recorded in
// `changes`. For e-mails whose marks alone differ from the server's, which
// need no fetch. Errors: Store.
SyncResult<void> patch_emails(AccountCtx& ctx, PassChanges& changes, std::vector<store::EmailMarksRow> marks);

// Every stored e-mail of the account, whatever mailbox it is or was in, a
// page of ids at a time: the e-mails `listed` does not hold are written
// again from the server, or deleted when it has them no longer, so that a
// listing that shifted under the walk never costs mail the server still
// has. Errors: Jmap, Method, Store.
SyncResult<void> settle_unlisted_emails(AccountCtx& ctx, PassChanges& changes, const ListedIds& listed);

// How much of the server's mail a comparison saw: all of it, or what a
// listing cut short (a server that does not move past its anchor) listed.
enum class Compared { everything, what_was_listed };

// Lists every e-mail id on the server (Email/query, window by window from
// an anchor) and reads the keywords and mailboxes of each window (Email/get
// of "id", "keywords", "mailboxIds" by reference to the window's query, as
// many windows a request as the request limits allow) and compares
// them, with the queued local changes laid over them, with the stored ones:
// an e-mail the store lacks or holds otherwise is fetched and written again
// (the local changes still laid over it); then every stored e-mail the
// listing left out is confirmed by id, and deleted once the server says it
// is gone. Sends progress ("email-reconcile") after each window; records
// the mailboxes touched in `changes`. Errors: Jmap, Method, Store, Protocol.
SyncResult<Compared> compare_with_server(AccountCtx& ctx, PassChanges& changes);

}  // namespace vantle::sync::detail
