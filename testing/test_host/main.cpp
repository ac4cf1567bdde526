// vantle_test_host: the real core behind the built web front end on a
// loopback port, for browser journeys and for trying the interface on a
// machine without a display. It starts the fake JMAP server (with --emails
// e-mails of the demo's mail) and the fake mail service on one loopback
// address. --demo is the demo as the desktop window shows it: the demo's
// account (its mail, 3000 e-mails unless --emails says otherwise, contacts
// and events), the core signed in to it, and agent access on for reading
// and changing mail with the mail tools, its mcp-server.json in the
// profile. Prints the page's address (with its per-run token) on stdout,
// then serves until SIGINT or SIGTERM.
//   vantle_test_host [--port P] [--dist DIR] [--profile DIR]
//                    [--demo] [--emails N] [--email E] [--password P] [--mfa-code C]
//                    [--oidc PROVIDER[=Display name]]... [--mail-service-url-file F]
//                    [--hostile-mail] [--bidi-mail]
// Without --demo the core starts signed out; the sign-in form reaches the
// fake mail service at the address printed on stderr (or written to the
// --mail-service-url-file). Single sign-on pages are visited by a browser
// stand-in, not the system browser. The journeys script the fakes and move
// the send runner's clock through the controls below (test_controls).
#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <vantle/base/clock.hpp>
#include <vantle/base/log.hpp>
#include <vantle/base/log_filter.hpp>
#include <vantle/core/core.hpp>
#include <vantle/json/text.hpp>
#include <vantle/mcp/manager.hpp>
#include <vantle/mcp/tools/agent.hpp>
#include <vantle/platform/keychain.hpp>
#include <vantle/send/send_runner.hpp>
#include <vantle/testing/command_line.hpp>
#include <vantle/testing/demo_mail.hpp>
#include <vantle/testing/fake_jmap.hpp>
#include <vantle/testing/fake_mail_service.hpp>
#include <vantle/testing/fake_service.hpp>
#include <vantle/testing/following_browser.hpp>

#include "commands/demo_access.hpp"
#include "test_host.hpp"

namespace {

namespace asio = boost::asio;

// A phishing message whose HTML tries everything a mail body must not do:
// scripts, event handlers, javascript: links, SVG with script, a meta
// refresh, remote images and CSS url() loads.
void put_hostile_mail(vantle::testing::FakeJmapServer& jmap) {
  const std::string html =
      R"H(<html><head><meta http-equiv="refresh" content="0;url=https://evil.example/"><script>window.__hostileRan=true</script>)H"
      R"H(<style>body{background:url(https://evil.example/bg.png)}</style></head><body onload="window.__hostileRan=true">)H"
      R"H(<p>Dear customer, your mailbox needs verification.</p><img src="https://evil.example/pixel.gif" onerror="window.__hostileRan=true">)H"
      R"H(<a href="javascript:window.__hostileRan=true">Verify now</a> <a href="https://evil.example/login">Log in</a>)H"
      R"H(<svg onload="window.__hostileRan=true"><script>window.__hostileRan=true</script></svg>)H"
      R"H(<iframe src="https://evil.example/frame"></iframe><div style="background-image:url('https://evil.example/x.png')">x</div></body></html>)H";
  auto escaped = vantle::json::write(vantle::json::Value(html));
  auto email = vantle::json::parse(
      R"({"blobId":"blob-hostile","threadId":"T-hostile","mailboxIds":{"inbox":true},"keywords":{},"size":2000,)"
      R"("receivedAt":"2030-01-01T00:00:00Z","subject":"Action required: verify your mailbox","preview":"Dear customer",)"
      R"("from":[{"name":"Mailbox Team","email":"security@evil.example"}],"to":[{"name":null,"email":"demo@example.test"}],)"
      R"("textBody":[{"partId":"1","blobId":"p1","type":"text/plain","size":40}],)"
      R"("htmlBody":[{"partId":"2","blobId":"p2","type":"text/html","size":1500}],)"
      R"("bodyValues":{"1":{"value":"Dear customer, your mailbox needs verification."},"2":{"value":)" +
      *escaped + "}}}");
  jmap.put("Email", "M-hostile", std::move(*email->if_object()));
  vantle::json::Object thread;
  thread.insert_or_assign("emailIds", vantle::json::Value(vantle::json::Array{vantle::json::Value("M-hostile")}));
  jmap.put("Thread", "T-hostile", std::move(thread));
}

// A Hebrew newsletter written right to left, with its contents linking to
// its parts, an overridden run, struck and numbered text; and a message
// whose names direction controls would disguise.
void put_bidi_mail(vantle::testing::FakeJmapServer& jmap) {
  std::string filler;
  for (int i = 1; i <= 40; ++i)
    filler += "<p>\xD7\xA4\xD7\xA1\xD7\xA7\xD7\x94 " + std::to_string(i) +
              ": \xD7\x96\xD7\x94\xD7\x95 \xD7\x98\xD7\xA7\xD7\xA1\xD7\x98 "
              "\xD7\x9C\xD7\x93\xD7\x95\xD7\x92\xD7\x9E\xD7\x94.</p>";
  const std::string html =
      R"H(<html><body><div dir="rtl" lang="he"><h1 id="top">)H"
      "\xD7\x9E\xD7\x91\xD7\x96\xD7\xA7 \xD7\x94\xD7\xA9\xD7\x91\xD7\x95\xD7\xA2"
      R"H(</h1><p id="contents"><a href="#part-2">)H"
      "\xD7\x9C\xD7\x97\xD7\x9C\xD7\xA7 2"
      R"H(</a></p><p id="short">)H"
      "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"
      R"H(</p><p>)H"
      "\xD7\x9E\xD7\x97\xD7\x99\xD7\xA8: <del>$20</del> <ins>$15</ins>"
      R"H(</p><p><bdo dir="rtl" id="override">abc</bdo></p><ol start="3"><li>c</li><li>d</li></ol>)H" +
      filler +
      R"H(<h2 id="part-2">)H"
      "\xD7\x97\xD7\x9C\xD7\xA7 2"
      R"H(</h2><p><a href="tel:+972-3-555-0100">+972-3-555-0100</a></p>)H" +
      filler + "</div></body></html>";
  auto escaped = vantle::json::write(vantle::json::Value(html));
  auto email = vantle::json::parse(
      R"({"blobId":"blob-bidi","threadId":"T-bidi","mailboxIds":{"inbox":true},"keywords":{},"size":4000,)"
      R"("receivedAt":"2030-01-02T00:00:00Z","subject":"\u05de\u05d1\u05d6\u05e7 \u05d4\u05e9\u05d1\u05d5\u05e2","preview":"\u05e9\u05dc\u05d5\u05dd",)"
      R"("from":[{"name":"\u05e6\u05d5\u05d5\u05ea \u05d4\u05d7\u05d3\u05e9\u05d5\u05ea","email":"news@example.test"}],)"
      R"("to":[{"name":null,"email":"demo@example.test"}],)"
      R"("textBody":[{"partId":"1","blobId":"p1","type":"text/plain","size":40}],)"
      R"("htmlBody":[{"partId":"2","blobId":"p2","type":"text/html","size":3500}],)"
      R"("bodyValues":{"1":{"value":"\u05e9\u05dc\u05d5\u05dd"},"2":{"value":)" +
      *escaped + "}}}");
  jmap.put("Email", "M-bidi", std::move(*email->if_object()));
  vantle::json::Object thread;
  thread.insert_or_assign("emailIds", vantle::json::Value(vantle::json::Array{vantle::json::Value("M-bidi")}));
  jmap.put("Thread", "T-bidi", std::move(thread));

  // Direction controls that would disguise a name: an override (U+202E)
  // turns "fdp.exe" into what reads as a PDF, in the subject, the sender's
  // name, the preview and the attachment's name.
  auto disguised = vantle::json::parse(
      R"({"blobId":"blob-disguised","threadId":"T-disguised","mailboxIds":{"inbox":true},"keywords":{},"size":900,)"
      R"("receivedAt":"2030-01-03T00:00:00Z","subject":"Invoice \u202efdp.exe for December",)"
      R"("preview":"Open \u202efdp.exe today","hasAttachment":true,)"
      R"("from":[{"name":"\u202eevil\u202c","email":"rtl@example.com"}],)"
      R"("to":[{"name":null,"email":"demo@example.test"}],)"
      R"("textBody":[{"partId":"1","blobId":"d1","type":"text/plain","size":20}],"htmlBody":[],)"
      R"("attachments":[{"partId":"2","blobId":"d2","type":"application/octet-stream","name":"\u202efdp.exe",)"
      R"("size":100,"disposition":"attachment"}],)"
      R"("bodyValues":{"1":{"value":"See the attachment."}}})");
  jmap.put("Email", "M-disguised", std::move(*disguised->if_object()));
  vantle::json::Object disguised_thread;
  disguised_thread.insert_or_assign("emailIds",
                                    vantle::json::Value(vantle::json::Array{vantle::json::Value("M-disguised")}));
  jmap.put("Thread", "T-disguised", std::move(disguised_thread));
}

int usage(const char* why) {
  std::fprintf(stderr,
               "vantle_test_host: %s\n"
               "usage: vantle_test_host [--port P] [--dist DIR] [--profile DIR] [--demo] [--emails N]\n"
               "                        [--email E] [--password P] [--mfa-code C] [--oidc PROVIDER[=Name]]...\n"
               "                        [--mail-service-url-file F]\n",
               why);
  return 2;
}

struct TempProfile {
  std::filesystem::path path;
  bool remove = false;
  ~TempProfile() {
    std::error_code ec;
    if (remove) std::filesystem::remove_all(path, ec);
  }
};

// The send runner's clock: the system's, moved on by the journeys so that
// an undo window or a back-off ends at once instead of being waited out. A
// sleep already waiting keeps its real end: the control that moves the
// clock wakes the runner.
class MovableClock final : public vantle::base::Clock {
 public:
  time_point now() const override { return system_->now() + shift(); }
  std::int64_t unix_now() const override { return system_->unix_now() + shift_.load(); }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    co_await system_->sleep_until(deadline == time_point::max() ? deadline : deadline - shift());
  }
  void advance(std::int64_t seconds) { shift_ += seconds; }

 private:
  duration shift() const { return std::chrono::seconds(shift_.load()); }

  const std::shared_ptr<vantle::base::Clock> system_ = vantle::base::system_clock();
  std::atomic<std::int64_t> shift_{0};
};

using ControlAnswer = std::expected<std::string, std::string>;

std::string json_text(vantle::json::Value value) {
  auto text = vantle::json::write(value);
  return text ? *text : std::string("null");
}

// The journeys' controls, behind the page's token (POST /__test/<name>):
//   refuse-next-send  {"status":400,"error":"…"}: the next REST send gets that answer
//   deliveries        the messages the fake mail service accepted, in order
//   advance-clock     {"seconds":10}: the send runner's clock moves on; it makes a pass
//   server            {"up":false}: the fake server goes down as if killed (every
//                     connection reset, new ones refused); {"up":true} brings it back
//   refuse-credentials {"refuse":true}: the JMAP side answers 401 to the key sign-in
//                     mints, until {"refuse":false}
//   restart           the application closes and starts again on the same
//                     profile and keychain, as the desktop's start-up task
//                     starts it (the restore, then going online); the
//                     commands fail until the new core is in place
//   hold-discovery    {"hold":true}: the server takes every session
//                     discovery and never answers it, until {"hold":false}

// What a restart needs to build the application again.
struct Restart {
  std::filesystem::path profile;
  std::shared_ptr<vantle::platform::KeychainStore> keychain;
  vantle::core::SignInOptions sign_in;
  vantle::core::SendSettings send;
};

// The core opened as the test host opens it, agent access beside it (the
// host runs without it when its settings cannot be read).
std::expected<void, std::string> open_application(asio::any_io_executor ex, vantle::desktop::AppState& state,
                                                  const Restart& how) {
  auto opened = vantle::core::Core::open(ex, how.profile, how.keychain);
  if (!opened) return std::unexpected(opened.error().message());
  state.core = *opened;
  state.core->set_sign_in_options(how.sign_in);
  state.core->set_send_settings(how.send);
  // The application's own agent port is left to it (and to the other
  // hosts beside this one): a new profile's agent server takes whatever
  // port the system gives.
  if (!std::filesystem::exists(how.profile / vantle::mcp::settings_file_name)) {
    vantle::mcp::McpConfig fresh = vantle::mcp::McpConfig::defaults();
    fresh.port = 0;
    if (auto saved = fresh.save(how.profile); !saved)
      std::fprintf(stderr, "vantle_test_host: agent access: %s\n", saved.error().display().c_str());
  }
  auto manager = vantle::mcp::McpManager::create(ex, how.profile, vantle::mcp::tools::agent_factory(state.core),
                                                 vantle::mcp::ServerOptions{});
  if (manager)
    state.mcp = *manager;
  else
    std::fprintf(stderr, "vantle_test_host: agent access: %s\n", manager.error().display().c_str());
  return {};
}

// The old application's end and the new one's start, in the host's own
// task: what the desktop shell does at exit and at a start.
asio::awaitable<void> restart_application(asio::any_io_executor ex, vantle::desktop::AppState& state, Restart how,
                                          std::shared_ptr<vantle::core::Core> old,
                                          std::shared_ptr<vantle::mcp::McpManager> mcp) {
  if (mcp) co_await mcp->shutdown();
  if (old) {
    vantle::core::Core::Stopped stopped;
    {
      auto live = co_await old->lock_live();
      stopped = old->stop_live(*live);
    }
    if (stopped.outbox) co_await stopped.outbox.join();
  }
  old.reset();
  mcp.reset();
  if (auto opened = open_application(ex, state, how); !opened) {
    std::fprintf(stderr, "vantle_test_host: restart: %s\n", opened.error().c_str());
    co_return;
  }
  auto core = state.core;
  if (auto r = co_await core->restore_session(); !r)
    std::fprintf(stderr, "vantle_test_host: restart: account restore failed: %s\n", r.error().message().c_str());
  if (auto r = co_await core->start_sync(); !r)
    std::fprintf(stderr, "vantle_test_host: restart: going online failed: %s\n", r.error().message().c_str());
}

std::map<std::string, vantle::testing::TestControl, std::less<>> test_controls(
    vantle::testing::FakeService& fakes, vantle::testing::FakeMailServiceOptions service_options,
    std::shared_ptr<MovableClock> clock, vantle::desktop::AppState& state, asio::any_io_executor ex, Restart restart) {
  vantle::testing::FakeMailService& service = fakes.mail();
  using vantle::json::Value;
  auto object_body = [](std::string_view body) -> std::optional<vantle::json::Value> {
    auto v = vantle::json::parse(body);
    if (!v || !v->is_object()) return std::nullopt;
    return std::move(*v);
  };
  auto text_member = [](const Value& v, std::string_view key) {
    const Value* m = v.find(key);
    return m && m->is_string() ? *m->if_string() : std::string();
  };
  std::map<std::string, vantle::testing::TestControl, std::less<>> controls;
  controls.emplace("refuse-next-send", [&service, object_body, text_member](std::string_view body) -> ControlAnswer {
    auto v = object_body(body);
    const Value* status = v ? v->find("status") : nullptr;
    if (!status || !status->if_u64() || *status->if_u64() < 400 || *status->if_u64() > 599)
      return std::unexpected(std::string("a JSON object with an HTTP error status (400 to 599) and an error text"));
    vantle::json::Object reply;
    reply.insert_or_assign("error", text_member(*v, "error"));
    service.script(
        vantle::testing::FakeMailService::Route::send,
        vantle::testing::Reply::json(json_text(Value(std::move(reply))), static_cast<unsigned>(*status->if_u64())));
    return std::string("null");
  });
  controls.emplace("deliveries", [&service](std::string_view) -> ControlAnswer {
    vantle::json::Array out;
    for (const auto& d : service.deliveries()) {
      vantle::json::Object m;
      m.insert_or_assign("from", d.from);
      vantle::json::Array to;
      for (const auto& a : d.to) to.emplace_back(a);
      m.insert_or_assign("to", std::move(to));
      m.insert_or_assign("subject", d.subject);
      m.insert_or_assign("bodyText", d.body_text);
      out.emplace_back(std::move(m));
    }
    return json_text(Value(std::move(out)));
  });
  auto flag = [object_body](std::string_view body, std::string_view key) -> std::optional<bool> {
    auto v = object_body(body);
    const Value* member = v ? v->find(key) : nullptr;
    if (!member || !member->if_bool()) return std::nullopt;
    return *member->if_bool();
  };
  controls.emplace("server", [&fakes, flag](std::string_view body) -> ControlAnswer {
    const auto up = flag(body, "up");
    if (!up) return std::unexpected(std::string("a JSON object with \"up\": true or false"));
    if (*up)
      fakes.jmap().http().come_back();
    else
      fakes.jmap().http().go_down();
    return std::string("null");
  });
  controls.emplace("refuse-credentials",
                   [&fakes, flag, key = service_options.receive_key](std::string_view body) -> ControlAnswer {
                     const auto refuse = flag(body, "refuse");
                     if (!refuse) return std::unexpected(std::string("a JSON object with \"refuse\": true or false"));
                     fakes.jmap().require_bearer(*refuse ? vantle::testing::random_key("refused-") : key);
                     return std::string("null");
                   });
  controls.emplace("restart", [&state, ex, restart](std::string_view) -> ControlAnswer {
    auto old = std::exchange(state.core, nullptr);
    auto mcp = std::exchange(state.mcp, nullptr);
    asio::co_spawn(ex, restart_application(ex, state, restart, std::move(old), std::move(mcp)), asio::detached);
    return std::string("null");
  });
  controls.emplace("hold-discovery", [&fakes, flag](std::string_view body) -> ControlAnswer {
    const auto hold = flag(body, "hold");
    if (!hold) return std::unexpected(std::string("a JSON object with \"hold\": true or false"));
    if (!*hold) {
      fakes.jmap().http().set_interceptor(nullptr);
      return std::string("null");
    }
    fakes.jmap().http().set_interceptor([](const vantle::testing::RecordedRequest& r) {
      std::optional<vantle::testing::Reply> held;
      if (r.path() != "/.well-known/jmap") return held;
      held.emplace();
      held->fault = vantle::testing::Reply::Fault::hold;
      return held;
    });
    return std::string("null");
  });
  controls.emplace("advance-clock", [clock, &state, object_body](std::string_view body) -> ControlAnswer {
    auto v = object_body(body);
    const Value* seconds = v ? v->find("seconds") : nullptr;
    if (!seconds || !seconds->if_u64() || *seconds->if_u64() > 366 * 24 * 3600)
      return std::unexpected(std::string("a JSON object with the seconds to move on"));
    clock->advance(static_cast<std::int64_t>(*seconds->if_u64()));
    auto live = state.core;
    if (!live) return std::string("null");
    const asio::any_io_executor ex = live->executor();
    asio::co_spawn(
        ex,
        [](std::shared_ptr<vantle::core::Core> core) -> asio::awaitable<void> {
          if (auto runner = co_await core->outbox()) (*runner)->wake();
        }(std::move(live)),
        asio::detached);
    return std::string("null");
  });
  return controls;
}

}  // namespace

int main(int argc, char** argv) {
  vantle::testing::TestHostOptions host_options;
  host_options.dist = VANTLE_WEB_DIST;
  std::optional<std::filesystem::path> profile;
  std::optional<std::string> service_url_file;
  bool demo = false;
  bool hostile = false;
  bool bidi = false;
  std::optional<std::size_t> emails;  // --demo: kDemoEmails
  vantle::testing::FakeMailServiceOptions service_options;
  service_options.email = "demo@example.test";
  service_options.password = "demo";

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--demo") {
      demo = true;
      continue;
    }
    if (arg == "--hostile-mail") {
      hostile = true;
      continue;
    }
    if (arg == "--bidi-mail") {
      bidi = true;
      continue;
    }
    if (i + 1 >= argc) return usage("this flag takes a value");
    const std::string_view value = argv[++i];
    if (arg == "--port") {
      auto p = vantle::testing::number_argument<std::uint16_t>(value);
      if (!p) return usage("--port takes a port number");
      host_options.port = *p;
    } else if (arg == "--dist") {
      host_options.dist = std::string(value);
    } else if (arg == "--profile") {
      profile = std::string(value);
    } else if (arg == "--emails") {
      auto n = vantle::testing::number_argument<std::size_t>(value);
      if (!n) return usage("--emails takes a number");
      emails = *n;
    } else if (arg == "--email") {
      service_options.email = std::string(value);
    } else if (arg == "--password") {
      service_options.password = std::string(value);
    } else if (arg == "--mfa-code") {
      service_options.mfa_code = std::string(value);
    } else if (arg == "--oidc") {
      auto p = vantle::testing::oidc_provider_argument(value);
      if (!p) return usage("--oidc takes a provider name");
      service_options.providers.push_back(std::move(*p));
    } else if (arg == "--mail-service-url-file") {
      service_url_file = std::string(value);
    } else {
      return usage("unknown flag");
    }
  }
  if (!std::filesystem::is_regular_file(host_options.dist / "index.html"))
    return usage("the front end is not built (no index.html in --dist)");

  // Standard output carries only the page's address; the log goes to stderr.
  vantle::base::install_logging(vantle::base::LogFilter::from_env_value(std::getenv("VANTLE_LOG")),
                                [](vantle::base::Level, std::string_view line) {
                                  std::fwrite(line.data(), 1, line.size(), stderr);
                                  std::fputc('\n', stderr);
                                });

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  TempProfile temp;
  if (profile) {
    temp.path = *profile;
  } else {
    temp.path = std::filesystem::temp_directory_path() / vantle::testing::random_key("vantle-test-host-");
    temp.remove = true;
  }

  // The fakes first: the mail service shares the fake JMAP server's address,
  // and the JMAP side accepts the receive key that sign-in mints.
  service_options.on_delivery = [](const vantle::testing::FakeDelivery& d) {
    std::fprintf(stderr, "vantle_test_host: delivered #%llu from %s: %s\n",
                 static_cast<unsigned long long>(d.queue_item_id), d.from.c_str(), d.subject.c_str());
  };
  // Known here, so that the journeys' controls can refuse it and accept it again.
  if (service_options.receive_key.empty()) service_options.receive_key = vantle::testing::random_key("receive-");
  vantle::testing::FakeService fakes(service_options);
  vantle::testing::FakeJmapServer& jmap = fakes.jmap();
  vantle::testing::FakeMailService& service = fakes.mail();
  vantle::testing::DemoMailOptions mail{.emails = emails.value_or(demo ? vantle::testing::kDemoEmails : 0),
                                        .account_email = service_options.email};
  if (demo)
    vantle::testing::put_demo_account(jmap, mail);
  else if (mail.emails > 0)
    vantle::testing::put_demo_mail(jmap, mail);
  if (hostile) put_hostile_mail(jmap);
  if (bidi) put_bidi_mail(jmap);
  fakes.add_controls();
  if (service_url_file) {
    std::ofstream(*service_url_file) << service.base_url() << "\n";
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::promise<void> ran_out;
  std::thread runner([&] {
    io.run();
    ran_out.set_value();
  });

  int status = 0;
  {
    // Single sign-on pages are visited by a browser of our own: the fake
    // service's provider signs in without a person. The keychain lasts as
    // long as the host, over restarts.
    auto clock = std::make_shared<MovableClock>();
    Restart how{.profile = temp.path,
                .keychain = std::make_shared<vantle::platform::MemoryKeychain>(),
                .sign_in = {},
                .send = {}};
    how.sign_in.browser = std::make_shared<vantle::testing::FollowingBrowser>();
    how.send.clock = clock;
    vantle::desktop::AppState state;
    std::shared_ptr<vantle::testing::TestHost> host;
    auto opened = open_application(io.get_executor(), state, how);
    if (!opened) {
      std::fprintf(stderr, "vantle_test_host: %s\n", opened.error().c_str());
      status = 1;
    }
    if (state.core) {
      host_options.controls = test_controls(fakes, service_options, clock, state, io.get_executor(), how);

      std::string agent_url;
      if (demo) {
        auto core = state.core;
        auto signed_in = asio::co_spawn(
                             io,
                             [](std::shared_ptr<vantle::core::Core> core, std::shared_ptr<vantle::mcp::McpManager> mcp,
                                std::string host, std::string email, std::string password,
                                std::string* agent_url) -> asio::awaitable<std::string> {
                               vantle::base::Secret secret(std::move(password));
                               auto r = co_await core->login_password(host, email, std::move(secret));
                               if (!r) co_return r.error().message();
                               if (!mcp) co_return std::string();
                               auto on = co_await vantle::desktop::turn_on_demo_agent_access(*mcp);
                               if (!on) co_return "agent access: " + on.error();
                               if (!on->url) co_return std::string("agent access: the agent server did not start");
                               *agent_url = *on->url;
                               co_return std::string();
                             }(core, state.mcp, service.base_url(), service_options.email, service_options.password,
                                                        &agent_url),
                             asio::use_future)
                             .get();
        if (!signed_in.empty()) {
          std::fprintf(stderr, "vantle_test_host: demo sign-in failed: %s\n", signed_in.c_str());
          status = 1;
        }
      }
      if (status == 0) {
        auto started = vantle::testing::TestHost::start(io.get_executor(), state, host_options);
        if (!started) {
          std::fprintf(stderr, "vantle_test_host: %s\n", started.error().c_str());
          status = 1;
        } else {
          host = *started;
          std::printf("%s\n", host->page_url().c_str());
          std::fflush(stdout);
          std::fprintf(stderr, "vantle_test_host: mail service %s (sign in as %s)\n", service.base_url().c_str(),
                       service_options.email.c_str());
          if (!agent_url.empty())
            std::fprintf(stderr, "vantle_test_host: agent access on at %s; agents find it through %s\n",
                         agent_url.c_str(), (temp.path / "mcp-server.json").c_str());
          int signal = 0;
          sigwait(&stop, &signal);
        }
      }
    }
    if (host) host->stop();
    if (state.mcp) {
      asio::co_spawn(
          io,
          [](std::shared_ptr<vantle::mcp::McpManager> m) -> asio::awaitable<void> {
            co_await m->shutdown();
          }(state.mcp),
          asio::use_future)
          .get();
    }
    if (state.core) {
      // The live session's tasks end on the context before the core goes.
      asio::co_spawn(
          io,
          [](std::shared_ptr<vantle::core::Core> core) -> asio::awaitable<void> {
            auto live = co_await core->lock_live();
            core->stop_live(*live);
          }(state.core),
          asio::use_future)
          .get();
    }
    asio::post(io, [s = std::move(state)]() mutable { s = {}; });
  }
  // The context runs out of work once every task has ended; one that does
  // not end in time is not waited for.
  work.reset();
  if (ran_out.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "vantle_test_host: tasks still running at exit; leaving without them\n");
    std::fflush(stderr);
    std::_Exit(status);
  }
  runner.join();
  return status;
}
