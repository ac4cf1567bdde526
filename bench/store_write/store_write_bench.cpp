// The store's write path: Store::apply_batch of 500 generated e-mails into an
// empty database, into one that holds 300,000 e-mails, and a re-sync of 500
// stored e-mails whose keywords changed. Each iteration is one writer job,
// timed from the call to its reply (real time: the work runs on the store's
// writer thread); items/s is e-mails per second. Beside them, the store's
// part of the sync on the large database: a changes round of 100 e-mails
// (the stored mailboxes of the changed e-mails looked up, the queued local
// changes laid over them, the batch written with its state), a window of a
// full re-fetch (the same for 500 e-mails in a run, written again
// unchanged), and the re-fetch's walk of every stored e-mail id a page of
// 1,000 at a time. Their time per e-mail must stay flat in the size of the
// store.
// A run of 113 batches of new e-mails into the large database (about
// 132,000 address links: two folds of the new links at the default
// setting) measures the fold where a single batch, taken out again, never
// reaches one. Each write beside its `_LinksStraight` twin: the same write
// with every address link written straight into the large link table (as
// before the links were gathered apart), on the same database in the same
// run.
// _Reference: bare prepared INSERTs of the same rows into `emails`,
// `email_mailboxes` and `emails_fts` in one transaction on a connection of
// its own (for the re-sync: the same rows upserted, the unchanged text left).
//   bench_store_write --emails=300000 --benchmark_min_time=2
//   bench_store_write --store_write_large   (1,000,000 e-mails)
//   bench_store_write --links_fold=N   (the new address links gathered before a fold)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <vantle/json/record.hpp>
#include <vantle/store/store.hpp>
#include <vantle/store/stored_ids.hpp>

#include "fts.hpp"
#include "support/store_wait.hpp"

namespace {

using vantle::bench::wait;
using vantle::jmap::EmailAddress;
using vantle::store::Connection;
using vantle::store::EmailRow;
using vantle::store::Store;
using vantle::store::StoreError;
using vantle::store::SyncBatch;

int large_emails = 300'000;
constexpr int batch_emails = 500;

// ---------------------------------------------------------------------------
// Generated mail: words from a seeded vocabulary, about 1.6 e-mails a thread,
// from and to correspondents as a mailbox has them: a few thousand people
// (the same people write again and again), most mail to the account's owner.

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {
    std::uniform_int_distribution<int> length(3, 10);
    std::uniform_int_distribution<int> letter('a', 'z');
    for (int i = 0; i < 5000; ++i) {
      std::string w;
      for (int n = length(rng_); n > 0; --n) w += static_cast<char>(letter(rng_));
      words_.push_back(std::move(w));
    }
    // The people are the same for every seed: new mail comes from the
    // people of the stored mail.
    std::mt19937 people(99);
    auto word = [&] {
      std::string w;
      for (int n = 3 + static_cast<int>(people() % 8); n > 0; --n) w += static_cast<char>('a' + people() % 26);
      return w;
    };
    for (int i = 0; i < 3000; ++i) {
      std::optional<std::string> name;
      if (people() % 4 != 0) name = word() + " " + word();
      people_.push_back(EmailAddress{std::move(name), word() + "@" + word() + ".example"});
    }
  }

  std::string text(int words) {
    std::string out;
    std::uniform_int_distribution<std::size_t> pick(0, words_.size() - 1);
    for (int i = 0; i < words; ++i) {
      if (i) out += ' ';
      out += words_[pick(rng_)];
    }
    return out;
  }

  // A correspondent, the frequent ones far more often (rank falls as the
  // cube of a uniform draw rises).
  EmailAddress address() {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    return people_[static_cast<std::size_t>(u * u * u * static_cast<double>(people_.size()))];
  }

  // E-mail number `n`: ids and threads follow from it, received times rise.
  EmailRow email(int n) {
    EmailRow e;
    e.id = "M" + std::to_string(n);
    e.thread_id = "T" + std::to_string(n * 10 / 16);
    e.blob_id = "B" + std::to_string(n);
    e.message_id = "<" + std::to_string(n) + "@mail.example>";
    e.subject = text(3 + static_cast<int>(rng_() % 6));
    e.preview = text(15);
    e.from = {address()};
    e.to = {EmailAddress{"Me", "me@example.com"}};
    if (rng_() % 3 == 0) e.to.push_back(address());
    if (rng_() % 5 == 0) e.cc = {address()};
    e.sent_at = 1'600'000'000 + n * 60;
    e.received_at = 1'600'000'000 + n * 60 + 5;
    e.size = 2000 + rng_() % 50'000;
    e.keywords = {{"$seen", rng_() % 3 != 0}};
    e.mailbox_ids = {rng_() % 10 == 0 ? "archive" : "inbox"};
    return e;
  }

  std::vector<EmailRow> emails(int first, int count) {
    std::vector<EmailRow> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int n = first; n < first + count; ++n) out.push_back(email(n));
    return out;
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
  std::vector<EmailAddress> people_;
};

// ---------------------------------------------------------------------------
// Databases.

void check(const std::expected<void, vantle::store::SqliteError>& r) {
  if (!r) throw std::runtime_error(r.error().text);
}

// A store over a new file in a folder of its own, removed at the end.
class Database {
 public:
  explicit Database(std::size_t links_fold = Store::OpenOptions{}.address_links_fold) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantle-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    open(links_fold);
  }

  // The store again over the same file, gathering `links_fold` new address
  // links before a fold (0: each straight into the large table).
  void use_links_fold(std::size_t links_fold) {
    if (links_fold_ == links_fold) return;
    store.reset();
    open(links_fold);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A connection of its own for the reference, with the store's settings
  // (a commit waits for no disk flush in either).
  Connection connect() const {
    auto c = Connection::open(dir_ / "vantle.db");
    if (!c) throw std::runtime_error(c.error().text);
    check(c->set_busy_timeout(5000));
    check(c->execute("PRAGMA synchronous = 'NORMAL'"));
    return std::move(*c);
  }

  std::optional<Store> store;

 private:
  void open(std::size_t links_fold) {
    Store::OpenOptions options;
    options.address_links_fold = links_fold;
    auto s = Store::open(dir_ / "vantle.db", options);
    if (!s) throw std::runtime_error(s.error().message());
    store.emplace(std::move(*s));
    links_fold_ = links_fold;
  }

  std::filesystem::path dir_;
  std::size_t links_fold_ = 0;
};

// The store's own setting, unless --links_fold=N measures another.
std::size_t links_gathered = Store::OpenOptions{}.address_links_fold;

// Every address link gathered so far moved into the large table.
void fold_links(Store& store) {
  wait(store.write_tx([](Connection& c) { return vantle::store::writer::fold_address_links(c); }));
}

void apply(Store& store, std::vector<EmailRow> rows) {
  SyncBatch batch;
  batch.emails = std::move(rows);
  wait(store.apply_batch("A1", std::move(batch)));
}

// The database of `large_emails` e-mails in the two mailboxes it stores,
// built once and removed at exit (a million e-mails take most of a
// gigabyte).
Database& large_database() {
  static Database db;
  static const bool built = [] {
    SyncBatch boxes;
    for (const char* id : {"inbox", "archive"}) {
      vantle::jmap::Mailbox m;
      m.id = id;
      m.name = id;
      boxes.mailboxes.push_back(std::move(m));
    }
    wait(db.store->apply_batch("A1", std::move(boxes)));
    Generator g(7);
    constexpr int chunk = 5000;
    for (int first = 0; first < large_emails; first += chunk) {
      apply(*db.store, g.emails(first, std::min(chunk, large_emails - first)));
    }
    return true;
  }();
  (void)built;
  return db;
}

// `count` of the large database's e-mails as stored: spread evenly over
// it, or (`spread` false) one run from its middle.
std::vector<EmailRow> stored_rows(int count, bool spread) {
  Generator g(7);  // the generator of the stored e-mails
  const int step = spread ? std::max(1, large_emails / count) : 1;
  const int first = spread ? 0 : std::max(0, large_emails / 2 - count / 2);
  std::vector<EmailRow> out;
  for (int n = 0; n < large_emails && static_cast<int>(out.size()) < count; ++n) {
    EmailRow e = g.email(n);
    if (n >= first && (n - first) % step == 0) out.push_back(std::move(e));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The reference: the same rows, bare.

std::string joined(const std::vector<EmailAddress>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ' ';
    if (a.name) out += *a.name + ' ';
    out += a.email;
  }
  return out;
}

std::string json_of(const auto& value) {
  auto text = vantle::json::serialize_record_to_text(value);
  if (!text) throw std::runtime_error(text.error().message());
  return std::move(*text);
}

constexpr const char* reference_insert_email =
    "INSERT INTO emails (account_id, id, thread_id, blob_id, message_id, subject, preview, from_json, to_json, "
    "cc_json, sent_at, received_at, size, keywords, is_seen) VALUES ('A1', :id, :thread, :blob, :message_id, "
    ":subject, :preview, :from_json, :to_json, :cc_json, :sent_at, :received_at, :size, :keywords, :seen)";
constexpr const char* reference_upsert_email =
    "INSERT INTO emails (account_id, id, thread_id, blob_id, message_id, subject, preview, from_json, to_json, "
    "cc_json, sent_at, received_at, size, keywords, is_seen) VALUES ('A1', :id, :thread, :blob, :message_id, "
    ":subject, :preview, :from_json, :to_json, :cc_json, :sent_at, :received_at, :size, :keywords, :seen) "
    "ON CONFLICT(account_id, id) DO UPDATE SET keywords = excluded.keywords, is_seen = excluded.is_seen";

// Runs `sql` once, bound by `bind`, through the statement cache.
template <class Bind>
void run(Connection& c, const char* sql, Bind&& bind) {
  auto st = c.prepare(sql);
  if (!st) throw std::runtime_error(st.error().text);
  bind(*st);
  check(st->run());
}

// Writes the rows in one transaction; the index entries get row ids from
// `first_rowid` on (none when `index` is false).
void reference_write(Connection& c, const std::vector<EmailRow>& rows, bool upsert, std::int64_t first_rowid,
                     bool index) {
  check(c.execute("BEGIN"));
  std::int64_t rowid = first_rowid;
  for (const EmailRow& e : rows) {
    run(c, upsert ? reference_upsert_email : reference_insert_email, [&](vantle::store::Statement& st) {
      st.bind(":id", e.id)
          .bind(":thread", e.thread_id)
          .bind(":blob", e.blob_id)
          .bind(":message_id", e.message_id)
          .bind(":subject", e.subject)
          .bind(":preview", e.preview)
          .bind(":from_json", json_of(e.from))
          .bind(":to_json", json_of(e.to))
          .bind(":cc_json", json_of(e.cc))
          .bind(":sent_at", e.sent_at)
          .bind(":received_at", e.received_at)
          .bind(":size", vantle::store::clamp_to_int64(e.size))
          .bind(":keywords", json_of(e.keywords))
          .bind(":seen", e.keywords.contains("$seen") && e.keywords.at("$seen"));
    });
    for (const auto& m : e.mailbox_ids) {
      run(c,
          upsert ? "INSERT OR REPLACE INTO email_mailboxes VALUES ('A1', :id, :mailbox, :received_at)"
                 : "INSERT INTO email_mailboxes VALUES ('A1', :id, :mailbox, :received_at)",
          [&](vantle::store::Statement& st) {
            st.bind(":id", e.id).bind(":mailbox", m).bind(":received_at", e.received_at);
          });
    }
    if (index) {
      run(c, "INSERT INTO emails_fts (rowid, subject, from_text, to_text, body) VALUES (:rowid, :s, :f, :t, '')",
          [&](vantle::store::Statement& st) {
            st.bind(":rowid", rowid++).bind(":s", e.subject).bind(":f", joined(e.from)).bind(":t", joined(e.to));
          });
    }
  }
  check(c.execute("COMMIT"));
}

// Takes back what reference_write wrote.
void reference_remove(Connection& c, const std::vector<EmailRow>& rows, std::int64_t first_rowid) {
  check(c.execute("BEGIN"));
  std::int64_t rowid = first_rowid;
  for (const EmailRow& e : rows) {
    run(c,
        "INSERT INTO emails_fts (emails_fts, rowid, subject, from_text, to_text, body) "
        "VALUES ('delete', :rowid, :s, :f, :t, '')",
        [&](vantle::store::Statement& st) {
          st.bind(":rowid", rowid++).bind(":s", e.subject).bind(":f", joined(e.from)).bind(":t", joined(e.to));
        });
    for (const char* sql : {"DELETE FROM emails WHERE account_id = 'A1' AND id = :id",
                            "DELETE FROM email_mailboxes WHERE account_id = 'A1' AND email_id = :id"}) {
      run(c, sql, [&](vantle::store::Statement& st) { st.bind(":id", e.id); });
    }
  }
  check(c.execute("COMMIT"));
}

constexpr std::int64_t reference_rowids = 1'000'000'000;

void report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * batch_emails);
  state.counters["emails"] = batch_emails;
}

// ---------------------------------------------------------------------------
// Into an empty database.

void apply_batch_into_empty(benchmark::State& state, std::size_t links_fold) {
  Generator g(1);
  const auto rows = g.emails(0, batch_emails);
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<Database>(links_fold);
    auto batch = rows;
    state.ResumeTiming();
    apply(*db->store, std::move(batch));
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  report(state);
}
void BM_ApplyBatchIntoEmpty(benchmark::State& state) { apply_batch_into_empty(state, links_gathered); }
BENCHMARK(BM_ApplyBatchIntoEmpty)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_ApplyBatchIntoEmpty_LinksStraight(benchmark::State& state) { apply_batch_into_empty(state, 0); }
BENCHMARK(BM_ApplyBatchIntoEmpty_LinksStraight)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApplyBatchIntoEmpty_Reference(benchmark::State& state) {
  Generator g(1);
  const auto rows = g.emails(0, batch_emails);
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<Database>();
    auto c = db->connect();
    state.ResumeTiming();
    reference_write(c, rows, false, 1, true);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  report(state);
}
BENCHMARK(BM_ApplyBatchIntoEmpty_Reference)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// Into a database of `large_emails` e-mails: 500 new ones, taken out again
// between iterations so that every iteration meets the same size.

void apply_batch_into_large(benchmark::State& state, std::size_t links_fold) {
  Database& db = large_database();
  db.use_links_fold(links_fold);
  Generator g(2);
  const auto rows = g.emails(large_emails, batch_emails);
  std::vector<std::string> ids;
  for (const auto& e : rows) ids.push_back(e.id);
  for (auto _ : state) {
    auto batch = rows;
    apply(*db.store, std::move(batch));
    state.PauseTiming();
    wait(db.store->delete_emails("A1", ids));
    state.ResumeTiming();
  }
  report(state);
  state.counters["stored"] = large_emails;
}
void BM_ApplyBatchIntoLarge(benchmark::State& state) { apply_batch_into_large(state, links_gathered); }
BENCHMARK(BM_ApplyBatchIntoLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_ApplyBatchIntoLarge_LinksStraight(benchmark::State& state) { apply_batch_into_large(state, 0); }
BENCHMARK(BM_ApplyBatchIntoLarge_LinksStraight)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApplyBatchIntoLarge_Reference(benchmark::State& state) {
  Database& db = large_database();
  Generator g(2);
  const auto rows = g.emails(large_emails, batch_emails);
  auto c = db.connect();
  for (auto _ : state) {
    reference_write(c, rows, false, reference_rowids, true);
    state.PauseTiming();
    reference_remove(c, rows, reference_rowids);
    state.ResumeTiming();
  }
  report(state);
  state.counters["stored"] = large_emails;
}
BENCHMARK(BM_ApplyBatchIntoLarge_Reference)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// A run of batches of new e-mails into the large database, as a sync of new
// mail writes them, taken out again between iterations. Each iteration
// starts with every gathered link folded, so both ways meet the same
// tables; the run's links are about two folds' worth.

constexpr int run_batches = 113;

void apply_run_into_large(benchmark::State& state, std::size_t links_fold) {
  Database& db = large_database();
  db.use_links_fold(links_fold);
  Generator g(3);
  const auto rows = g.emails(large_emails, batch_emails * run_batches);
  std::vector<std::string> ids;
  for (const auto& e : rows) ids.push_back(e.id);
  for (auto _ : state) {
    state.PauseTiming();
    fold_links(*db.store);
    state.ResumeTiming();
    for (int b = 0; b < run_batches; ++b) {
      apply(*db.store, std::vector<EmailRow>(rows.begin() + b * batch_emails, rows.begin() + (b + 1) * batch_emails));
    }
    state.PauseTiming();
    wait(db.store->delete_emails("A1", ids));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
  state.counters["emails"] = static_cast<double>(rows.size());
  state.counters["stored"] = large_emails;
}
void BM_ApplyRunIntoLarge(benchmark::State& state) { apply_run_into_large(state, links_gathered); }
BENCHMARK(BM_ApplyRunIntoLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
void BM_ApplyRunIntoLarge_LinksStraight(benchmark::State& state) { apply_run_into_large(state, 0); }
BENCHMARK(BM_ApplyRunIntoLarge_LinksStraight)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ApplyRunIntoLarge_Reference(benchmark::State& state) {
  Database& db = large_database();
  Generator g(3);
  const auto rows = g.emails(large_emails, batch_emails * run_batches);
  auto c = db.connect();
  for (auto _ : state) {
    for (int b = 0; b < run_batches; ++b) {
      reference_write(c, std::vector<EmailRow>(rows.begin() + b * batch_emails, rows.begin() + (b + 1) * batch_emails),
                      false, reference_rowids + b * batch_emails, true);
    }
    state.PauseTiming();
    reference_remove(c, rows, reference_rowids);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
  state.counters["emails"] = static_cast<double>(rows.size());
  state.counters["stored"] = large_emails;
}
BENCHMARK(BM_ApplyRunIntoLarge_Reference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---------------------------------------------------------------------------
// A re-sync of 500 stored e-mails in the large database of which only the
// keywords changed (read, then unread again).

std::vector<EmailRow> flipped(std::vector<EmailRow> rows, bool seen) {
  for (auto& e : rows) e.keywords = {{"$seen", seen}, {"$flagged", !seen}};
  return rows;
}

void BM_KeywordResync(benchmark::State& state) {
  Database& db = large_database();
  db.use_links_fold(links_gathered);
  Generator g(7);  // the generator of the stored e-mails: the same rows
  const auto rows = g.emails(0, batch_emails);
  bool seen = false;
  for (auto _ : state) {
    apply(*db.store, flipped(rows, seen));
    seen = !seen;
  }
  report(state);
}
BENCHMARK(BM_KeywordResync)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeywordResync_Reference(benchmark::State& state) {
  Database& db = large_database();
  Generator g(7);
  const auto rows = g.emails(0, batch_emails);
  auto c = db.connect();
  bool seen = false;
  for (auto _ : state) {
    reference_write(c, flipped(rows, seen), true, 0, false);
    seen = !seen;
  }
  report(state);
}
BENCHMARK(BM_KeywordResync_Reference)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// The store's part of the sync on the large database.

// What the sync asks of the store for `rows` fetched from the server: the
// mailboxes their stored copies are in, the queued local changes laid over
// them, and the batch with the new state.
void sync_store_round(Store& store, std::vector<EmailRow> rows, const std::string& state) {
  std::vector<std::string> ids;
  for (const auto& e : rows) ids.push_back(e.id);
  wait(vantle::store::stored_mailboxes_of_emails(store, "A1", std::move(ids)));
  wait(store.overlay_pending_ops("A1", rows));
  SyncBatch batch;
  batch.emails = std::move(rows);
  batch.sync_states.push_back({vantle::store::ObjectType::Email, state, std::nullopt});
  wait(store.apply_batch("A1", std::move(batch)));
}

// A changes round of 100 e-mails spread over the store whose keywords
// changed (read, then unread again).
void BM_ChangesRoundInLarge(benchmark::State& state) {
  Database& db = large_database();
  db.use_links_fold(links_gathered);
  static const auto rows = stored_rows(100, true);
  bool seen = false;
  int round = 0;
  for (auto _ : state) {
    sync_store_round(*db.store, flipped(rows, seen), "s" + std::to_string(++round));
    seen = !seen;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows.size()));
  state.counters["stored"] = large_emails;
}
BENCHMARK(BM_ChangesRoundInLarge)->Unit(benchmark::kMillisecond)->UseRealTime();

// A window of a full re-fetch: 500 stored e-mails that arrived one after
// the other, as the server has them.
void BM_RefetchWindowInLarge(benchmark::State& state) {
  Database& db = large_database();
  db.use_links_fold(links_gathered);
  static const auto rows = stored_rows(batch_emails, false);
  for (auto _ : state) sync_store_round(*db.store, rows, "s");
  report(state);
  state.counters["stored"] = large_emails;
}
BENCHMARK(BM_RefetchWindowInLarge)->Unit(benchmark::kMillisecond)->UseRealTime();

// The re-fetch's comparison: every stored e-mail id, a page of 1,000 per
// store call. Items/s: ids per second.
void BM_RefetchStoredIdsWalk(benchmark::State& state) {
  Database& db = large_database();
  std::int64_t walked = 0;
  for (auto _ : state) {
    std::optional<std::string> after;
    for (;;) {
      auto page = wait(vantle::store::stored_email_ids_page(*db.store, "A1", after, 1000));
      walked += static_cast<std::int64_t>(page.size());
      if (page.size() < 1000) break;
      after = page.back();
    }
  }
  state.SetItemsProcessed(walked);
  state.counters["stored"] = large_emails;
}
BENCHMARK(BM_RefetchStoredIdsWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--emails=", 9) == 0) {
      large_emails = std::max(1, std::atoi(argv[i] + 9));
    } else if (std::strncmp(argv[i], "--links_fold=", 13) == 0) {
      links_gathered = static_cast<std::size_t>(std::max(0, std::atoi(argv[i] + 13)));
    } else if (std::strcmp(argv[i], "--store_write_large") == 0) {
      large_emails = 1'000'000;
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  std::printf("batches of %d e-mails; the large database holds %d; links folded after %zu\n", batch_emails,
              large_emails, links_gathered);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
