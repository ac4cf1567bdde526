// Test support for the store's reads: the rows go in through the store's own
// write path, so the reads are tested against what the writers leave.
#include "reader_fixture.hpp"

#include "fts.hpp"

namespace vantle::store::test {

namespace {

// Throws rather than asserting, because it runs in a constructor's initializer list and has to
// return a Store, where a fatal gtest assertion cannot be used.
Store open_store(const TempDir& dir) {
  auto s = Store::open(dir.db());
  if (!s) throw std::runtime_error(s.error().message());
  return std::move(*s);
}

}  // namespace

// Relies on dir_ being declared before store_: the folder must exist when the store opens in it,
// and the store is destroyed before the folder.
ReaderStore::ReaderStore() : store_(open_store(dir_)) {}

void ReaderStore::put(const std::string& account, const std::vector<EmailRow>& rows) {
  ok(run_await(store_.upsert_emails(account, rows)));
}

void ReaderStore::remove(const std::string& account, const std::vector<std::string>& ids) {
  ok(run_await(store_.delete_emails(account, ids)));
}

void ReaderStore::put_body(const std::string& account, const std::string& email, const BodyRow& body) {
  ok(run_await(store_.store_body(account, email, body)));
}

void ReaderStore::exec(const std::string& sql) {
  ok(run_await(store_.write([sql](Connection& c) -> std::expected<void, StoreError> {
    if (auto r = c.execute(sql); !r) return std::unexpected(r.error());
    return {};
  })));
}

void ReaderStore::exec_indexed(const std::string& account, const std::string& email, const std::string& sql) {
  ok(run_await(store_.write([&](Connection& c) -> std::expected<void, StoreError> {
    // Taken before the statement runs, because fts_index is given the old text beside the new one.
    auto old = writer::fts_text(c, account, email);
    if (!old) return std::unexpected(old.error());
    if (auto r = c.execute(sql); !r) return std::unexpected(r.error());
    auto now = writer::stored_text(c, account, email);
    if (!now) return std::unexpected(now.error());
    // The statement may leave no text to index, for instance by deleting the row; that counts as
    // success and fts_index is not called.
    if (!*now) return {};
    return writer::fts_index(c, account, email, *old, (*now)->text, (*now)->received_at, (*now)->thread_id);
  })));
}

}  // namespace vantle::store::test
