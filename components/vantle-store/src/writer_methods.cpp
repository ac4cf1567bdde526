// The Store methods of the write path: each copies its texts, takes over
// its rows and submits one writer job whose body is one transaction. Fetched
// e-mails get the pending local changes laid over them here, in that
// transaction: the writers themselves know nothing of local changes.
#include <vantle/store/store.hpp>

#include "ops.hpp"
#include "writer.hpp"

namespace vantle::store {

namespace {
using Done = std::expected<void, StoreError>;
}  // namespace

// The overlay is handed over as a function for the writer to call, whereas `upsert_emails` calls
// the same function itself before its write.
Store::Result<void> Store::apply_batch(std::string_view account_id, SyncBatch batch) const {
  // `account` becomes an owned string, so the job does not depend on the caller's view staying
  // valid. Without `mutable` the captured batch would be const inside the body.
  return write_tx([account = std::string(account_id), batch = std::move(batch)](Connection& c) mutable -> Done {
    return writer::apply_batch(c, account, batch, &ops::overlay_and_join_moves);
  });
}

Store::Result<void> Store::upsert_emails(std::string_view account_id, std::vector<EmailRow> rows) const {
  return write_tx([account = std::string(account_id), rows = std::move(rows)](Connection& c) mutable -> Done {
    // Must come before the upsert, so that the rows are stored with the pending changes already in
    // them.
    if (auto r = ops::overlay_and_join_moves(c, account, rows); !r) return r;
    auto touched = writer::upsert_email(c, account, rows);
    if (!touched) return std::unexpected(touched.error());
    // Runs last because the recompute reads the e-mails back from the tables. With prune on, ids
    // of e-mails that are not stored drop out of a thread's list.
    return writer::recompute_thread(c, account, *touched, true);
  });
}

Store::Result<void> Store::delete_emails(std::string_view account_id, std::vector<std::string> email_ids) const {
  return write_tx([account = std::string(account_id), ids = std::move(email_ids)](Connection& c) -> Done {
    // Yields the threads to recompute. If a thread holds a, b and c and only b is deleted, its
    // list becomes a, c and its count 2; if all three go, prune deletes the thread row and its
    // mailbox entries.
    auto touched = writer::delete_email(c, account, ids);
    if (!touched) return std::unexpected(touched.error());
    return writer::recompute_thread(c, account, *touched, true);
  });
}

Store::Result<void> Store::upsert_contacts(std::string_view account_id, std::vector<ContactRow> rows) const {
  // No thread recompute follows: the thread aggregates are built from e-mails and their mailbox
  // links alone.
  return write_tx([account = std::string(account_id), rows = std::move(rows)](Connection& c) -> Done {
    return writer::upsert_contact(c, account, rows);
  });
}

Store::Result<void> Store::upsert_events(std::string_view account_id, std::vector<EventRow> rows) const {
  return write_tx([account = std::string(account_id), rows = std::move(rows)](Connection& c) -> Done {
    return writer::upsert_event(c, account, rows);
  });
}

Store::Result<void> Store::put_sync_state(std::string_view account_id, ObjectType type,
                                          std::optional<std::string> state,
                                          std::optional<std::string> backfill_cursor) const {
  // An absent state or cursor reaches the writer as nullopt, distinct from an empty string.
  return write_tx([account = std::string(account_id), type, state = std::move(state),
                   cursor = std::move(backfill_cursor)](Connection& c) -> Done {
    return writer::put_sync_state(c, account, type, state, cursor);
  });
}

Store::Result<void> Store::store_body(std::string_view account_id, std::string_view email_id, BodyRow body) const {
  return write_tx([account = std::string(account_id), id = std::string(email_id),
                   body = std::move(body)](Connection& c) -> Done { return writer::store_body(c, account, id, body); });
}

Store::Result<void> Store::upsert_account(Account account) const {
  // No separate account id is passed, so the writer has only the record itself to identify the
  // row.
  return write_tx([account = std::move(account)](Connection& c) -> Done { return writer::upsert_account(c, account); });
}

Store::Result<void> Store::purge_account(std::string_view account_id) const {
  return write_tx(
      [account = std::string(account_id)](Connection& c) -> Done { return writer::purge_account(c, account); });
}

}  // namespace vantle::store
