// Settles the drafts whose server copy was changed elsewhere: a destroyed
// copy deletes a clean local draft and unlinks a dirty one; an edited copy
// updates a clean local draft, and for a dirty one is kept on the server as
// a "conflicted copy" before the local edits replace it. The last step of
// every sync pass; runs on the account's task.
#pragma once

#include <vantle/sync/pass.hpp>

namespace vantle::sync {

// Takes the watched copies out of `changes` (destroyed ones first, then
// updated ones, each in ascending id order) and settles them. A copy that
// cannot be settled now (an error, or a conflicted copy the server refused)
// goes back into `changes`, so the pass keeps it for the next one and the
// draft push holds that draft meanwhile. Errors: Jmap, Method, Store, and
// Protocol "cannot refresh draft payload: …"; the first ends the fork.
StepResult fork_conflicted_draft(AccountCtx& ctx, PassChanges& changes);

}  // namespace vantle::sync
