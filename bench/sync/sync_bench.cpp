// The mail sync end to end: a first full sync of N e-mails from the fake
// JMAP server on loopback into a fresh profile, and an incremental pass
// after k e-mails changed on the server, and a full fetch of the e-mails
// asked for, and the daily reconciliation of the mail with no difference
// and with 1% of the e-mails differing, beside the recovery from states
// the server can no longer use with the same differences; and a changes
// round of a burst of keyword and mailbox changes (BM_ChangesRound), with
// and without the comparison with the server that a burst of several pages
// brings; and a repair of N e-mails the store lost (BM_Repair/N). The
// incremental pass, the changes round, the full fetch, the reconciliation,
// the recovery and the repair share one synced profile, which each case
// brings in step with the server before it starts, so that what the case
// changes is what differs; a failed check ends its case alone. Items/s is e-mails per second;
// the counters give the peak RSS of the process and, per 1,000 e-mails, the
// requests made and the reply bytes received (as the HTTP client counts
// them).
// _Reference: the store's bare batch insert of the same rows, window by
// window, plus the JSON decode of the same Email/get replies.
// _LinksStraight: the same first sync with every address link written
// straight into the large link table instead of gathered apart and folded.
// _ReferenceWithoutIndex: the same first sync into a store opened without
// its search index. _NewAddressEveryEmail, _NewAddressEveryThirdEmail: the
// first sync of the same mail with a sender never seen before in every
// e-mail, or in every third (each beside its twin without the index). The first syncs report the database's size per 1,000
// e-mails (db_MB_per_1000). The senders and recipients are a mailbox's: a
// few thousand correspondents and the owner (--new_people_every_email: the
// generated mail's new people in every e-mail).
//   bench_sync [--emails 100000] [--changed 100] [--changes_round 8000] [--new_people_every_email]
//              [--server_limits CALLS,OBJECTS] [benchmark flags]
// --server_limits: the fake announces CALLS as maxCallsInRequest and
// OBJECTS as maxObjectsInGet (16,500 unless given; a deployed server's
// session announced 50,4096).
//   bench_sync --sync_large      (1,000,000 e-mails; the costs of a changes
//                                 pass and of a full fetch per e-mail must stay
//                                 flat in the size of the store)
// The same binary syncs the mail of any JMAP server instead, printing what
// it stored and how long it took:
//   bench_sync --session-url URL --token-file FILE [--profile DIR]
// The bearer key is read from the file, never from the command line. With
// --profile the store lives in that folder and stays, so a second run
// resumes from it; without, a temporary profile is used and removed. The
// session is read from URL itself. testing/tools' fake_jmap_serve serves
// generated mail for trying this from outside the process.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <vantle/base/log.hpp>
#include <vantle/base/secret.hpp>
#include <vantle/http/client.hpp>
#include <vantle/http/url.hpp>
#include <vantle/jmap/auth.hpp>
#include <vantle/jmap/client.hpp>
#include <vantle/jmap/email.hpp>
#include <vantle/jmap/responses.hpp>
#include <vantle/jmap/session.hpp>
#include <vantle/json/record.hpp>
#include <vantle/json/text.hpp>
#include <vantle/store/sqlite.hpp>
#include <vantle/store/store.hpp>
#include <vantle/store/stored_ids.hpp>
#include <vantle/sync/convert.hpp>
#include <vantle/sync/pass.hpp>
#include <vantle/sync/reconcile.hpp>
#include <vantle/sync/step_helpers.hpp>
#include <vantle/testing/fake_jmap.hpp>
#include <vantle/testing/generated_mail.hpp>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vantle;

int emails = 20'000;
int changed = 100;
int changes_round = 8'000;
// The request limits the fake announces: maxCallsInRequest, maxObjectsInGet.
testing::FakeJmapOptions server_options;
constexpr int kWindow = 500;
const std::string kAccount = "alice@example.test";

// Runs `a` on `io` to its end; the client's idle connections keep the
// context busy, so it runs handler by handler until the result is there.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
    done = true;
  });
  while (!done) {
    io.restart();
    io.run_one();
  }
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// A fresh folder, removed afterwards unless kept.
class Profile {
 public:
  Profile() {
    std::string pattern = (fs::temp_directory_path() / "vantle-bench-sync-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  explicit Profile(fs::path kept) : path_(std::move(kept)), keep_(true) { fs::create_directories(path_); }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;
  ~Profile() {
    std::error_code ec;
    if (!keep_) fs::remove_all(path_, ec);
  }
  fs::path db() const { return path_ / "vantle.db"; }

 private:
  fs::path path_;
  bool keep_ = false;
};

store::Store open_store(const fs::path& db, bool text_index = true,
                        std::size_t address_links_fold = store::Store::OpenOptions{}.address_links_fold) {
  store::Store::OpenOptions options;
  options.text_index = text_index;
  options.address_links_fold = address_links_fold;
  auto opened = store::Store::open(db, options);
  if (!opened) throw std::runtime_error("store: " + opened.error().message());
  return std::move(*opened);
}

std::unique_ptr<sync::AccountCtx> make_ctx(const std::shared_ptr<jmap::JmapClient>& client, store::Store store,
                                           std::string account_id) {
  base::Broadcast<sync::SyncEvent> events;
  sync::SyncConfig config;
  auto clock = sync::system_clock();
  auto watch = std::make_shared<sync::SessionWatch>(client->session().state, events, config.session_signal_interval,
                                                    clock);
  return std::unique_ptr<sync::AccountCtx>(new sync::AccountCtx{.account_id = std::move(account_id),
                                                                .config = std::move(config),
                                                                .client = client,
                                                                .store = std::move(store),
                                                                .events = std::move(events),
                                                                .session_watch = std::move(watch),
                                                                .clock = std::move(clock),
                                                                .watched_drafts = {},
                                                                .unsettled_updated_drafts = {},
                                                                .unsettled_destroyed_drafts = {},
                                                                .failed_steps = {},
                                                                .invalid_arguments_fallbacks = {},
                                                                .reconcile_asked = false,
                                                                .reconcile_not_before = 0});
}

void sync_mail(asio::io_context& io, sync::AccountCtx& ctx) {
  auto outcome = run(io, sync::sync_pass(ctx, sync::ObjectTypes::mail(), *sync::default_sync_steps()));
  if (!outcome) throw std::runtime_error("sync pass failed: " + outcome.error().message());
}

std::int64_t count_rows(const fs::path& db, const std::string& table, const std::string& account) {
  auto c = store::Connection::open(db);
  if (!c) throw std::runtime_error(c.error().text);
  auto st = c->prepare("SELECT count(*) FROM " + table + " WHERE account_id = :account");
  if (!st) throw std::runtime_error(st.error().text);
  auto n = st->bind(":account", account).next_value<std::int64_t>();
  if (!n || !*n) throw std::runtime_error("count of " + table + " failed");
  return **n;
}

// The database's size (its pages in use, those still in the write-ahead
// log included) in megabytes per 1,000 of its e-mails.
double megabytes_per_1000(const fs::path& db, std::int64_t stored) {
  auto c = store::Connection::open(db);
  if (!c) throw std::runtime_error(c.error().text);
  auto st = c->prepare_uncached(
      "SELECT (page_count - freelist_count) * page_size FROM pragma_page_count, pragma_freelist_count, "
      "pragma_page_size");
  if (!st) throw std::runtime_error(st.error().text);
  auto bytes = st->next_value<std::int64_t>();
  if (!bytes || !*bytes) throw std::runtime_error("cannot read the database's size");
  return static_cast<double>(**bytes) / 1e6 * 1000.0 / static_cast<double>(std::max<std::int64_t>(stored, 1));
}

// Ends a case at a failed check. Called with the timer paused or running,
// and followed by nothing but leaving the loop: the library refuses to
// pause or resume the timer once a case has failed, and aborts the whole
// run (every figure lost) if asked to.
void skip(benchmark::State& state, const std::string& why) { state.SkipWithError(why.c_str()); }

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// ---------------------------------------------------------------------------
// The fake server with generated mail: five mailboxes, about 1.6 e-mails a
// thread, arrival times a minute apart.

// "M<n>", as put_generated_mail names the e-mails (appended: GCC 12 at -O3
// takes `"M" + to_string(n)` for an overlapping copy).
std::string email_id(std::size_t n) {
  std::string id = "M";
  id += std::to_string(n);
  return id;
}

bool new_people_every_email = false;

// Who writes the mail: a mailbox's correspondents alone, or with an address
// never seen before in every e-mail (a newsletter's or a shop's sender for
// each, as a mailbox of receipts and mailing lists has them) or in every
// third one.
enum class NewAddresses { none, every_email, every_third_email };

class MailServer {
 public:
  explicit MailServer(NewAddresses fresh = NewAddresses::none)
      : server_(std::make_unique<testing::FakeJmapServer>(server_options)) {
    testing::put_generated_mail(*server_, static_cast<std::size_t>(emails));
    if (!new_people_every_email || fresh != NewAddresses::none) write_from_correspondents(fresh);
  }

  testing::FakeJmapServer& fake() { return *server_; }

  // The ids of `k` e-mails spread over the account.
  static std::vector<std::string> spread(int k) {
    std::vector<std::string> ids;
    const int step = std::max(1, emails / std::max(k, 1));
    for (int i = 0; i < k && i < emails; ++i) ids.push_back(email_id(static_cast<std::size_t>(i * step)));
    return ids;
  }

  // Marks `k` e-mails read, or unread again where they were read: each one
  // a change from what the server held, whatever cases ran before.
  std::vector<std::string> change(int k) {
    auto ids = spread(k);
    for (const auto& id : ids) {
      auto e = server_->object("Email", id);
      if (!e) continue;
      json::Object keywords;
      if (const json::Value* old = e->find("keywords"); old && old->if_object()) keywords = *old->if_object();
      if (keywords.find("$seen"))
        keywords.erase("$seen");
      else
        keywords.insert_or_assign("$seen", true);
      e->insert_or_assign("keywords", std::move(keywords));
      server_->put("Email", id, std::move(*e));
    }
    return ids;
  }

  // Changes `k` e-mails' keywords and mailboxes, spread over the account:
  // each one flagged (or no longer), every other one also filed into the
  // archive as well (or taken out again), as a burst of a client's triage
  // reaches the server. Each goes from what the server held.
  void change_marks(int k) {
    const auto ids = spread(k);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto e = server_->object("Email", ids[i]);
      if (!e) continue;
      json::Object keywords;
      if (const json::Value* old = e->find("keywords"); old && old->if_object()) keywords = *old->if_object();
      if (keywords.find("$flagged"))
        keywords.erase("$flagged");
      else
        keywords.insert_or_assign("$flagged", true);
      e->insert_or_assign("keywords", std::move(keywords));
      if (i % 2 == 1) {
        json::Object mailboxes;
        if (const json::Value* old = e->find("mailboxIds"); old && old->if_object()) mailboxes = *old->if_object();
        if (!mailboxes.find("mb1"))
          mailboxes.insert_or_assign("mb1", true);
        else if (mailboxes.size() > 1)
          mailboxes.erase("mb1");
        e->insert_or_assign("mailboxIds", std::move(mailboxes));
      }
      server_->put("Email", ids[i], std::move(*e));
    }
  }

  // The Email/get answers of a first sync, window by window, newest first,
  // as the server writes them.
  std::vector<std::string> window_replies() {
    std::vector<std::string> replies;
    const auto props = sync::email_envelope_properties();
    for (int top = emails - 1; top >= 0; top -= kWindow) {
      json::Array list;
      for (int n = top; n > top - kWindow && n >= 0; --n) {
        auto e = server_->object("Email", email_id(static_cast<std::size_t>(n)));
        json::Object shown;
        for (const auto& m : *e)
          for (auto p : props)
            if (m.key == p) shown.insert_or_assign(m.key, m.value);
        list.emplace_back(std::move(shown));
      }
      json::Object get;
      get.insert_or_assign("accountId", kAccount);
      get.insert_or_assign("state", server_->state("Email"));
      get.insert_or_assign("list", json::Value(std::move(list)));
      get.insert_or_assign("notFound", json::Array{});
      replies.push_back(*json::write(json::Value(std::move(get))));
    }
    return replies;
  }

 private:
  // The generated mail gives every e-mail people never seen before; a
  // mailbox has a few thousand correspondents who write again and again,
  // and mail to its owner. Each sender is one of 3,000 (the frequent ones
  // far more often), each e-mail goes to the owner, a third of them to one
  // more correspondent (--new_people_every_email keeps the generated ones).
  void write_from_correspondents(NewAddresses fresh) {
    std::mt19937 rng(5);
    std::vector<json::Value> people;
    for (int i = 0; i < 3000; ++i) {
      json::Object a;
      a.insert_or_assign("name", "Person " + std::to_string(i) + " Example");
      a.insert_or_assign("email", "person" + std::to_string(i) + "@mail" + std::to_string(i % 97) + ".example");
      people.emplace_back(std::move(a));
    }
    auto someone = [&] {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      return people[static_cast<std::size_t>(u * u * u * static_cast<double>(people.size()))];
    };
    json::Object owner;
    owner.insert_or_assign("name", "Alice");
    owner.insert_or_assign("email", kAccount);
    for (int n = 0; n < emails; ++n) {
      const std::string id = email_id(static_cast<std::size_t>(n));
      auto e = server_->object("Email", id);
      if (!e) continue;
      const bool new_sender = fresh == NewAddresses::every_email ||
                              (fresh == NewAddresses::every_third_email && n % 3 == 0);
      if (new_sender) {
        json::Object a;
        a.insert_or_assign("name", "Sender " + std::to_string(n) + " Shop");
        a.insert_or_assign("email", "orders-" + std::to_string(n) + "@shop" + std::to_string(n % 500) + ".example");
        e->insert_or_assign("from", json::Array{json::Value(std::move(a))});
      } else {
        e->insert_or_assign("from", json::Array{someone()});
      }
      json::Array to{json::Value(owner)};
      if (rng() % 3 == 0) to.push_back(someone());
      e->insert_or_assign("to", std::move(to));
      server_->put("Email", id, std::move(*e));
    }
  }

  std::unique_ptr<testing::FakeJmapServer> server_;
};

MailServer& mail_server(NewAddresses fresh = NewAddresses::none) {
  static std::map<NewAddresses, std::unique_ptr<MailServer>> servers;
  auto& server = servers[fresh];
  if (!server) server = std::make_unique<MailServer>(fresh);
  return *server;
}

std::shared_ptr<jmap::JmapClient> connect(asio::io_context& io, const std::string& base, std::string token) {
  auto connected = run(
      io, jmap::JmapClient::connect(io.get_executor(), base,
                                    std::make_shared<jmap::BearerTokenAuth>(base::Secret(std::move(token)))));
  if (!connected) throw std::runtime_error("connect: " + connected.error().message());
  return *connected;
}

void report_traffic(benchmark::State& state, const http::HttpClient::Stats& before,
                    const http::HttpClient::Stats& after, double per_emails) {
  const double per_1000 = 1000.0 / per_emails;
  state.counters["requests_per_1000"] = static_cast<double>(after.requests - before.requests) * per_1000;
  state.counters["bytes_per_1000"] = static_cast<double>(after.bytes_received - before.bytes_received) * per_1000;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// A first sync of the server's mail into a fresh profile per iteration,
// into a store with its search index or without.
void first_sync(benchmark::State& state, bool text_index,
                std::size_t address_links_fold = store::Store::OpenOptions{}.address_links_fold,
                NewAddresses fresh = NewAddresses::none) {
  MailServer& server = mail_server(fresh);
  asio::io_context io;
  auto client = connect(io, server.fake().base_url(), "k");
  http::HttpClient::Stats before{}, after{};
  for (auto _ : state) {
    state.PauseTiming();
    auto profile = std::make_unique<Profile>();
    auto ctx = make_ctx(client, open_store(profile->db(), text_index, address_links_fold), kAccount);
    before = client->http()->stats();
    state.ResumeTiming();
    sync_mail(io, *ctx);
    state.PauseTiming();
    after = client->http()->stats();
    const bool whole = count_rows(profile->db(), "emails", kAccount) == emails;
    ctx.reset();
    state.counters["db_MB_per_1000"] = megabytes_per_1000(profile->db(), emails);
    profile.reset();
    if (!whole) {
      skip(state, "not every e-mail was stored");
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * emails);
  report_traffic(state, before, after, emails);
}

void BM_FirstSync(benchmark::State& state) { first_sync(state, true); }

// The same with every address link written straight into the large link
// table, as the store did before it gathered them apart.
void BM_FirstSync_LinksStraight(benchmark::State& state) { first_sync(state, true, 0); }

// The same first sync into a store opened without its search index: what
// the sync costs when the index costs nothing.
void BM_FirstSync_ReferenceWithoutIndex(benchmark::State& state) { first_sync(state, false); }

// The same first sync and its twin without the index, of mail with a new
// sender in every e-mail, and in every third: the writer's memory must not
// grow with the addresses it has seen, nor its speed fall behind the twin's.
void BM_FirstSync_NewAddressEveryEmail(benchmark::State& state) {
  first_sync(state, true, store::Store::OpenOptions{}.address_links_fold, NewAddresses::every_email);
}
void BM_FirstSync_NewAddressEveryEmail_ReferenceWithoutIndex(benchmark::State& state) {
  first_sync(state, false, store::Store::OpenOptions{}.address_links_fold, NewAddresses::every_email);
}
void BM_FirstSync_NewAddressEveryThirdEmail(benchmark::State& state) {
  first_sync(state, true, store::Store::OpenOptions{}.address_links_fold, NewAddresses::every_third_email);
}
void BM_FirstSync_NewAddressEveryThirdEmail_ReferenceWithoutIndex(benchmark::State& state) {
  first_sync(state, false, store::Store::OpenOptions{}.address_links_fold, NewAddresses::every_third_email);
}

void BM_FirstSync_Reference(benchmark::State& state) {
  const std::vector<std::string> replies = mail_server().window_replies();
  asio::io_context io;
  for (auto _ : state) {
    state.PauseTiming();
    auto profile = std::make_unique<Profile>();
    store::Store store = open_store(profile->db());
    state.ResumeTiming();
    std::optional<std::string> failed;
    for (const auto& reply : replies) {
      auto got = json::deserialize_record_from_text<jmap::GetResponse<jmap::JmapEmail>>(reply);
      if (!got) {
        failed = "a reply did not decode";
        break;
      }
      store::SyncBatch batch;
      batch.emails = sync::email_rows(got->list);
      auto applied = run(io, store.apply_batch(kAccount, std::move(batch)));
      if (!applied) {
        failed = "the batch was not written";
        break;
      }
    }
    if (failed) {
      skip(state, *failed);
      break;
    }
    state.PauseTiming();
    profile.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * emails);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// The server's account synced once into a profile that the incremental
// pass and the full fetches go on from (a first sync of a million e-mails takes
// minutes).
struct SyncedAccount {
  asio::io_context io;
  std::shared_ptr<jmap::JmapClient> client;
  Profile profile;
  std::unique_ptr<sync::AccountCtx> ctx;

  SyncedAccount() {
    client = connect(io, mail_server().fake().base_url(), "k");
    ctx = make_ctx(client, open_store(profile.db()), kAccount);
    sync_mail(io, *ctx);
  }
  ~SyncedAccount() { ctx.reset(); }

  // Brings the store in step with the server, whatever the cases before
  // left (a failed pass, changes not yet followed): a pass, then the
  // mail's comparison with the server. Gives the text of a failure.
  std::optional<std::string> settle() {
    auto passed = run(io, sync::sync_pass(*ctx, sync::ObjectTypes::mail(), *sync::default_sync_steps()));
    if (!passed) return "the settling pass failed: " + passed.error().message();
    sync::PassChanges changes;
    auto compared = run(io, sync::reconcile_mail(*ctx, changes));
    if (!compared) return "the settling comparison failed: " + compared.error().message();
    return std::nullopt;
  }

  // How many of the e-mails named the store lacks or holds with other
  // keywords or mailboxes than the server.
  std::size_t differing(testing::FakeJmapServer& server, const std::vector<std::string>& ids) {
    auto stored = run(io, store::stored_email_marks(ctx->store, kAccount, ids));
    if (!stored) throw std::runtime_error("stored marks: " + stored.error().message());
    const auto set_keys = [](const json::Value* set) {
      std::vector<std::string> keys;
      if (const json::Object* o = set ? set->if_object() : nullptr)
        for (const auto& m : *o)
          if (const bool* on = m.value.if_bool(); on && *on) keys.push_back(m.key);
      std::sort(keys.begin(), keys.end());
      return keys;
    };
    std::size_t n = 0;
    for (const auto& id : ids) {
      auto e = server.object("Email", id);
      auto at = std::find_if(stored->begin(), stored->end(), [&](const auto& m) { return m.id == id; });
      if (!e) {
        n += at != stored->end();
        continue;
      }
      n += at == stored->end() || at->keywords != set_keys(e->find("keywords")) ||
           at->mailbox_ids != set_keys(e->find("mailboxIds"));
    }
    return n;
  }
};

SyncedAccount& synced_account() {
  static SyncedAccount account;
  return account;
}

// The synced account, settled for a case that starts from it: in step
// with the server, so that what the case changes is all that differs.
// Null (the case skipped) when it cannot be settled.
SyncedAccount* settled_account(benchmark::State& state) {
  SyncedAccount& account = synced_account();
  if (auto failed = account.settle()) {
    skip(state, *failed);
    return nullptr;
  }
  return &account;
}

void BM_IncrementalSync(benchmark::State& state) {
  MailServer& server = mail_server();
  SyncedAccount* account = settled_account(state);
  if (!account) return;
  http::HttpClient::Stats before{}, after{};
  for (auto _ : state) {
    state.PauseTiming();
    const auto ids = server.change(changed);
    before = account->client->http()->stats();
    state.ResumeTiming();
    auto outcome = run(account->io,
                       sync::sync_pass(*account->ctx, sync::ObjectTypes::mail(), *sync::default_sync_steps()));
    state.PauseTiming();
    after = account->client->http()->stats();
    if (!outcome || account->differing(server.fake(), ids) != 0) {
      skip(state, outcome ? "the pass left changes out" : "the pass failed");
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * changed);
  state.counters["stored"] = emails;
  report_traffic(state, before, after, changed);
}

// A burst of keyword and mailbox changes (--changes_round of them, 8,000
// unless told) followed by one pass, on the synced account; its pair is the
// first sync of the same account (BM_FirstSync), which a burst of changes
// should cost far less than. A burst larger than one page of changes makes
// the pass compare the whole mail with the server after it; /0 holds that
// comparison off, to show what the changes themselves cost, /1 includes it.
// The pass's steps without the mail's comparison with the server, which
// changes in several pages owe and which a pass would otherwise run.
const sync::SyncSteps& steps_without_comparison() {
  static const sync::SyncSteps steps = [] {
    sync::SyncSteps s = *sync::default_sync_steps();
    std::erase_if(s.pass, [](const sync::SyncStep& step) { return step.name == "mail reconciliation"; });
    return s;
  }();
  return steps;
}

void BM_ChangesRound(benchmark::State& state) {
  MailServer& server = mail_server();
  SyncedAccount* account = settled_account(state);
  if (!account) return;
  const bool compare = state.range(0) != 0;
  const sync::SyncSteps& steps = compare ? *sync::default_sync_steps() : steps_without_comparison();
  const auto ids = MailServer::spread(changes_round);
  http::HttpClient::Stats before{}, after{};
  for (auto _ : state) {
    state.PauseTiming();
    server.change_marks(changes_round);
    before = account->client->http()->stats();
    state.ResumeTiming();
    auto outcome = run(account->io, sync::sync_pass(*account->ctx, sync::ObjectTypes::mail(), steps));
    state.PauseTiming();
    after = account->client->http()->stats();
    if (!outcome || account->differing(server.fake(), ids) != 0) {
      skip(state, outcome ? "the pass left changes out" : "the pass failed");
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * changes_round);
  state.counters["stored"] = emails;
  state.counters["round_MB"] = static_cast<double>(after.bytes_received - before.bytes_received) / 1e6;
  report_traffic(state, before, after, changes_round);
}

void BM_FullRefetch(benchmark::State& state) {
  SyncedAccount* account = settled_account(state);
  if (!account) return;
  http::HttpClient::Stats before{}, after{};
  for (auto _ : state) {
    state.PauseTiming();
    before = account->client->http()->stats();
    state.ResumeTiming();
    auto outcome = run(account->io,
                       sync::sync_pass(*account->ctx, sync::ObjectTypes::mail(), *sync::default_sync_steps(),
                                       sync::ObjectTypes(sync::ObjectTypes::EMAIL)));
    state.PauseTiming();
    after = account->client->http()->stats();
    if (!outcome || count_rows(account->profile.db(), "emails", kAccount) != emails) {
      skip(state, outcome ? "the store does not hold every e-mail" : "the full fetch failed");
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * emails);
  report_traffic(state, before, after, emails);
}

// What the two comparisons with the server share: the argument's
// differences per thousand e-mails made on the server before each run
// (e-mails changed whose changes the store never hears of, as from a lossy
// change list), then `prepare` (untimed), `compare` (timed) and `check`
// (untimed) on the synced account, settled first; `compare` and `check`
// give the text of a failure, if any. `differing` counts what the store
// held otherwise than the server when the timed part began, and the check
// that every one of them was repaired ends the case if not. Items/s is
// e-mails compared per second.
using Check = std::function<std::optional<std::string>(SyncedAccount&)>;
void time_comparison(
    benchmark::State& state, const std::function<void(MailServer&)>& prepare,
    const std::function<std::optional<std::string>(SyncedAccount&, std::size_t differing)>& compare,
    const Check& check = [](SyncedAccount&) { return std::optional<std::string>(); }) {
  MailServer& server = mail_server();
  SyncedAccount* account = settled_account(state);
  if (!account) return;
  const int wanted = static_cast<int>(static_cast<std::int64_t>(emails) * state.range(0) / 1000);
  std::size_t differing = 0;
  http::HttpClient::Stats before{}, after{};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> ids;
    if (wanted > 0) ids = server.change(wanted);
    prepare(server);
    differing = account->differing(server.fake(), ids);
    if (differing != ids.size()) {
      skip(state, "the store already held some of the changes made");
      break;
    }
    before = account->client->http()->stats();
    state.ResumeTiming();
    auto failed = compare(*account, differing);
    state.PauseTiming();
    after = account->client->http()->stats();
    if (!failed) failed = check(*account);
    if (!failed && account->differing(server.fake(), ids) != 0) failed = "not everything that differed was repaired";
    if (failed) {
      skip(state, *failed);
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * emails);
  state.counters["differing"] = static_cast<double>(differing);
  // The last run's whole count: what the recovery's goal is stated in.
  state.counters["requests"] = static_cast<double>(after.requests - before.requests);
  report_traffic(state, before, after, emails);
}

// The mail's daily reconciliation on the synced account: every e-mail's
// keywords and mailboxes compared with the server's, and what differs
// repaired.
void BM_Reconcile(benchmark::State& state) {
  time_comparison(
      state, [](MailServer&) {},
      [](SyncedAccount& account, std::size_t differing) -> std::optional<std::string> {
        sync::PassChanges changes;
        auto outcome = run(account.io, sync::reconcile_mail(*account.ctx, changes));
        if (!outcome) return "the reconciliation failed";
        if (differing > 0 && changes.changed_mailbox_ids.empty()) return "nothing was repaired";
        return std::nullopt;
      });
}

// The recovery from states the server can no longer use (what real servers
// answer after a mailbox is destroyed, and once their change log expires):
// the change logs of the e-mails and the threads forgotten, then one pass
// of the mail, which compares as the reconciliation does and re-reads the
// stored threads. Beside BM_Reconcile with the same argument, so that the
// ratio of the two reads from one run.
void BM_Recovery(benchmark::State& state) {
  time_comparison(
      state,
      [](MailServer& server) {
        // One change each, the same object written again, so that the
        // stored states are behind what the server forgets.
        const std::string id = email_id(0);
        server.fake().put("Email", id, *server.fake().object("Email", id));
        server.fake().put("Thread", *server.fake().ids("Thread").begin(),
                          *server.fake().object("Thread", *server.fake().ids("Thread").begin()));
        server.fake().truncate_change_log("Email");
        server.fake().truncate_change_log("Thread");
      },
      [](SyncedAccount& account, std::size_t) -> std::optional<std::string> {
        auto outcome = run(account.io,
                           sync::sync_pass(*account.ctx, sync::ObjectTypes::mail(), *sync::default_sync_steps()));
        if (!outcome) return "the recovery failed";
        return std::nullopt;
      },
      [](SyncedAccount& account) -> std::optional<std::string> {
        if (count_rows(account.profile.db(), "emails", kAccount) != emails)
          return "the store does not hold every e-mail";
        return std::nullopt;
      });
}

// A repair of the argument's number of e-mails: the store loses them
// (untimed), then the mail's comparison with the server finds them missing,
// fetches them and writes them again, as it does for e-mails a folder's
// deletion or a lost change took. Beside /0, the comparison with nothing
// to repair, the time the repair adds grows with the e-mails repaired, not
// with them times the account (it did while the threads of the repaired
// e-mails were looked up by walking every e-mail stored).
void BM_Repair(benchmark::State& state) {
  SyncedAccount* account = settled_account(state);
  if (!account) return;
  const auto ids = MailServer::spread(static_cast<int>(state.range(0)));
  http::HttpClient::Stats before{}, after{};
  for (auto _ : state) {
    state.PauseTiming();
    store::SyncBatch lose;
    lose.email_deletes = ids;
    const bool lost = run(account->io, account->ctx->store.apply_batch(kAccount, std::move(lose))).has_value() &&
                      count_rows(account->profile.db(), "emails", kAccount) ==
                          emails - static_cast<std::int64_t>(ids.size());
    if (!lost) {
      skip(state, "the store did not lose the e-mails");
      break;
    }
    before = account->client->http()->stats();
    state.ResumeTiming();
    sync::PassChanges changes;
    auto outcome = run(account->io, sync::reconcile_mail(*account->ctx, changes));
    state.PauseTiming();
    after = account->client->http()->stats();
    if (!outcome || count_rows(account->profile.db(), "emails", kAccount) != emails) {
      skip(state, outcome ? "the repair left e-mails out" : "the comparison failed");
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ids.size()));
  state.counters["repaired"] = static_cast<double>(ids.size());
  state.counters["stored"] = emails;
  state.counters["requests"] = static_cast<double>(after.requests - before.requests);
  state.counters["bytes"] = static_cast<double>(after.bytes_received - before.bytes_received);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// ---------------------------------------------------------------------------
// A real server.

std::string read_token(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the token file " + file.string());
  std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (token.empty()) throw std::runtime_error("the token file is empty");
  return token;
}

// The session is read from the URL given, as an account configured with
// it reads it (connect() would ask the host's /.well-known/jmap instead).
std::shared_ptr<jmap::JmapClient> connect_to_session(asio::io_context& io, const std::string& session_url,
                                                     std::string token) {
  auto url = http::Url::parse(session_url);
  if (!url) throw std::runtime_error("not a URL: " + session_url);
  auto base = url->join("/");
  if (!base) throw std::runtime_error("not a URL: " + session_url);
  const jmap::ClientSettings settings;
  auto http = http::HttpClient::create(io.get_executor(), settings.http);
  if (!http) throw std::runtime_error("http client: " + http.error().message());
  auto auth = std::make_shared<jmap::BearerTokenAuth>(base::Secret(std::move(token)));
  http::Request request;
  request.url = *url;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = settings.session_timeout;
  request.max_body_bytes = settings.max_session_bytes;
  auth->apply(request);
  auto reply = run(io, (*http)->send(std::move(request)));
  if (!reply) throw std::runtime_error("session fetch: " + reply.error().message());
  if (!reply->ok()) throw std::runtime_error(jmap::http_status_line("session fetch", reply->status));
  auto session = json::deserialize_record_from_text<jmap::Session>(reply->body);
  if (!session) throw std::runtime_error("session does not decode: " + session.error().display());
  auto client = jmap::JmapClient::from_session(std::move(*http), std::move(*base), std::move(*session), std::move(auth),
                                               settings, std::move(reply->url));
  if (!client) throw std::runtime_error("session: " + client.error().message());
  return *client;
}

int sync_real_server(const std::string& session_url, const fs::path& token_file,
                     const std::optional<fs::path>& profile_dir) {
  asio::io_context io;
  auto client = connect_to_session(io, session_url, read_token(token_file));
  const auto& session = client->session();
  std::string account;
  if (auto it = session.primary_accounts.find(std::string(jmap::mail_capability)); it != session.primary_accounts.end())
    account = it->second;
  else if (!session.accounts.empty())
    account = session.accounts.begin()->first;
  else
    throw std::runtime_error("the session lists no account");

  auto profile = profile_dir ? std::make_unique<Profile>(*profile_dir) : std::make_unique<Profile>();
  auto ctx = make_ctx(client, open_store(profile->db()), account);
  const auto began = std::chrono::steady_clock::now();
  sync_mail(io, *ctx);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  const auto traffic = client->http()->stats();
  ctx.reset();
  const std::int64_t stored = count_rows(profile->db(), "emails", account);
  std::printf("megabytes_per_1000_emails %.3f\n", megabytes_per_1000(profile->db(), stored));
  std::printf("account %s\nmailboxes %lld\nemails %lld\nthreads %lld\nseconds %.3f\nrequests %llu\nbytes %llu\n",
              account.c_str(), static_cast<long long>(count_rows(profile->db(), "mailboxes", account)),
              static_cast<long long>(count_rows(profile->db(), "emails", account)),
              static_cast<long long>(count_rows(profile->db(), "threads", account)), took.count(),
              static_cast<unsigned long long>(traffic.requests),
              static_cast<unsigned long long>(traffic.bytes_received));
  return 0;
}

}  // namespace

BENCHMARK(BM_FirstSync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstSync_LinksStraight)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstSync_Reference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstSync_ReferenceWithoutIndex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstSync_NewAddressEveryEmail)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstSync_NewAddressEveryEmail_ReferenceWithoutIndex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstSync_NewAddressEveryThirdEmail)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstSync_NewAddressEveryThirdEmail_ReferenceWithoutIndex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IncrementalSync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChangesRound)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullRefetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Reconcile)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Recovery)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Repair)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  // Only warnings and errors: the steps log every window at debug.
  base::install_logging(*base::LogFilter::parse("warn"), [](base::Level, std::string_view line) {
    std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  });
  std::optional<std::string> session_url;
  std::optional<fs::path> token_file, profile_dir;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const std::string& name) -> std::optional<std::string> {
      if (arg.rfind(name + "=", 0) == 0) return arg.substr(name.size() + 1);
      if (arg == name && i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    if (auto v = value("--emails")) {
      emails = std::max(1, std::atoi(v->c_str()));
    } else if (arg == "--new_people_every_email") {
      new_people_every_email = true;
    } else if (arg == "--sync_large") {
      emails = 1'000'000;
    } else if (auto c = value("--changed")) {
      changed = std::max(1, std::atoi(c->c_str()));
    } else if (auto r = value("--changes_round")) {
      changes_round = std::max(1, std::atoi(r->c_str()));
    } else if (auto l = value("--server_limits")) {
      unsigned calls = 0, objects = 0;
      if (std::sscanf(l->c_str(), "%u,%u", &calls, &objects) != 2 || calls == 0 || objects == 0) {
        std::fprintf(stderr, "--server_limits takes CALLS,OBJECTS\n");
        return 2;
      }
      server_options.max_calls_in_request = calls;
      server_options.max_objects_in_get = objects;
    } else if (auto s = value("--session-url")) {
      session_url = *s;
    } else if (auto t = value("--token-file")) {
      token_file = *t;
    } else if (auto p = value("--profile")) {
      profile_dir = *p;
    } else {
      rest.push_back(argv[i]);
    }
  }
  try {
    if (session_url || token_file) {
      if (!session_url || !token_file) {
        std::fprintf(stderr, "--session-url and --token-file go together\n");
        return 2;
      }
      return sync_real_server(*session_url, *token_file, profile_dir);
    }
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
