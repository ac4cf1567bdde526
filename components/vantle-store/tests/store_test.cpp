// The Store handle: its threads and connections, job submission,
// ordering, cancellation, faults of jobs and closing. Jobs that must wait
// are held by latches, never by sleeping.
#include <vantle/store/store.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <vantle/base/task.hpp>

#include <vantle/test/store.hpp>

namespace vantle::store {
namespace {

namespace asio = boost::asio;
using test::exec;
using test::live_store_threads;
using test::ok;
using test::query_value;
using test::raw_connection;
using test::run_await;
using test::TempDir;

using Void = std::expected<void, StoreError>;

Store open_store(const TempDir& dir) {
  auto s = Store::open(dir.db());
  if (!s) throw std::runtime_error(s.error().message());
  return std::move(*s);
}

// Waits for something only another thread's progress makes true (a thread
// ending), with a bound so that a fault fails the test instead of hanging it.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

Void insert_value(Connection& c, std::int64_t v) {
  if (auto r = c.execute("CREATE TABLE IF NOT EXISTS scratch (seq INTEGER PRIMARY KEY AUTOINCREMENT, v INTEGER)"); !r) {
    return std::unexpected(r.error());
  }
  auto st = c.prepare("INSERT INTO scratch (v) VALUES (:v)");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind(":v", v).run(); !r) return std::unexpected(r.error());
  return {};
}

std::int64_t scratch_rows(const TempDir& dir) {
  auto c = raw_connection(dir.db());
  return query_value<std::int64_t>(c, "SELECT count(*) FROM scratch");
}

struct Settings {
  std::string thread;
  std::string os_thread;
  std::string journal_mode;
  std::int64_t synchronous, foreign_keys, query_only, busy_timeout, wal_autocheckpoint, cache_size;
};

std::expected<Settings, StoreError> read_settings(Connection& c) {
  char os_name[16] = {};
  pthread_getname_np(pthread_self(), os_name, sizeof os_name);
  return Settings{std::string(current_store_thread()),
                  os_name,
                  query_value<std::string>(c, "PRAGMA journal_mode"),
                  query_value<std::int64_t>(c, "PRAGMA synchronous"),
                  query_value<std::int64_t>(c, "PRAGMA foreign_keys"),
                  query_value<std::int64_t>(c, "PRAGMA query_only"),
                  query_value<std::int64_t>(c, "PRAGMA busy_timeout"),
                  query_value<std::int64_t>(c, "PRAGMA wal_autocheckpoint"),
                  query_value<std::int64_t>(c, "PRAGMA cache_size")};
}

TEST(Store, EveryConnectionHasItsSettingsAndEveryThreadItsName) {
  TempDir dir;
  auto store = open_store(dir);
  auto writer = run_await(store.write(read_settings));
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->thread, "vantle-store-writer");
  EXPECT_EQ(writer->os_thread, "store-writer");
  EXPECT_EQ(writer->journal_mode, "wal");
  EXPECT_EQ(writer->synchronous, 1);
  EXPECT_EQ(writer->foreign_keys, 1);
  EXPECT_EQ(writer->query_only, 0);
  EXPECT_EQ(writer->busy_timeout, 5000);
  // The log is copied by a thread of its own, not after the writer's commits.
  EXPECT_EQ(writer->wal_autocheckpoint, 0);
  EXPECT_EQ(writer->cache_size, -16384);  // KiB

  // The first read holds its reader until the second has run, so the two
  // reads are served by the two different readers.
  std::latch second_done(1);
  auto first = store.read([&](Connection& c) {
    auto s = read_settings(c);
    second_done.wait();
    return s;
  });
  auto second = run_await(store.read([&](Connection& c) {
    auto s = read_settings(c);
    second_done.count_down();
    return s;
  }));
  auto first_done = run_await(std::move(first));
  ASSERT_TRUE(first_done);
  ASSERT_TRUE(second);
  std::set<std::string> names;
  for (const Settings& s : {*first_done, *second}) {
    SCOPED_TRACE(s.thread);
    names.insert(s.thread);
    EXPECT_EQ(s.os_thread, s.thread.substr(7));  // "store-read-N"
    EXPECT_EQ(s.journal_mode, "wal");
    EXPECT_EQ(s.synchronous, 1);
    EXPECT_EQ(s.foreign_keys, 1);
    EXPECT_EQ(s.query_only, 1);
    EXPECT_EQ(s.busy_timeout, 5000);
    // The readers keep the pages of a search through the largest accounts.
    EXPECT_EQ(s.cache_size, -65536);
  }
  EXPECT_EQ(names, (std::set<std::string>{"vantle-store-read-0", "vantle-store-read-1"}));
}

// The log's frames and how many of them are copied into the database file,
// as its index (the -shm file beside the database) holds them: the frame
// count at byte 16 of the index's header, the copied count at byte 96.
struct LogProgress {
  std::uint32_t frames = 0, copied = 0;
};

LogProgress log_progress(const TempDir& dir) {
  std::ifstream in(dir.db().string() + "-shm", std::ios::binary);
  char head[100] = {};
  in.read(head, sizeof head);
  LogProgress p;
  if (!in) return p;
  std::memcpy(&p.frames, head + 16, sizeof p.frames);
  std::memcpy(&p.copied, head + 96, sizeof p.copied);
  return p;
}

TEST(Store, TheLogIsCopiedByItsOwnThreadAndStaysBounded) {
  TempDir dir;
  Store::OpenOptions options;
  options.log_copy_pages = 64;
  auto opened = Store::open(dir.db(), options);
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = *opened;
  // About ten pages a commit: a row with a value of 36 kB.
  auto commit = [&store] {
    return run_await(store.write_tx([](Connection& c) -> Void {
      if (auto r = c.execute("CREATE TABLE IF NOT EXISTS scratch_blobs (b BLOB);"
                             "INSERT INTO scratch_blobs (b) VALUES (randomblob(36000))");
          !r) {
        return std::unexpected(r.error());
      }
      return {};
    }));
  };

  // Past the mark and short of the writer's own: only the copier copies.
  std::int64_t commits = 0;
  for (; log_progress(dir).frames < 64; ++commits) ASSERT_TRUE(commit());
  ASSERT_LT(log_progress(dir).frames, 128u);
  EXPECT_TRUE(eventually([&] {
    const LogProgress p = log_progress(dir);
    return p.copied == p.frames;
  }));

  // However the copier keeps up, the log never grows past twice the mark
  // and a commit: the writer copies what is left itself, and the log starts
  // over.
  auto c = raw_connection(dir.db());
  const auto frame = static_cast<std::uintmax_t>(query_value<std::int64_t>(c, "PRAGMA page_size")) + 24;
  for (int i = 0; i < 100; ++i, ++commits) {
    ASSERT_TRUE(commit());
    ASSERT_LE(std::filesystem::file_size(dir.db().string() + "-wal"), 32 + (128 + 2 * 12) * frame) << i;
  }
  EXPECT_EQ(query_value<std::int64_t>(c, "SELECT count(*) FROM scratch_blobs"), commits);
}

TEST(Store, WriteOnAReaderConnectionFailsWithSqliteText) {
  TempDir dir;
  auto store = open_store(dir);
  auto r = run_await(store.read([](Connection& c) -> Void {
    if (auto e = c.execute("INSERT INTO meta (key, value) VALUES ('k', 'v')"); !e) return std::unexpected(e.error());
    return {};
  }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sqlite error: attempt to write a readonly database");
  EXPECT_EQ(ok(run_await(store.get_meta("k"))), std::optional<std::string>());
}

TEST(Store, TwoReadsFinishWhileAWriteIsBlocked) {
  TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(run_await(store.set_meta("k", "before")));
  std::latch write_started(1), release_write(1);
  auto write = store.write_tx([&](Connection& c) -> Void {
    write_started.count_down();
    release_write.wait();
    auto st = c.prepare("UPDATE meta SET value = 'after' WHERE key = 'k'");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return {};
  });
  write_started.wait();
  // Both reads are in flight at once, and both see the state before the write.
  run_await([](Store s) -> asio::awaitable<void> {
    auto a = s.get_meta("k");
    auto b = s.get_meta("k");
    EXPECT_EQ(ok(co_await std::move(a)), std::optional<std::string>("before"));
    EXPECT_EQ(ok(co_await std::move(b)), std::optional<std::string>("before"));
  }(store));
  release_write.count_down();
  EXPECT_TRUE(run_await(std::move(write)));
  EXPECT_EQ(ok(run_await(store.get_meta("k"))), std::optional<std::string>("after"));
}

TEST(Store, WritesRunInTheOrderSubmitted) {
  TempDir dir;
  auto store = open_store(dir);
  constexpr int n = 40;
  run_await([](Store s) -> asio::awaitable<void> {
    std::vector<asio::awaitable<Void>> pending;
    for (int i = 0; i < n; ++i) {
      pending.push_back(s.write_tx([i](Connection& c) { return insert_value(c, i); }));
    }
    for (auto& p : pending) EXPECT_TRUE(co_await std::move(p));
  }(store));
  auto c = raw_connection(dir.db());
  auto st = c.prepare("SELECT v FROM scratch ORDER BY seq");
  ASSERT_TRUE(st);
  auto rows = st->all<std::int64_t>();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), std::size_t{n});
  for (int i = 0; i < n; ++i) EXPECT_EQ(std::get<0>((*rows)[i]), i);
}

TEST(Store, ReadAfterAWriteReplySeesTheWrite) {
  TempDir dir;
  auto store = open_store(dir);
  run_await([](Store s) -> asio::awaitable<void> {
    for (int i = 0; i < 30; ++i) {
      EXPECT_TRUE(co_await s.set_meta("counter", std::to_string(i)));
      EXPECT_EQ(ok(co_await s.get_meta("counter")), std::optional<std::string>(std::to_string(i)));
    }
  }(store));
}

asio::awaitable<void> write_and_await(Store s, std::latch* started, std::latch* release) {
  auto r = co_await s.write_tx([started, release](Connection& c) {
    started->count_down();
    release->wait();
    return insert_value(c, 1);
  });
  ADD_FAILURE() << "the cancelled awaiter got a reply";
  (void)r;
}

TEST(Store, CancelledAwaiterDoesNotStopTheWrite) {
  TempDir dir;
  auto store = open_store(dir);
  std::latch started(1), release(1);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto task = base::spawn(io.get_executor(), write_and_await(store, &started, &release));
  started.wait();
  task.abort();
  auto outcome = run_await(task.join());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().cancelled());
  release.count_down();
  // Writes are served in order: once this one has replied, the cancelled
  // caller's write has committed.
  EXPECT_TRUE(run_await(store.write([](Connection&) -> Void { return {}; })));
  EXPECT_EQ(scratch_rows(dir), 1);
  work.reset();
  runner.join();
}

TEST(Store, JobsQueuedWhenTheLastHandleGoesStillRun) {
  TempDir dir;
  std::optional<Store> store = open_store(dir);
  // The writer, the log's copier and two readers; the read-ahead of the
  // open ends on its own.
  EXPECT_TRUE(eventually([] { return live_store_threads() == 4; }));
  std::latch started(1), release(1);
  auto blocked = store->write_tx([&](Connection& c) {
    started.count_down();
    release.wait();
    return insert_value(c, 1);
  });
  auto queued_write = store->write_tx([](Connection& c) { return insert_value(c, 2); });
  auto queued_meta = store->set_meta("k", "v");
  started.wait();

  std::thread dropper([&] { store.reset(); });
  // The idle readers and the log's copier end once the queues are closed;
  // the writer is still held in its first job with two more behind it.
  ASSERT_TRUE(eventually([] { return live_store_threads() == 1; }));
  release.count_down();
  dropper.join();
  EXPECT_EQ(live_store_threads(), 0);

  EXPECT_TRUE(run_await(std::move(blocked)));
  EXPECT_TRUE(run_await(std::move(queued_write)));
  EXPECT_TRUE(run_await(std::move(queued_meta)));
  EXPECT_EQ(scratch_rows(dir), 2);
  auto c = raw_connection(dir.db());
  EXPECT_EQ(query_value<std::string>(c, "SELECT value FROM meta WHERE key = 'k'"), "v");
}

TEST(Store, LastHandleDroppedInsideAJobEndsTheThreadsWithoutWaitingForItself) {
  TempDir dir;
  std::optional<Store> store = open_store(dir);
  std::latch release(1);
  auto holder = store->write([copy = *store, &release](Connection&) -> Void {
    release.wait();
    return {};
  });
  auto after = store->write_tx([](Connection& c) { return insert_value(c, 7); });
  store.reset();  // the job's copy is the last handle now
  release.count_down();
  EXPECT_TRUE(run_await(std::move(holder)));
  EXPECT_TRUE(run_await(std::move(after)));
  EXPECT_TRUE(eventually([] { return live_store_threads() == 0; }));
  EXPECT_EQ(scratch_rows(dir), 1);
}

TEST(Store, ThrowingJobIsAnsweredWithAnErrorAndItsThreadGoesOn) {
  TempDir dir;
  auto store = open_store(dir);
  struct Case {
    const char* name;
    bool in_transaction;
  };
  for (const Case k : {Case{"write_tx", true}, Case{"write", false}}) {
    SCOPED_TRACE(k.name);
    auto body = [](Connection& c) -> Void {
      if (auto r = insert_value(c, 1); !r) return r;
      throw std::runtime_error("boom");
    };
    auto r = k.in_transaction ? run_await(store.write_tx(body)) : run_await(store.write([body](Connection& c) -> Void {
      // A job that manages its own transaction and throws inside it.
      if (auto b = c.execute("BEGIN"); !b) return std::unexpected(b.error());
      return body(c);
    }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreError::Kind::job_failed);
    EXPECT_EQ(r.error().message(), "store job failed: boom");
    // Rolled back, and the writer serves the next job.
    auto rows = run_await(store.read([](Connection& c) -> std::expected<std::int64_t, StoreError> {
      return query_value<std::int64_t>(c, "SELECT count(*) FROM sqlite_master WHERE name = 'scratch'");
    }));
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 0);
  }
  for (int i = 0; i < 4; ++i) {
    auto r = run_await(store.read([](Connection&) -> Void { throw std::logic_error("bad read"); }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "store job failed: bad read");
  }
  EXPECT_TRUE(run_await(store.set_meta("still", "serving")));
  EXPECT_EQ(ok(run_await(store.get_meta("still"))), std::optional<std::string>("serving"));
  EXPECT_TRUE(eventually([] { return live_store_threads() == 4; }));
}

TEST(Store, HandleWithoutAStoreAnswersClosed) {
  TempDir dir;
  auto store = open_store(dir);
  Store kept = std::move(store);
  auto r = run_await(store.get_meta("k"));  // NOLINT(bugprone-use-after-move): a moved-from handle
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store is closed");
  EXPECT_TRUE(run_await(kept.get_meta("k")));
}

TEST(Store, OpenRefusesAUriPathAndStartsNothing) {
  TempDir dir;
  const std::string uri = "file:" + dir.db().string() + "?mode=memory";
  auto store = Store::open(uri);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), StoreError::Kind::sqlite);
  EXPECT_EQ(store.error().message(), "sqlite error: database path must not begin with file: (" + uri + ")");
  EXPECT_EQ(live_store_threads(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Store, CopiesShareOneStore) {
  TempDir dir;
  auto store = open_store(dir);
  Store copy = store;
  ASSERT_TRUE(run_await(copy.set_meta("k", "from the copy")));
  EXPECT_EQ(ok(run_await(store.get_meta("k"))), std::optional<std::string>("from the copy"));
  EXPECT_TRUE(eventually([] { return live_store_threads() == 4; }));
}

}  // namespace
}  // namespace vantle::store
