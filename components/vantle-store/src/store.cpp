// Opening the store, its worker threads and their job loops.
#include <vantle/store/store.hpp>

#include <pthread.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <vantle/base/log.hpp>

#include "damage.hpp"
#include "fts.hpp"
#include "job_queue.hpp"
#include "log.hpp"
#include "migrations.hpp"
#include "search_text.hpp"
#include "warm.hpp"

namespace vantle::store {

namespace {

thread_local std::string_view this_thread_name;

constexpr std::string_view writer_name = "vantle-store-writer";
constexpr std::array<std::string_view, 2> reader_names = {"vantle-store-read-0", "vantle-store-read-1"};
constexpr std::string_view log_copy_name = "vantle-store-wal-copy";
constexpr std::string_view warm_name = "vantle-store-warm";

// How long the writer waits for a job before it merges the index.
constexpr std::chrono::milliseconds idle_before_merging{500};

// Linux keeps 15 bytes of a thread name: drop the product prefix, which every
// store thread shares, and cut what is still too long.
std::string os_thread_name(std::string_view full) {
  constexpr std::size_t limit = 15;
  if (full.size() > limit && full.starts_with("vantle-")) full.remove_prefix(7);
  return std::string(full.substr(0, limit));
}

// A job that lets an exception escape past its own guard (its reply sender
// threw) must still not end the thread.
template <class Job>
void run_job(Job& job, Connection& c) noexcept {
  try {
    job(c);
  } catch (const std::exception& e) {
    (void)detail::job_fault(c, e.what());
  } catch (...) {
    (void)detail::job_fault(c, "unknown exception");
  }
  c.rollback_if_open();
}

// `keep` lives as long as the thread: what the connection's hooks point to.
template <class Job>
void serve(std::string_view name, Connection c, std::shared_ptr<detail::JobQueue<Job>> queue,
           std::shared_ptr<void> keep) {
  (void)keep;
  this_thread_name = name;
  // The writer merges what large writes left of the index unmerged once no
  // job has come for a while, a bounded step at a time, and looks at its
  // queue again between steps: a job waits for at most one step.
  const bool writer = name == writer_name;
  for (;;) {
    std::optional<Job> job;
    if (writer && writer::index_merge_due(c)) {
      job = queue->pop_within(idle_before_merging);
      if (!job) {
        writer::merge_index_step(c);
        continue;
      }
    } else {
      job = queue->pop();
    }
    if (!*job) break;
    run_job(*job, c);
    // The job's captures go here, before the next wait.
  }
  // The connection closes here, its cached statements finalised first.
}

// Busy: another connection copies the log just now (a checkpoint of the
// writer's own), and a later commit asks again.
void warn_unless_copied(int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
    log.warn("the log was not copied into the database file", {{"error", sqlite3_errstr(rc)}});
  }
}

// The write-ahead log is copied into the database file once it holds
// OpenOptions::log_copy_pages pages (32 MiB), as the connections' own
// setting would have the writer do. A copy of a full log takes 130 to 180
// ms (it reads each page, writes it and waits for the disk twice), which a
// sync's next batch would otherwise wait behind: a thread of its own does
// it, on its own connection, while the writer goes on appending to the log.
// Should that thread fall behind, the writer waits for its copy and copies
// the rest itself once the log holds twice as many pages, so the log stays
// bounded. Neither changes what a commit waits for: the log stays in WAL
// mode with synchronous NORMAL, and a copy syncs the log before it writes
// the file, as before.
struct LogCopy {
  int copy_at = 0;
  int writer_copies_at = 0;
  std::shared_ptr<detail::JobQueue<WriteJob>> queue = std::make_shared<detail::JobQueue<WriteJob>>();
  // Commits that come while a copy is asked for or under way ask for the
  // next one only once.
  std::atomic<bool> asked{false};
  // Held through a copy.
  std::mutex copying;

  void ask() {
    if (asked.exchange(true)) return;
    queue->push([this](Connection& c) {
      // Cleared first: a commit during the copy asks for the next one, for
      // the pages this one does not reach.
      asked = false;
      std::lock_guard lock(copying);
      warn_unless_copied(sqlite3_wal_checkpoint_v2(c.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr));
    });
  }
};

// The writer's hook after each commit, with the pages the log holds.
int after_commit(void* arg, sqlite3* db, const char* name, int pages) {
  auto& copy = *static_cast<LogCopy*>(arg);
  if (pages >= copy.writer_copies_at) {
    std::lock_guard lock(copy.copying);
    warn_unless_copied(sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr));
  } else if (pages >= copy.copy_at) {
    copy.ask();
  }
  return SQLITE_OK;
}

}  // namespace

std::string_view current_store_thread() { return this_thread_name; }

namespace detail {

StoreError job_fault(Connection& c, std::string_view what) noexcept {
  c.rollback_if_open();
  try {
    log.error("store job failed", {{"thread", this_thread_name}, {"error", what}});
    return StoreError::job_failed(std::string(what));
  } catch (...) {
    return StoreError::closed();
  }
}

struct StoreInner {
  std::shared_ptr<JobQueue<WriteJob>> writer = std::make_shared<JobQueue<WriteJob>>();
  std::shared_ptr<JobQueue<ReadJob>> reader = std::make_shared<JobQueue<ReadJob>>();
  std::shared_ptr<LogCopy> log_copy = std::make_shared<LogCopy>();
  std::vector<std::thread> threads;
  // Tells the read-ahead to end at its next step.
  std::atomic<bool> stop_warming{false};
  // While the read-ahead runs the file is taken to be out of the operating
  // system's cache: a search asks for its look-ups' pages side by side.
  std::atomic<bool> warming{false};
  // The read jobs running, which the read-ahead waits for. Shared with
  // each job, which can outlive this (the last handle dropped inside it).
  std::shared_ptr<std::atomic<int>> reading = std::make_shared<std::atomic<int>>(0);

  StoreInner() = default;
  StoreInner(const StoreInner&) = delete;
  StoreInner& operator=(const StoreInner&) = delete;

  // Closing the queues lets each thread finish the jobs already queued and
  // end; waiting for them means no write is cut off and no reply arrives
  // after its caller's runtime is gone.
  ~StoreInner() {
    stop_warming = true;
    writer->close();
    reader->close();
    log_copy->queue->close();
    for (auto& t : threads) {
      // The last handle can go inside a job (a job that held a copy): that
      // thread cannot wait for itself, and ends on its own.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

  template <class Job>
  std::expected<void, StoreError> start(std::string_view name, Connection c, std::shared_ptr<JobQueue<Job>> queue,
                                        std::shared_ptr<void> keep = nullptr) {
    try {
      threads.emplace_back(serve<Job>, name, std::move(c), std::move(queue), std::move(keep));
    } catch (const std::system_error& e) {
      return std::unexpected(StoreError::thread_spawn(e.code()));
    }
    // Named from here, so the name is in place before open() returns. A
    // name is only a diagnostic aid: failing to set one changes nothing.
    (void)pthread_setname_np(threads.back().native_handle(), os_thread_name(name).c_str());
    return {};
  }

  // The read-ahead of the pages a first search reads (warm.hpp), on a
  // thread of its own at the idle I/O priority, waiting while a read job
  // runs, so that the reads of the start, the writer's and the first
  // pages' go first. It holds no connection and no lock.
  std::expected<void, StoreError> start_warming(const std::filesystem::path& db_file, std::vector<WarmTree> plan,
                                                std::size_t budget) {
    auto run = [this, db_file, plan = std::move(plan), budget] {
      // IOPRIO_WHO_PROCESS of this thread, IOPRIO_CLASS_IDLE: a scheduler
      // without classes treats it as any other read.
      (void)::syscall(SYS_ioprio_set, 1, 0, 3 << 13);
      (void)warm_file(db_file, plan, budget, stop_warming, reading.get());
      warming = false;
    };
    warming = true;
    try {
      threads.emplace_back(std::move(run));
    } catch (const std::system_error& e) {
      return std::unexpected(StoreError::thread_spawn(e.code()));
    }
    (void)pthread_setname_np(threads.back().native_handle(), os_thread_name(warm_name).c_str());
    return {};
  }
};

}  // namespace detail

namespace {

std::expected<std::int64_t, SqliteError> read_pragma(Connection& c, std::string_view pragma) {
  auto st = c.prepare_uncached(pragma);
  if (!st) return std::unexpected(std::move(st.error()));
  auto v = st->next_value<std::int64_t>();
  if (!v) return std::unexpected(std::move(v.error()));
  return v->value_or(0);
}

}  // namespace

std::expected<Store, StoreError> Store::open(const std::filesystem::path& db_file, const OpenOptions& options) {
  auto writer = Connection::open(db_file);
  if (!writer) return std::unexpected(std::move(writer.error()));
  std::vector<Connection> readers;
  for (std::size_t i = 0; i < reader_names.size(); ++i) {
    auto r = Connection::open(db_file);
    if (!r) return std::unexpected(std::move(r.error()));
    readers.push_back(std::move(*r));
  }
  auto copier = Connection::open(db_file);
  if (!copier) return std::unexpected(std::move(copier.error()));

  // The version is checked before any setting: switching the journal mode
  // writes to the file, and a file of a newer program is left as it is.
  if (auto r = writer->set_busy_timeout(busy_timeout_ms); !r) return std::unexpected(std::move(r.error()));
  if (auto r = refuse_newer_schema(*writer); !r) return std::unexpected(std::move(r.error()));
  if (auto r = configure_connection(*writer); !r) return std::unexpected(std::move(r.error()));
  // Before the migrations, which would be planned from them too.
  if (auto r = drop_statistics(*writer, db_file); !r) return std::unexpected(std::move(r.error()));
  {
    // Dropping and building the search index frees pages that hold only the
    // words of mail that is still stored: zeroing each freed page (this
    // SQLite's default) would write the whole old index to the log again.
    // Everything else keeps the setting.
    auto secure = read_pragma(*writer, "PRAGMA secure_delete");
    if (!secure) return std::unexpected(std::move(secure.error()));
    if (auto r = writer->execute("PRAGMA secure_delete = FAST"); !r) return std::unexpected(std::move(r.error()));
    if (auto r = migrate(*writer, migrations()); !r) return std::unexpected(std::move(r.error()));
    writer::set_address_links_fold(*writer, options.address_links_fold);
    if (auto r = detail::open_index_whole(*writer, db_file, options.text_index, options.on_upgrade); !r) {
      return std::unexpected(r.error());
    }
    if (options.text_index) writer::note_index_merge_due(*writer);
    if (auto r = writer->execute(*secure == 0   ? "PRAGMA secure_delete = 0"
                                 : *secure == 1 ? "PRAGMA secure_delete = 1"
                                                : "PRAGMA secure_delete = FAST");
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (options.salvage_from) {
      auto salvaged = detail::salvage(*writer, *options.salvage_from);
      if (!salvaged) return std::unexpected(std::move(salvaged.error()));
      detail::salvage_done(db_file);
      if (options.on_salvage) options.on_salvage(*salvaged);
    }
  }

  // The read-ahead is an aid: a schema it cannot read leaves it out.
  std::vector<detail::WarmTree> warm_plan;
  if (options.warm_bytes > 0) {
    if (auto plan = detail::warm_plan(*writer)) warm_plan = std::move(*plan);
  }

  // From here a failure destroys `inner`, which closes the queues and waits
  // for the threads already started.
  auto inner = std::make_shared<detail::StoreInner>();
  // The copying thread is started before the writer, which may ask it for
  // a copy from its first commit.
  if (auto r = configure_connection(*copier); !r) return std::unexpected(std::move(r.error()));
  // A copy reads and writes pages through its own buffer, not the cache.
  if (auto r = copier->execute("PRAGMA cache_size = -256"); !r) return std::unexpected(std::move(r.error()));
  if (auto r = inner->start(log_copy_name, std::move(*copier), inner->log_copy->queue); !r) {
    return std::unexpected(r.error());
  }
  // In place of the connection's own copy after a commit (its
  // wal_autocheckpoint reads 0 from here).
  inner->log_copy->copy_at = static_cast<int>(std::clamp<std::size_t>(options.log_copy_pages, 1, 1 << 24));
  inner->log_copy->writer_copies_at = 2 * inner->log_copy->copy_at;
  sqlite3_wal_hook(writer->handle(), after_commit, inner->log_copy.get());
  if (auto r = inner->start(writer_name, std::move(*writer), inner->writer, inner->log_copy); !r) {
    return std::unexpected(r.error());
  }
  for (std::size_t i = 0; i < readers.size(); ++i) {
    if (auto r = configure_connection(readers[i]); !r) return std::unexpected(std::move(r.error()));
    if (auto r = configure_reader(readers[i]); !r) return std::unexpected(std::move(r.error()));
    if (auto r = inner->start(reader_names[i], std::move(readers[i]), inner->reader); !r) {
      return std::unexpected(r.error());
    }
  }
  if (!warm_plan.empty()) {
    if (auto r = inner->start_warming(db_file, std::move(warm_plan), options.warm_bytes); !r) {
      return std::unexpected(r.error());
    }
  }
  auto health = std::make_shared<detail::StoreHealth>();
  health->marker = damage_marker(db_file);
  health->index_marker = index_damage_marker(db_file);
  return Store(std::move(inner), std::move(health));
}

bool Store::upgrade_due(const std::filesystem::path& db_file) {
  std::error_code ec;
  if (!std::filesystem::exists(db_file, ec)) return false;
  sqlite3* db = nullptr;
  configure_library();
  const bool opened = sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
  bool due = false;
  if (opened) {
    sqlite3_busy_timeout(db, busy_timeout_ms);
    auto value = [&](const char* sql) -> std::optional<std::int64_t> {
      sqlite3_stmt* st = nullptr;
      std::optional<std::int64_t> v;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        v = sqlite3_column_int64(st, 0);
      }
      sqlite3_finalize(st);
      return v;
    };
    const auto words = [&]() -> std::optional<std::string> {
      sqlite3_stmt* st = nullptr;
      std::optional<std::string> v;
      if (sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = ?1", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, fts_words_key.data(), static_cast<int>(fts_words_key.size()), SQLITE_STATIC);
        if (sqlite3_step(st) == SQLITE_ROW) v = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
      sqlite3_finalize(st);
      return v;
    };
    const auto version = value("PRAGMA user_version");
    // Only the step that gave the index its form builds it; a later step
    // leaves it as it is, and its build, once begun, goes on while the
    // rebuild marker is set. The steps after it fill their tables and
    // indexes from the mail in the upgrade's transaction (steps 21, 22 and 24:
    // 1.7 s and 0.7 s for 1,000,000 e-mails): due as well, though their
    // share done is not told.
    if (version && *version >= 2 && *version < mail_work_version) {
      due = value("SELECT EXISTS (SELECT 1 FROM emails)").value_or(0) != 0;
    } else if (version && *version >= index_form_version && *version <= schema_version) {
      // An index built with other words, or found damaged, is built anew.
      std::error_code marker_ec;
      const bool anew = value("SELECT count(*) FROM meta WHERE key = 'store.index_rebuild'").value_or(0) != 0 ||
                        words() != search_text_version() ||
                        std::filesystem::exists(
                            std::filesystem::symlink_status(index_damage_marker(db_file), marker_ec));
      due = anew && value("SELECT EXISTS (SELECT 1 FROM emails)").value_or(0) != 0;
    }
  }
  sqlite3_close(db);
  return due;
}

void Store::submit_write(WriteJob job) const {
  if (inner_) inner_->writer->push(std::move(job));
}

bool Store::warming() const { return inner_ && inner_->warming.load(std::memory_order_relaxed); }

void Store::submit_read(ReadJob job) const {
  if (!inner_) return;
  inner_->reader->push([reading = inner_->reading, job = std::move(job)](Connection& c) mutable {
    struct Running {
      std::atomic<int>& n;
      explicit Running(std::atomic<int>& count) : n(count) { n.fetch_add(1, std::memory_order_relaxed); }
      ~Running() { n.fetch_sub(1, std::memory_order_relaxed); }
      Running(const Running&) = delete;
      Running& operator=(const Running&) = delete;
    } running(*reading);
    job(c);
  });
}

}  // namespace vantle::store
