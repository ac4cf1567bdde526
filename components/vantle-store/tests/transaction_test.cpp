// in_tx: one transaction per body, committed whole or not at all.
#include <vantle/store/transaction.hpp>

#include <stdexcept>

#include <gtest/gtest.h>

#include <vantle/test/store.hpp>

namespace vantle::store {
namespace {

using test::exec;
using test::query_value;
using test::raw_connection;
using test::TempDir;

// The tests run in_tx or read_tx on `c`, a connection to a database in a temporary directory,
// where SetUp has made a one-column table. Afterwards they look at the result, at autocommit (true
// once no transaction is open) and at the rows that remain.
class StoreInTx : public ::testing::Test {
 protected:
  void SetUp() override { exec(c, "CREATE TABLE t (v INTEGER)"); }

  // Works on the connection it is given and hands back prepare and run errors alike, so a body can
  // pass them on to in_tx.
  static std::expected<void, StoreError> insert(Connection& conn, int v) {
    auto st = conn.prepare("INSERT INTO t (v) VALUES (:v)");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(":v", v).run(); !r) return std::unexpected(r.error());
    return {};
  }
  std::int64_t rows() { return query_value<std::int64_t>(c, "SELECT count(*) FROM t"); }

  // Must stay above `c`, which opens a file in it: members are destroyed in reverse order, so the
  // connection goes first.
  TempDir dir;
  Connection c = raw_connection(dir.db());
};

TEST_F(StoreInTx, ValueIsCommitted) {
  auto r = in_tx(c, [](Connection& conn) -> std::expected<int, StoreError> {
    if (auto a = insert(conn, 1); !a) return std::unexpected(a.error());
    if (auto b = insert(conn, 2); !b) return std::unexpected(b.error());
    EXPECT_FALSE(conn.autocommit());
    return 42;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(c.autocommit());
  // Visible to another connection: committed, not merely written.
  auto other = raw_connection(dir.db());
  EXPECT_EQ(query_value<std::int64_t>(other, "SELECT count(*) FROM t"), 2);
}

TEST_F(StoreInTx, ErrorAfterSomeStatementsLeavesNothingAndIsReturnedUnchanged) {
  auto r = in_tx(c, [](Connection& conn) -> std::expected<void, StoreError> {
    if (auto a = insert(conn, 1); !a) return a;
    // One row is already written here, so the count of 0 below proves a rollback, even though the
    // error did not come from SQLite.
    return std::unexpected(StoreError::unknown_op_type("archive"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StoreError::unknown_op_type("archive"));
  EXPECT_TRUE(c.autocommit());
  EXPECT_EQ(rows(), 0);
}

TEST_F(StoreInTx, ThrowingBodyIsRolledBackAndTheThrowPropagates) {
  EXPECT_THROW(in_tx(c,
                     [](Connection& conn) -> std::expected<void, StoreError> {
                       (void)insert(conn, 1);
                       throw std::runtime_error("boom");
                     }),
               std::runtime_error);
  EXPECT_TRUE(c.autocommit());
  EXPECT_EQ(rows(), 0);
}

TEST_F(StoreInTx, FailedCommitIsRolledBackAndReportedAsSqlite) {
  // A deferred foreign key is checked at COMMIT, which then fails and leaves
  // the transaction open.
  exec(c, "PRAGMA foreign_keys = ON");
  exec(c, "CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  exec(c, "CREATE TABLE child (pid INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)");
  auto r = in_tx(c, [](Connection& conn) -> std::expected<void, StoreError> {
    if (auto a = insert(conn, 1); !a) return a;
    // No parent 7 exists, yet the deferred key lets this statement succeed. The body returns
    // success and only COMMIT finds the violation.
    if (auto b = conn.execute("INSERT INTO child (pid) VALUES (7)"); !b) return std::unexpected(b.error());
    return {};
  });
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), StoreError::Kind::sqlite);
  EXPECT_EQ(r.error().message(), "sqlite error: FOREIGN KEY constraint failed");
  EXPECT_TRUE(c.autocommit());
  EXPECT_EQ(rows(), 0);
}

TEST_F(StoreInTx, BeginFailureSkipsTheBody) {
  // SQLite does not nest transactions, so opening one by hand makes the BEGIN of in_tx fail.
  exec(c, "BEGIN");
  bool called = false;
  auto r = in_tx(c, [&](Connection&) -> std::expected<void, StoreError> {
    called = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sqlite error: cannot start a transaction within a transaction");
  EXPECT_FALSE(called);
  // ROLLBACK needs an open transaction, so this relies on in_tx having left the caller's own one
  // alone.
  exec(c, "ROLLBACK");
}

TEST_F(StoreInTx, ReadTransactionSeesOneSnapshot) {
  ASSERT_TRUE(insert(c, 1));
  auto writer = raw_connection(dir.db());
  // In WAL mode the writer can commit while this connection holds its read snapshot; with a
  // rollback journal the reader's lock would block that commit.
  exec(c, "PRAGMA journal_mode = WAL");
  auto r = read_tx(c, [&](Connection& conn) -> std::expected<std::pair<std::int64_t, std::int64_t>, StoreError> {
    // The snapshot is fixed by this first read at the latest, so it has to come before the
    // writer's insert.
    const auto before = query_value<std::int64_t>(conn, "SELECT count(*) FROM t");
    // Another connection commits between the two reads of this body.
    exec(writer, "INSERT INTO t (v) VALUES (2)");
    const auto after = query_value<std::int64_t>(conn, "SELECT count(*) FROM t");
    return std::pair{before, after};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 1);
  EXPECT_EQ(r->second, 1);
  // Once the transaction has ended the second row shows, so the repeated 1 came from the snapshot
  // and not from a lost write.
  EXPECT_EQ(rows(), 2);
}

}  // namespace
}  // namespace vantle::store
