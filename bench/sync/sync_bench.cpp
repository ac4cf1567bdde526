// The mail sync end to end: a first full sync of N e-mails from the fake
// JMAP server on loopback into a fresh profile, and an incremental pass
// after k e-mails changed on the server. Items/s is e-mails per second;
// the counters give the peak RSS of the process and, per 1,000 e-mails, the
// requests made and the reply bytes received (as the HTTP client counts
// them).
// _Reference: the store's bare batch insert of the same rows, window by
// window, plus the JSON decode of the same Email/get replies.
//   bench_sync [--emails 100000] [--changed 100] [benchmark flags]
// The same binary syncs the mail of any JMAP server instead, printing what
// it stored and how long it took:
//   bench_sync --session-url URL --token-file FILE [--profile DIR]
// The bearer key is read from the file, never from the command line. With
// --profile the store lives in that folder and stays, so a second run
// resumes from it; without, a temporary profile is used and removed.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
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
#include <vantle/jmap/auth.hpp>
#include <vantle/jmap/client.hpp>
#include <vantle/jmap/email.hpp>
#include <vantle/jmap/responses.hpp>
#include <vantle/jmap/session.hpp>
#include <vantle/json/record.hpp>
#include <vantle/json/text.hpp>
#include <vantle/store/sqlite.hpp>
#include <vantle/store/store.hpp>
#include <vantle/sync/convert.hpp>
#include <vantle/sync/pass.hpp>
#include <vantle/sync/step_helpers.hpp>
#include <vantle/testing/fake_jmap.hpp>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vantle;

int emails = 20'000;
int changed = 100;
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

store::Store open_store(const fs::path& db) {
  auto opened = store::Store::open(db);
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
                                                                .unsettled_destroyed_drafts = {}});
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

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// ---------------------------------------------------------------------------
// The fake server with generated mail: words from a seeded vocabulary, five
// mailboxes, about 1.6 e-mails a thread, arrival times a minute apart.

class MailServer {
 public:
  MailServer() : rng_(7) {
    std::uniform_int_distribution<int> length(3, 10);
    std::uniform_int_distribution<int> letter('a', 'z');
    for (int i = 0; i < 3000; ++i) {
      std::string w;
      for (int n = length(rng_); n > 0; --n) w += static_cast<char>(letter(rng_));
      words_.push_back(std::move(w));
    }
    server_ = std::make_unique<testing::FakeJmapServer>();
    const char* names[][2] = {{"Inbox", "inbox"}, {"Archive", "archive"}, {"Sent", "sent"}, {"Trash", "trash"},
                              {"Lists", ""}};
    for (int m = 0; m < 5; ++m) {
      json::Object box;
      box.insert_or_assign("name", names[m][0]);
      if (*names[m][1]) box.insert_or_assign("role", names[m][1]);
      server_->put("Mailbox", "mb" + std::to_string(m), std::move(box));
    }
    std::map<std::string, json::Array> threads;
    for (int n = 0; n < emails; ++n) {
      json::Object e = email(n);
      threads[*e.find("threadId")->if_string()].emplace_back("M" + std::to_string(n));
      server_->put("Email", "M" + std::to_string(n), std::move(e));
    }
    for (auto& [id, ids] : threads) {
      json::Object t;
      t.insert_or_assign("emailIds", json::Value(std::move(ids)));
      server_->put("Thread", id, std::move(t));
    }
  }

  testing::FakeJmapServer& fake() { return *server_; }

  // Marks `k` e-mails read (or unread again), each a change on the server.
  void change(int k) {
    flip_ = !flip_;
    for (int i = 0; i < k && i < emails; ++i) {
      const std::string id = "M" + std::to_string(i * (emails / std::max(k, 1)));
      auto e = server_->object("Email", id);
      if (!e) continue;
      json::Object keywords;
      if (flip_) keywords.insert_or_assign("$seen", true);
      e->insert_or_assign("keywords", std::move(keywords));
      server_->put("Email", id, std::move(*e));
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
        auto e = server_->object("Email", "M" + std::to_string(n));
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
  std::string text(int n) {
    std::uniform_int_distribution<std::size_t> pick(0, words_.size() - 1);
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += words_[pick(rng_)];
    }
    return out;
  }
  json::Value address() {
    json::Object a;
    a.insert_or_assign("name", text(2));
    a.insert_or_assign("email", text(1) + "@" + text(1) + ".example");
    return json::Value(std::move(a));
  }
  json::Object email(int n) {
    const std::int64_t at = 1'700'000'000 + std::int64_t{n} * 60;
    const auto t = std::chrono::sys_seconds{std::chrono::seconds{at}};
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss<std::chrono::seconds> hms{t - day};
    char received[32];
    std::snprintf(received, sizeof received, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                  static_cast<long>(hms.seconds().count()));
    json::Object e;
    e.insert_or_assign("blobId", "B" + std::to_string(n));
    e.insert_or_assign("threadId", "T" + std::to_string(n * 10 / 16));
    json::Object boxes;
    boxes.insert_or_assign("mb" + std::to_string(rng_() % 5), true);
    e.insert_or_assign("mailboxIds", std::move(boxes));
    json::Object keywords;
    if (rng_() % 3 != 0) keywords.insert_or_assign("$seen", true);
    e.insert_or_assign("keywords", std::move(keywords));
    e.insert_or_assign("size", static_cast<std::uint64_t>(2000 + rng_() % 50'000));
    e.insert_or_assign("receivedAt", std::string(received));
    e.insert_or_assign("sentAt", std::string(received));
    e.insert_or_assign("subject", text(3 + static_cast<int>(rng_() % 6)));
    e.insert_or_assign("preview", text(15));
    e.insert_or_assign("messageId", json::Array{json::Value("m" + std::to_string(n) + "@mail.example")});
    e.insert_or_assign("from", json::Array{address()});
    e.insert_or_assign("to", json::Array{address(), address()});
    e.insert_or_assign("cc", json::Array{});
    e.insert_or_assign("hasAttachment", rng_() % 10 == 0);
    return e;
  }

  std::mt19937 rng_;
  std::vector<std::string> words_;
  std::unique_ptr<testing::FakeJmapServer> server_;
  bool flip_ = false;
};

MailServer& mail_server() {
  static MailServer server;
  return server;
}

std::shared_ptr<jmap::JmapClient> connect(asio::io_context& io, const std::string& base, std::string token) {
  auto connected = run(io, jmap::JmapClient::connect(io.get_executor(), base,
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

void BM_FirstSync(benchmark::State& state) {
  MailServer& server = mail_server();
  asio::io_context io;
  auto client = connect(io, server.fake().base_url(), "k");
  http::HttpClient::Stats before{}, after{};
  for (auto _ : state) {
    state.PauseTiming();
    auto profile = std::make_unique<Profile>();
    auto ctx = make_ctx(client, open_store(profile->db()), kAccount);
    before = client->http()->stats();
    state.ResumeTiming();
    sync_mail(io, *ctx);
    state.PauseTiming();
    after = client->http()->stats();
    if (count_rows(profile->db(), "emails", kAccount) != emails) state.SkipWithError("not every e-mail was stored");
    ctx.reset();
    profile.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * emails);
  report_traffic(state, before, after, emails);
}

void BM_FirstSync_Reference(benchmark::State& state) {
  const std::vector<std::string> replies = mail_server().window_replies();
  asio::io_context io;
  for (auto _ : state) {
    state.PauseTiming();
    auto profile = std::make_unique<Profile>();
    store::Store store = open_store(profile->db());
    state.ResumeTiming();
    for (const auto& reply : replies) {
      auto got = json::deserialize_record_from_text<jmap::GetResponse<jmap::JmapEmail>>(reply);
      if (!got) {
        state.SkipWithError("a reply did not decode");
        break;
      }
      store::SyncBatch batch;
      batch.emails = sync::email_rows(got->list);
      auto applied = run(io, store.apply_batch(kAccount, std::move(batch)));
      if (!applied) {
        state.SkipWithError("the batch was not written");
        break;
      }
    }
    state.PauseTiming();
    profile.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * emails);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_IncrementalSync(benchmark::State& state) {
  MailServer& server = mail_server();
  asio::io_context io;
  auto client = connect(io, server.fake().base_url(), "k");
  Profile profile;
  auto ctx = make_ctx(client, open_store(profile.db()), kAccount);
  sync_mail(io, *ctx);
  http::HttpClient::Stats before{}, after{};
  for (auto _ : state) {
    state.PauseTiming();
    server.change(changed);
    before = client->http()->stats();
    state.ResumeTiming();
    sync_mail(io, *ctx);
    state.PauseTiming();
    after = client->http()->stats();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * changed);
  report_traffic(state, before, after, changed);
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

int sync_real_server(const std::string& session_url, const fs::path& token_file,
                     const std::optional<fs::path>& profile_dir) {
  asio::io_context io;
  auto client = connect(io, session_url, read_token(token_file));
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
BENCHMARK(BM_FirstSync_Reference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IncrementalSync)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  // Only warnings and errors: the steps log every window at debug.
  base::install_logging(*base::LogFilter::parse("warn"),
                        [](base::Level, std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); });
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
    } else if (auto c = value("--changed")) {
      changed = std::max(1, std::atoi(c->c_str()));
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
