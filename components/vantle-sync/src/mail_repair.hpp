// What the full re-fetch and the reconciliation of the mail share: e-mails
// fetched by id with the properties asked for, stored e-mails written again
// from the server's copies, and the stored e-mails a walk of the server's
// ids did not list settled. Used on the account's task only.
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

// The stored mail (the e-mails of the threads the stored mailboxes list) a
// page of ids at a time: the e-mails `listed` does not hold are written
// again from the server, or deleted when it has them no longer, so that a
// listing that shifted under the walk never costs mail the server still
// has. Errors: Jmap, Method, Store.
SyncResult<void> settle_unlisted_emails(AccountCtx& ctx, PassChanges& changes, const ListedIds& listed);

}  // namespace vantle::sync::detail
