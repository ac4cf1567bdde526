// The SQLite layer: opening, the statement cache, binding and the strict getters.
#include <vantle/store/sqlite.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vantle/test/store.hpp>

namespace vantle::store {
namespace {

using test::exec;
using test::query_value;
using test::raw_connection;
using test::TempDir;

// Exercises a connection and its prepared statements against a real database in a temporary
// directory. Each fixture test starts from a one-row table with one column per storage class, so a
// test can pick the column whose stored kind it needs. Most go the same way: prepare, bind, step
// or fetch, then compare either the value or the exact error text. Statements go back to the
// connection's cache when their handle leaves scope, which is why many tests limit a handle's life
// with a block or a loop body. The tests of opening use no fixture, since they need a path before
// there is a connection.
class StoreSqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The column order matters: the getter tests name columns by index and expect messages such as
    // "index 2, name s".
    exec(c, "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n INTEGER)");
    exec(c, "INSERT INTO t VALUES (7, 2.5, 'text', x'00ff', NULL)");
  }
  // Must stay declared before the connection, whose initializer calls dir.db(). Members are
  // destroyed in reverse, so the connection also goes before the directory.
  TempDir dir;
  Connection c = raw_connection(dir.db());
};

TEST_F(StoreSqlite, CachedStatementIsCompiledOnceAndReused) {
  const std::string sql = "SELECT i FROM t WHERE i = :i";
  for (int round = 0; round < 3; ++round) {
    // The handle ends with each round and gives its statement back, so rounds two and three can
    // find it in the cache.
    auto st = c.prepare(sql);
    ASSERT_TRUE(st);
    auto v = st->bind(":i", 7).next_value<std::int64_t>();
    ASSERT_TRUE(v);
    EXPECT_EQ(**v, 7);
  }
  // Three rounds count as one compilation. The statements run by SetUp are not in this count
  // either.
  EXPECT_EQ(c.statements_compiled(), 1u);
}

TEST_F(StoreSqlite, ReturnedStatementStartsAfreshWithoutOldBindings) {
  const std::string sql = "SELECT count(*) FROM t WHERE :v IS NULL OR i = :v";
  {
    auto st = c.prepare(sql);
    ASSERT_TRUE(st);
    st->bind(":v", 99);
    // 99 matches no row, as the single row has i = 7, and :v is not NULL, so the count is 0.
    ASSERT_EQ(*st->next_value<std::int64_t>(), std::optional<std::int64_t>(0));
    // Left mid-way: released without stepping to the end.
  }
  auto again = c.prepare(sql);
  ASSERT_TRUE(again);
  // Were 99 still bound, this would be 0 again. With :v NULL the first condition holds for the one
  // row, giving 1.
  EXPECT_EQ(*again->next_value<std::int64_t>(), std::optional<std::int64_t>(1));  // :v is NULL again
}

// A statement kept for a loop: reset, it runs again from its start with only
// the new bindings, a failed binding of the round before forgotten.
TEST_F(StoreSqlite, ResetStatementRunsAgainWithOnlyItsNewBindings) {
  auto st = c.prepare("SELECT count(*) FROM t WHERE :v IS NULL OR i = :v");
  ASSERT_TRUE(st);
  ASSERT_EQ(*st->bind(":v", 7).next_value<std::int64_t>(), std::optional<std::int64_t>(1));
  st->reset();
  ASSERT_EQ(*st->bind(":v", 99).next_value<std::int64_t>(), std::optional<std::int64_t>(0));
  st->reset();
  EXPECT_EQ(*st->next_value<std::int64_t>(), std::optional<std::int64_t>(1)) << ":v is NULL again";
  st->reset();
  // The unknown name makes the run fail. Without the reset that follows, that failure would also
  // be reported by the next round's valid binding.
  EXPECT_FALSE(st->bind(":missing", 1).run());
  st->reset();
  EXPECT_EQ(*st->bind(":v", 7).next_value<std::int64_t>(), std::optional<std::int64_t>(1));
  EXPECT_EQ(c.statements_compiled(), 1u);
}

TEST_F(StoreSqlite, LeastRecentlyUsedStatementIsEvictedBeyondTheCapacity) {
  // Each k makes a different SQL text and so a cache entry of its own. The handle is released when
  // the lambda returns, before the next text is asked for.
  auto use = [&](int k) {
    auto st = c.prepare(fmt::format("SELECT {}", k));
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step());
  };
  constexpr std::uint64_t capacity = Connection::statement_cache_capacity;
  for (int k = 0; k < static_cast<int>(capacity); ++k) use(k);
  EXPECT_EQ(c.statements_compiled(), capacity);
  use(0);  // still cached, now the most recent
  EXPECT_EQ(c.statements_compiled(), capacity);
  // After use(0) the order from oldest to newest is 1, 2, ..., capacity - 1, 0. The new text is
  // compilation capacity + 1 and pushes out 1, so 0 is still a hit, while the later use(1) has to
  // compile again.
  use(static_cast<int>(capacity));  // evicts 1, the least recently used
  use(0);
  EXPECT_EQ(c.statements_compiled(), capacity + 1);
  use(1);
  EXPECT_EQ(c.statements_compiled(), capacity + 2);
}

TEST_F(StoreSqlite, SameTextLentTwiceAtOnceGivesTwoIndependentStatements) {
  // With the fixture's 7 the table now holds 7, 8 and 9. The outer handle stops on 7, the inner
  // one reads all three, and the outer must then go on to 8.
  exec(c, "INSERT INTO t (i) VALUES (8), (9)");
  const std::string sql = "SELECT i FROM t ORDER BY i";
  auto outer = c.prepare(sql);
  ASSERT_TRUE(outer);
  ASSERT_EQ(*outer->next_value<std::int64_t>(), std::optional<std::int64_t>(7));
  {
    auto inner = c.prepare(sql);
    ASSERT_TRUE(inner);
    auto all = inner->all<std::int64_t>();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 3u);
  }
  // The outer statement kept its position.
  EXPECT_EQ(*outer->next_value<std::int64_t>(), std::optional<std::int64_t>(8));
}

TEST_F(StoreSqlite, NamedAndNumberedParametersBindEveryKind) {
  // The columns have no declared type, so SQLite converts nothing on insert and typeof shows the
  // kind that was bound.
  exec(c, "CREATE TABLE p (a, b, c, d, e, f)");
  const std::optional<std::string> no_text;
  // SQLite numbers the four names 1 to 4 in order of appearance, so ?5 and ?6 follow without a
  // clash.
  auto ins = c.prepare("INSERT INTO p VALUES (:a, :b, :c, :d, ?5, ?6)");
  ASSERT_TRUE(ins);
  ins->bind(":a", std::int64_t{-5})
      .bind(":b", 1.25)
      .bind(":c", std::string_view("x\0y", 3))
      .bind(":d", no_text)
      .bind(5, true)
      .bind(6, std::string());
  ASSERT_TRUE(ins->run());
  // An absent text and an empty one are told apart by typeof, since the value of f alone would not
  // prove what was stored.
  auto sel = c.prepare("SELECT a, b, c, d, e, f, typeof(d), typeof(f) FROM p");
  ASSERT_TRUE(sel);
  auto row = sel->next<std::int64_t, double, std::string, std::optional<std::string>, bool, std::string, std::string,
                       std::string>();
  ASSERT_TRUE(row) << row.error().text;
  ASSERT_TRUE(*row);
  auto [a, b, text, d, e, f, type_d, type_f] = **row;
  EXPECT_EQ(a, -5);
  EXPECT_EQ(b, 1.25);
  EXPECT_EQ(text, std::string("x\0y", 3));
  EXPECT_FALSE(d);
  EXPECT_TRUE(e);
  EXPECT_EQ(f, "");
  EXPECT_EQ(type_d, "null");
  EXPECT_EQ(type_f, "text");  // the empty text is a text, not NULL
}

TEST_F(StoreSqlite, NamesBindTheirOwnParameterInAnyOrder) {
  // A name used twice is one parameter; one name begins another.
  const std::string sql = "SELECT :a || '.' || :ab || '.' || :b || '.' || :a";
  // The expected text is the same for every order, so a value given to the wrong name, for
  // instance :a taking the place of :ab, shows up in it.
  const std::vector<std::vector<std::pair<std::string, std::string>>> orders = {
      {{":a", "1"}, {":ab", "2"}, {":b", "3"}},
      {{":b", "3"}, {":ab", "2"}, {":a", "1"}},
      {{":ab", "2"}, {":a", "1"}, {":b", "3"}},
      {{":a", "9"}, {":b", "3"}, {":ab", "2"}, {":a", "1"}},  // bound again: the last value counts
  };
  for (const auto& order : orders) {
    // The same cached statement each time, so an order starts where the last one stopped.
    auto st = c.prepare(sql);
    ASSERT_TRUE(st);
    for (const auto& [name, value] : order) st->bind(name, value);
    auto v = st->next_value<std::string>();
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_EQ(*v, std::optional<std::string>("1.2.3.1")) << order.front().first;
  }
}

TEST_F(StoreSqlite, FirstBindingFailureIsReportedByTheStep) {
  auto st = c.prepare("SELECT :known");
  ASSERT_TRUE(st);
  // Binding returns the statement for chaining, so a failure is held back until the step. The
  // valid :known does not clear it, and the bad index 9 does not replace it.
  st->bind(":unknown", 1).bind(":known", 2).bind(9, 3);
  auto r = st->step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no such parameter: :unknown");
}

TEST_F(StoreSqlite, GettersRefuseAnotherStorageClass) {
  struct Case {
    const char* name;
    // Readers of different value types share this one signature, so a single loop can run them
    // all.
    std::function<std::expected<void, SqliteError>(Statement&)> read;
    std::string error;  // empty: the read succeeds
  };
  // Drops the value that was read and keeps only success or the error.
  auto ok = [](auto r) -> std::expected<void, SqliteError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Case cases[] = {
      {"integer as integer", [&](Statement& s) { return ok(s.get<std::int64_t>(0)); }, ""},
      {"text as integer", [&](Statement& s) { return ok(s.get<std::int64_t>(2)); },
       "invalid column type Text at index 2, name s"},
      {"real as integer", [&](Statement& s) { return ok(s.get<std::int64_t>(1)); },
       "invalid column type Real at index 1, name r"},
      {"integer as text", [&](Statement& s) { return ok(s.get<std::string>(0)); },
       "invalid column type Integer at index 0, name i"},
      {"blob as text", [&](Statement& s) { return ok(s.get<std::string>(3)); },
       "invalid column type Blob at index 3, name b"},
      {"null as text", [&](Statement& s) { return ok(s.get<std::string>(4)); },
       "invalid column type Null at index 4, name n"},
      {"null as optional", [&](Statement& s) { return ok(s.get<std::optional<std::int64_t>>(4)); }, ""},
      {"text as optional integer", [&](Statement& s) { return ok(s.get<std::optional<std::int64_t>>(2)); },
       "invalid column type Text at index 2, name s"},
      {"integer as real", [&](Statement& s) { return ok(s.get<double>(0)); }, ""},
      {"text as boolean", [&](Statement& s) { return ok(s.get<bool>(2)); },
       "invalid column type Text at index 2, name s"},
      {"column out of range", [&](Statement& s) { return ok(s.get<std::int64_t>(5)); }, "invalid column index: 5"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Selects the columns in table order, giving indexes 0 to 4; index 5 in the last case is
    // therefore the first one out of range.
    auto st = c.prepare("SELECT i, r, s, b, n FROM t");
    ASSERT_TRUE(st);
    // The getters read the current row, so the statement has to stand on one first.
    ASSERT_EQ(*st->step(), true);
    auto r = k.read(*st);
    if (k.error.empty()) {
      EXPECT_TRUE(r) << r.error().text;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, k.error);
    }
  }
}

TEST_F(StoreSqlite, BooleansReadAnyNonZeroIntegerAsTrue) {
  // -3 and 42 would come out false if the getter compared with 1 instead of testing for non-zero.
  for (auto [stored, want] : {std::pair{0, false}, {1, true}, {-3, true}, {42, true}}) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(query_value<bool>(c, fmt::format("SELECT {}", stored)), want);
  }
}

TEST_F(StoreSqlite, TextThatIsNotUtf8IsRefused) {
  // Byte c3 opens a two-byte sequence, but 28 is no continuation byte. The cast keeps the bytes as
  // they are, so the storage class is Text and it is the content that gets refused.
  exec(c, "UPDATE t SET s = CAST(x'c328' AS TEXT)");
  auto st = c.prepare("SELECT s FROM t");
  ASSERT_TRUE(st);
  auto v = st->next_value<std::string>();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text, "invalid UTF-8 at index 0, name s");
}

TEST_F(StoreSqlite, RowReportsTheFirstFailingColumn) {
  auto st = c.prepare("SELECT i, s, n FROM t");
  ASSERT_TRUE(st);
  // Two columns cannot be read as asked: the text as an integer and the NULL as a plain string.
  // The error names index 1, the leftmost.
  auto r = st->next<std::int64_t, std::int64_t, std::string>();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "invalid column type Text at index 1, name s");
}

TEST_F(StoreSqlite, SqlErrorsCarrySqliteText) {
  auto bad = c.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "near \"SELEC\": syntax error");

  exec(c, "CREATE TABLE u (k TEXT PRIMARY KEY)");
  exec(c, "INSERT INTO u VALUES ('a')");
  auto dup = c.prepare("INSERT INTO u VALUES (:k)");
  ASSERT_TRUE(dup);
  auto r = dup->bind(":k", "a").run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "UNIQUE constraint failed: u.k");
  // This is the extended result code: 1555 = 19 + 6 * 256, where 19 is the general
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(r.error().code, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
}

TEST_F(StoreSqlite, PrepareRefusesMoreThanOneStatement) {
  auto st = c.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "more than one statement in the SQL text");
  // White space after the semicolon does not count as a second statement.
  EXPECT_TRUE(c.prepare("SELECT 1;  \n"));
}

TEST_F(StoreSqlite, ExecuteRunsEveryStatementOfAScript) {
  ASSERT_TRUE(c.execute("CREATE TABLE s1 (x); -- a comment\nINSERT INTO s1 VALUES (1); INSERT INTO s1 VALUES (2);"));
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT sum(x) FROM s1"), 3);
  // The first statement is valid, yet the call as a whole fails with the error of the second.
  auto r = c.execute("INSERT INTO s1 VALUES (3); INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no such table: missing");
}

TEST_F(StoreSqlite, ChangesAndLastInsertRowid) {
  exec(c, "CREATE TABLE a (id INTEGER PRIMARY KEY AUTOINCREMENT, v)");
  exec(c, "INSERT INTO a (v) VALUES (1), (1), (2)");
  EXPECT_EQ(c.last_insert_rowid(), 3);
  // Two of the three rows have v = 1, so changes() must give 2, not the 3 of the insert before.
  exec(c, "UPDATE a SET v = 0 WHERE v = 1");
  EXPECT_EQ(c.changes(), 2);
}

TEST_F(StoreSqlite, TextFunctionsAreCallableFromSql) {
  ASSERT_TRUE(c.define_text_function("shout", [](std::string_view s) -> std::optional<std::string> {
    if (s == "throw") throw std::runtime_error("no shouting");
    if (s == "none") return std::nullopt;
    return std::string(s) + "!";
  }));
  EXPECT_EQ(query_value<std::string>(c, "SELECT shout('hey')"), "hey!");
  // The function would turn an empty string into "!", so a NULL result shows that NULL is not
  // passed to it as empty text.
  EXPECT_EQ(query_value<std::optional<std::string>>(c, "SELECT shout(NULL)"), std::nullopt);
  EXPECT_EQ(query_value<std::optional<std::string>>(c, "SELECT shout('none')"), std::nullopt);
  auto st = c.prepare("SELECT shout('throw')");
  ASSERT_TRUE(st);
  // The exception surfaces as the step's error, with its what() as the text.
  auto r = st->step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no shouting");
}

TEST(StoreSqliteOpen, RefusesPathsSqliteWouldNotReadAsAFile) {
  TempDir dir;
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string error;
  };
  // The NUL path is built with an explicit length of 6, as the literal would otherwise end after
  // "a". The missing folder gets past the path checks and fails with SQLite's own message.
  const Case cases[] = {
      {"uri", std::filesystem::path("file:" + (dir.path() / "x.db?mode=memory").string()),
       "database path must not begin with file: (file:" + (dir.path() / "x.db?mode=memory").string() + ")"},
      {"nul", std::filesystem::path(std::string("a\0b.db", 6)), "database path contains a NUL character"},
      {"missing folder", dir.path() / "missing" / "vantle.db", "unable to open database file"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = Connection::open(k.path);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text, k.error);
  }
  // None of the refused paths may leave a file or folder behind, including the missing folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(StoreSqliteOpen, RelativeNameStartingLikeAUriIsStillAPlainFileWhenNotFileColon) {
  TempDir dir;
  auto c = Connection::open(dir.path() / "file:db");  // absolute: begins with "/"
  ASSERT_TRUE(c) << c.error().text;
  // SQLite may put off creating the file until it is needed, so a table is written before the file
  // is looked for.
  EXPECT_TRUE(c->execute("CREATE TABLE x (y)"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "file:db"));
}

}  // namespace
}  // namespace vantle::store
