// The outbox table: rows are created in state scheduled and change state
// only by compare-and-set, so that two actors (the send runner claiming a
// due row, the user cancelling it) can never both move a row out of the
// same state. Which moves are legal is the send runner's to decide.
//
// enqueue, transition and requeue_sending run on the writer connection
// inside the calling job's transaction; due, get and list on any connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <vantle/store/draft_records.hpp>
#include <vantle/store/error.hpp>
#include <vantle/store/outbox_records.hpp>
#include <vantle/store/sqlite.hpp>

namespace vantle::store::outbox {

// A new row in state scheduled, with no attempts, stamped now; returns its id.
std::expected<std::int64_t, StoreError> enqueue(Connection& tx, std::string_view account,
                                                std::string_view draft_local_id, std::string_view idempotency_key,
                                                std::int64_t not_before);

// The oldest entry of the draft that is still on its way (scheduled, queued,
// sending or failed_retryable), or else a new row as enqueue makes it; the
// bool says whether the row is new. One transaction, so two calls for one
// draft never both insert.
std::expected<std::pair<std::int64_t, bool>, StoreError> enqueue_once(Connection& tx, std::string_view account,
                                                                      std::string_view draft_local_id,
                                                                      std::string_view idempotency_key,
                                                                      std::int64_t not_before);

// Moves row `id` from `from` to `to` with the patch's field changes (the
// draft deleted too, when the patch says so). False, with nothing written,
// when the row is not in `from` (or does not exist).
std::expected<bool, StoreError> transition(Connection& tx, std::int64_t id, OutboxState from, OutboxState to,
                                           const OutboxPatch& patch);

// Whether the draft may still be changed: sent when any entry of it was
// sent, else sending when one is queued, sending or failed_retryable.
std::expected<DraftLock, StoreError> draft_lock(Connection& c, std::string_view draft_local_id);

// Every row left in sending (by a run that ended mid-delivery) back to
// queued; returns their ids in ascending order.
std::expected<std::vector<std::int64_t>, StoreError> requeue_sending(Connection& tx);

// The rows due at `now` (scheduled, queued or failed_retryable, with
// not_before <= now), by account, then oldest first. A row that does not
// read is skipped with a warning naming it: it must not hold up the others.
std::expected<std::vector<OutboxRow>, StoreError> due(Connection& c, std::int64_t now);

// Errors of the two direct reads: Sqlite, UnknownOutboxState (a state text
// that is none of the seven), for the first row that does not read.
std::expected<std::optional<OutboxRow>, StoreError> get(Connection& c, std::int64_t id);
// The rows of the account, or of every account, in every state, oldest first.
std::expected<std::vector<OutboxRow>, StoreError> list(Connection& c, std::optional<std::string_view> account);

}  // namespace vantle::store::outbox
