// The core's commands that write an account's rows (the mail changes in
// mutations.cpp, the draft save in drafts.cpp, the send in outbox.cpp) and
// the read-only helpers of the changes, as functions of their own. The
// writers are handed the gate to their lease on the account, not the core:
// they cannot reach the live lock while they hold the lease.
// Any thread; the Core's methods of the same names say what each does.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <vantle/core/core.hpp>
#include <vantle/json/value.hpp>
#include <vantle/store/store.hpp>

#include "lifecycle.hpp"

namespace vantle::core::detail {

// --- Mail changes (mutations.cpp) ---------------------------------------------

boost::asio::awaitable<std::expected<void, CoreError>> set_keywords(LeaseGate gate, std::string account_id,
                                                                    std::vector<std::string> email_ids,
                                                                    std::vector<std::string> add,
                                                                    std::vector<std::string> remove);
boost::asio::awaitable<std::expected<ThreadsChanged, CoreError>> move_threads(
    LeaseGate gate, std::string account_id, std::vector<std::string> thread_ids, std::string target_mailbox_id,
    std::optional<std::string> from_mailbox_id);
boost::asio::awaitable<std::expected<ThreadsChanged, CoreError>> delete_threads(
    LeaseGate gate, std::string account_id, std::vector<std::string> thread_ids,
    std::optional<std::string> from_mailbox_id);
boost::asio::awaitable<std::expected<Restored, CoreError>> restore_mailboxes(LeaseGate gate, std::string account_id,
                                                                             MoveUndo undo);
boost::asio::awaitable<std::expected<ThreadsChanged, CoreError>> set_spam(LeaseGate gate, std::string account_id,
                                                                          std::vector<std::string> thread_ids,
                                                                          bool spam, std::string from_mailbox_id);

boost::asio::awaitable<std::expected<KnownIds, CoreError>> known_emails(store::Store store, std::string account_id,
                                                                        std::vector<std::string> email_ids);
boost::asio::awaitable<std::expected<KnownIds, CoreError>> known_threads(store::Store store, std::string account_id,
                                                                         std::vector<std::string> thread_ids);
boost::asio::awaitable<std::expected<void, CoreError>> check_keyword_rights(store::Store store, std::string account_id,
                                                                            std::vector<std::string> email_ids,
                                                                            std::vector<std::string> add,
                                                                            std::vector<std::string> remove);

// --- Drafts and the outbox (drafts.cpp, outbox.cpp) ----------------------------

boost::asio::awaitable<std::expected<std::string, CoreError>> save_draft(LeaseGate gate, json::Value draft);
boost::asio::awaitable<std::expected<store::OutboxEntry, CoreError>> send_draft(LeaseGate gate, std::string local_id);

}  // namespace vantle::core::detail
