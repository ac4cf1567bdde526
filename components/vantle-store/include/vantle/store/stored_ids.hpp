// The ids of an account's stored calendars and calendar events, for the
// sync's full fetches, which delete what the server no longer lists.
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

}  // namespace vantle::store
