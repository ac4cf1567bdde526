// The point where a writer job that stores e-mails fetched from the server
// lays the account's pending local changes over them, inside its own
// transaction: the writer is serialised, so a change committed after the
// rows were fetched is still seen, and a sync never undoes a local change
// that has not reached the server yet.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include <vantle/store/error.hpp>
#include <vantle/store/rows.hpp>
#include <vantle/store/sqlite.hpp>

namespace vantle::store::ops {

// Applies every queued and in-flight pending operation of `account`, in
// operation order, to `rows` (a destroyed e-mail's row is removed); an
// operation that does not read is skipped with a warning. Called by
// writer::apply_batch before its e-mails are written, by the
// Store::upsert_emails job and by ops::restore_server_truth, on the writer
// connection `tx`; the reader-side overlay runs it on a reader connection.
// Defined with the other pending-operation code (ops_overlay.cpp).
std::expected<void, StoreError> overlay_fetched_rows(Connection& tx, std::string_view account,
                                                     std::vector<EmailRow>& rows);

}  // namespace vantle::store::ops
