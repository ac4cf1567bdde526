// The e-mail backfill's resume point, which the sync state keeps as JSON
// (the store keeps it unread). Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include <vantle/json/record.hpp>

namespace vantle::sync {

// Resume point of the e-mail backfill: the state when it began, and how
// many e-mails (newest first) it has listed. The next window starts after
// `lastId`, the last e-mail listed, so that e-mails deleted or arriving on
// the server between windows shift nothing; should that e-mail itself be
// gone, the walk goes on with the e-mails received before `receivedBefore`
// (Unix seconds), which no e-mail still to be listed reaches. A cursor
// without them (as older versions stored it) goes on at `position`.
struct BackfillCursor {
  std::string anchor;
  std::uint64_t position = 0;
  std::optional<std::string> last_id = std::nullopt;
  std::optional<std::int64_t> received_before = std::nullopt;
  friend bool operator==(const BackfillCursor&, const BackfillCursor&) = default;
};

constexpr auto json_record(std::type_identity<BackfillCursor>) {
  using C = BackfillCursor;
  return json::record("BackfillCursor", json::field("anchor", &C::anchor), json::field("position", &C::position),
                      json::field("lastId", &C::last_id), json::field("receivedBefore", &C::received_before));
}

}  // namespace vantle::sync
