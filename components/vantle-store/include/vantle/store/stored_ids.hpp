// The ids of an account's stored calendars and calendar events, for the
// sync's full fetches, which delete what the server no longer lists; and
// the mailboxes stored e-mails are in, for the mailboxes an e-mail leaves
// when the server moves or destroys it.
// Reader jobs on the given store; any thread or task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <vantle/store/store.hpp>

namespace vantle::store {

// Ascending byte order. Errors: Sqlite, Closed.
Store::Result<std::vector<std::string>> stored_calendar_ids(const Store& store, std::string_view account_id);
// Every stored event, also one without any stored occurrence (which the
// agenda read never returns). Ascending byte order. Errors: Sqlite, Closed.
Store::Result<std::vector<std::string>> stored_event_ids(const Store& store, std::string_view account_id);
// The mailboxes that hold any of the stored e-mails named (ids not stored
// add nothing), each once, in ascending byte order; any number of ids, in
// one reader job. Errors: Sqlite, Closed.
Store::Result<std::vector<std::string>> stored_mailboxes_of_emails(const Store& store, std::string_view account_id,
                                                                   std::vector<std::string> email_ids);

}  // namespace vantle::store
