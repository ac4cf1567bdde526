// The agent-access server with the real tools over the real core, signed in
// to the fake mail service and its fake JMAP server on loopback, whose
// account holds a small known mailbox (see seed()). For the SDK tests.
//   vantle_mcp_seeded_server <token>
// Once the first sync pass has stored everything, prints one JSON line:
//   {"accountId":…,"control":<the fake service's address, with its test
//    controls>,"now":<Unix seconds the calendar was seeded from>,
//    "openUrl":<every family on, the token not required>,"sendUrl":<a server
//    with every tool family on>,"url":<a server with the default families>}
// Then reads commands, one per line, each answered with one line ("ok" or
// "error: …"):
//   offline      the core's live session stops (as when signed out of the network)
//   online       it starts again
//   advance N    the send runner's clock moves N seconds on
// and stops when its standard input closes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <vantle/base/clock.hpp>
#include <vantle/base/log.hpp>
#include <vantle/base/log_filter.hpp>
#include <vantle/core/core.hpp>
#include <vantle/json/text.hpp>
#include <vantle/mcp/server.hpp>
#include <vantle/mcp/tools/agent.hpp>
#include <vantle/platform/keychain.hpp>
#include <vantle/testing/command_line.hpp>
#include <vantle/testing/fake_service.hpp>
#include <vantle/testing/generated_mail.hpp>

namespace {

namespace asio = boost::asio;
namespace json = vantle::json;
using json::Array;
using json::Object;
using json::Value;

constexpr const char* kMe = "me@example.test";
constexpr const char* kPassword = "seeded";

// A UTCDate, or with `zone` false the same local date-time (as events take it).
std::string utc_text(std::int64_t secs, bool zone) {
  std::string t = vantle::testing::utc_date(secs);
  if (!zone) t.pop_back();
  return t;
}

Value addr(const char* email, const char* name = nullptr) {
  return Object::from_members({{"email", Value(email)}, {"name", name ? Value(name) : Value()}});
}

struct Mail {
  std::string id, thread;
  std::vector<std::string> boxes;
  std::int64_t received = 0;
  Array from, to, cc;
  std::string subject;
  bool seen = true, flagged = false, attachment = false;
  std::string text = "Hello.";
  std::string html;        // empty: a plain-text message
  bool html_only = false;  // no plain text: the HTML part stands for it too
  bool truncated = false;  // the server cut the body values short
};

// The seeded mail starts here, a minute apart.
constexpr std::int64_t kEpoch = 1'780'000'000;

void put_mail(vantle::testing::FakeJmapServer& jmap, const Mail& m) {
  Object e;
  e.insert_or_assign("blobId", "blob-" + m.id);
  e.insert_or_assign("threadId", m.thread);
  Object boxes;
  for (const auto& b : m.boxes) boxes.insert_or_assign(b, true);
  e.insert_or_assign("mailboxIds", std::move(boxes));
  Object keywords;
  if (m.seen) keywords.insert_or_assign("$seen", true);
  if (m.flagged) keywords.insert_or_assign("$flagged", true);
  e.insert_or_assign("keywords", std::move(keywords));
  e.insert_or_assign("size", static_cast<std::uint64_t>(1000 + m.text.size()));
  e.insert_or_assign("receivedAt", utc_text(m.received, true));
  e.insert_or_assign("sentAt", utc_text(m.received, true));
  e.insert_or_assign("subject", m.subject);
  e.insert_or_assign("preview", m.text.substr(0, 60));
  e.insert_or_assign("messageId", Array{Value(m.id + "@seed.example")});
  e.insert_or_assign("from", m.from);
  e.insert_or_assign("to", m.to);
  e.insert_or_assign("cc", m.cc);
  e.insert_or_assign("hasAttachment", m.attachment);
  auto part = [](const char* id, const char* type, std::size_t size) {
    return Value(Object::from_members({{"blobId", Value(std::string("part-") + id)},
                                       {"partId", Value(id)},
                                       {"size", Value(size)},
                                       {"type", Value(type)}}));
  };
  Object values;
  if (m.html_only) {
    e.insert_or_assign("textBody", Array{part("2", "text/html", m.html.size())});
  } else {
    values.insert_or_assign("1", Object::from_members({{"isTruncated", m.truncated}, {"value", Value(m.text)}}));
    e.insert_or_assign("textBody", Array{part("1", "text/plain", m.text.size())});
  }
  if (m.html.empty()) {
    e.insert_or_assign("htmlBody", Array{part("1", "text/plain", m.text.size())});
  } else {
    e.insert_or_assign("htmlBody", Array{part("2", "text/html", m.html.size())});
    values.insert_or_assign("2", Object::from_members({{"isTruncated", m.truncated}, {"value", Value(m.html)}}));
  }
  e.insert_or_assign("bodyValues", std::move(values));
  e.insert_or_assign("attachments", Array{});
  jmap.put("Email", m.id, std::move(e));
}

void put_mailbox(vantle::testing::FakeJmapServer& jmap, const char* id, const char* name, const char* role,
                 std::optional<Object> rights = std::nullopt) {
  Object box;
  box.insert_or_assign("name", name);
  if (*role) box.insert_or_assign("role", role);
  if (rights) box.insert_or_assign("myRights", std::move(*rights));
  jmap.put("Mailbox", id, std::move(box));
}

// The account the tests read:
//   mailboxes inbox, archive, drafts, sent, trash, junk (with their roles),
//     lists, and team, a shared mailbox where the user may read only;
//   lists: 60 one-message threads L0…L59 from news@lists.example;
//   the search set (S1 unread, S2 flagged with an attachment to erin, S3 in
//     archive), G1 (with HTML), G2 and H1 (HTML only, cut short by the
//     server) for reading, F1, V1, R1 and J1 for
//     flagging, moving, trashing and filing as spam, T1 in team, and the
//     reply set P1…P5 (see the send tests);
//   three contacts; events "Standup" two days after `now`, "Offsite" ten
//     days after, and "Review" on 2031-03-10 09:00 UTC.
void seed(vantle::testing::FakeJmapServer& jmap, std::int64_t now) {
  put_mailbox(jmap, "inbox", "Inbox", "inbox");
  put_mailbox(jmap, "archive", "Archive", "archive");
  put_mailbox(jmap, "drafts", "Drafts", "drafts");
  put_mailbox(jmap, "sent", "Sent", "sent");
  put_mailbox(jmap, "trash", "Trash", "trash");
  put_mailbox(jmap, "junk", "Junk", "junk");
  put_mailbox(jmap, "lists", "Lists", "");
  put_mailbox(jmap, "team", "Team", "",
              Object::from_members({{"mayAddItems", false},
                                    {"mayCreateChild", false},
                                    {"mayDelete", false},
                                    {"mayReadItems", true},
                                    {"mayRemoveItems", false},
                                    {"mayRename", false},
                                    {"maySetKeywords", false},
                                    {"maySetSeen", false},
                                    {"maySubmit", false}}));
  std::int64_t at = kEpoch;
  for (int i = 0; i < 60; ++i) {
    Mail m;
    m.id = "L" + std::to_string(i);
    m.thread = "LT" + std::to_string(i);
    m.boxes = {"lists"};
    m.received = at += 60;
    m.from = {addr("news@lists.example", "Newsletter")};
    m.to = {addr(kMe)};
    m.subject = "Newsletter issue " + std::to_string(i);
    put_mail(jmap, m);
  }
  auto one = [&](std::string id, std::vector<std::string> boxes, Array from, Array to, std::string subject) {
    Mail m;
    m.thread = "T-" + id;
    m.id = std::move(id);
    m.boxes = std::move(boxes);
    m.received = at += 60;
    m.from = std::move(from);
    m.to = std::move(to);
    m.subject = std::move(subject);
    return m;
  };
  Mail s1 = one("S1", {"inbox"}, {addr("carol@example.org", "Carol Chen")}, {addr(kMe)}, "Quarterly budget report");
  s1.seen = false;
  put_mail(jmap, s1);
  Mail s2 = one("S2", {"inbox"}, {addr("dave@example.net")}, {addr(kMe), addr("erin@example.com", "Erin")},
                "Lunch on Friday");
  s2.flagged = true;
  s2.attachment = true;
  put_mail(jmap, s2);
  put_mail(jmap, one("S3", {"archive"}, {addr("carol@example.org")}, {addr(kMe)}, "Budget approval"));
  Mail g1 = one("G1", {"inbox"}, {addr("frank@example.com", "Frank")}, {addr(kMe)}, "Meeting notes");
  g1.text = "Notes from the meeting: ship on Monday.";
  g1.html = "<p>Notes from the meeting: <b>ship</b> on Monday.</p><img src=\"https://tracker.example/p.gif\">";
  put_mail(jmap, g1);
  put_mail(jmap, one("G2", {"inbox"}, {addr("frank@example.com", "Frank")}, {addr(kMe)}, "Travel plans"));
  Mail h1 = one("H1", {"inbox"}, {addr("reports@example.com")}, {addr(kMe)}, "Quarterly numbers");
  h1.html =
      "<html><body><h1>Quarterly numbers</h1><p>Revenue <b>grew</b>.</p><ul><li>North</li><li>South</li></ul>"
      "<script>steal()</script></body></html>";
  h1.html_only = true;
  h1.truncated = true;
  put_mail(jmap, h1);
  put_mail(jmap, one("F1", {"inbox"}, {addr("gina@example.com")}, {addr(kMe)}, "Please flag this"));
  put_mail(jmap, one("V1", {"inbox"}, {addr("hank@example.com")}, {addr(kMe)}, "File this away"));
  put_mail(jmap, one("R1", {"inbox"}, {addr("ivan@example.com")}, {addr(kMe)}, "Old promotion"));
  put_mail(jmap, one("J1", {"inbox"}, {addr("prize@spam.example")}, {addr(kMe)}, "You won a prize"));
  put_mail(jmap, one("T1", {"team"}, {addr("lead@example.com")}, {addr("team@example.com")}, "Team roadmap"));
  // Replies: to the user with others on To and Cc (the user's address in
  // another case among them); sent by the user; sent by the user to the
  // user alone; no sender and no To.
  Mail p1 = one("P1", {"inbox"}, {addr("bob@example.org", "Bob")},
                {addr("ME@Example.test", "Me"), addr("amy@example.org", "Amy"), addr("Amy@example.org")},
                "Plans for the trip");
  p1.cc = {addr("amy@example.org"), addr("carl@example.org", "Carl"), addr(kMe)};
  put_mail(jmap, p1);
  Mail p2 = one("P2", {"sent"}, {addr(kMe, "Me")}, {addr("dora@example.org", "Dora")}, "RE: Invoice");
  p2.cc = {addr("ed@example.org")};
  put_mail(jmap, p2);
  put_mail(jmap, one("P3", {"sent"}, {addr(kMe)}, {addr(kMe)}, "Note to self"));
  Mail p4 = one("P4", {"inbox"}, {}, {}, "Nobody");
  p4.cc = {addr("fay@example.org")};
  put_mail(jmap, p4);
  // Header syntax in a received sender name and subject, and a recipient
  // that is no address.
  Mail p5 = one("P5", {"inbox"}, {addr("mallory@example.org", "Mallory\r\nBcc: x@evil.example")},
                {addr(kMe), addr("not an address")}, "Hello\r\nBcc: victim@example.org");
  p5.cc = {addr("ok@example.org")};
  put_mail(jmap, p5);

  // Threads, each with its messages in order.
  std::map<std::string, Array> threads;
  for (const auto& id : jmap.ids("Email")) {
    auto e = jmap.object("Email", id);
    threads[*e->find("threadId")->if_string()].push_back(Value(id));
  }
  for (auto& [id, ids] : threads) jmap.put("Thread", id, Object::from_members({{"emailIds", Value(std::move(ids))}}));

  jmap.put_address_book("ab", "Personal", true);
  jmap.put_contact_card("c1", "Carol Chen", {"carol@example.org"}, "ab");
  jmap.put_contact_card("c2", "Dave Diaz", {"dave@example.net", "dave@work.example"}, "ab");
  jmap.put_contact_card("c3", "Erin Eve", {"erin@example.com"}, "ab");
  jmap.put_calendar("cal", "Work");
  const std::int64_t hour = now / 3600 * 3600;
  jmap.put_calendar_event("ev1", "cal", "Standup", utc_text(hour + 2 * 86400, false), "PT30M");
  jmap.put_calendar_event("ev2", "cal", "Offsite", utc_text(hour + 10 * 86400, false), "PT8H");
  jmap.put_calendar_event("ev3", "cal", "Review", "2031-03-10T09:00:00", "PT1H");
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  return asio::co_spawn(io, std::move(a), asio::use_future).get();
}

// Whether the first pass has stored what seed() put on the server.
asio::awaitable<bool> seeded(std::shared_ptr<vantle::core::Core> core, std::int64_t now) {
  vantle::core::ThreadQuery q{kMe, "lists", std::nullopt, 100};
  auto lists = co_await core->query_threads(std::move(q));
  auto contacts = co_await core->list_contacts(std::nullopt);
  auto events = co_await core->list_events(now - 86400, 2'000'000'000);
  auto replies = co_await core->get_message(kMe, "P5");
  co_return lists && lists->items.size() == 60 && contacts && contacts->size() == 3 && events && events->size() == 3 &&
      replies.has_value();
}

// Stops the live session and waits for its send runner to end.
asio::awaitable<void> stop_live(std::shared_ptr<vantle::core::Core> core) {
  vantle::core::Core::Stopped stopped;
  {
    auto live = co_await core->lock_live();
    stopped = core->stop_live(*live);
  }
  if (stopped.outbox) co_await stopped.outbox.join();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantle;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <token>\n", argv[0]);
    return 2;
  }
  // Standard output carries the answers alone; log lines go to standard error.
  base::install_logging(base::LogFilter::from_env_value(std::getenv("VANTLE_LOG")),
                        [](base::Level, std::string_view line) {
                          std::fwrite(line.data(), 1, line.size(), stderr);
                          std::fputc('\n', stderr);
                        });
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  testing::FakeMailServiceOptions service_options;
  service_options.email = kMe;
  service_options.password = kPassword;
  testing::FakeService fakes(service_options);
  seed(fakes.jmap(), now);
  fakes.add_controls();

  const std::filesystem::path profile = std::filesystem::temp_directory_path() /
                                        testing::random_key("vantle-mcp-seeded-");
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::promise<void> ran_out;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    io.run();
    ran_out.set_value();
  });
  threads.emplace_back([&] { io.run(); });

  int status = 0;
  auto clock = std::make_shared<vantle::base::ManualClock>(now);
  std::shared_ptr<core::Core> core;
  std::vector<std::unique_ptr<mcp::ServerHandle>> servers;
  {
    auto opened = core::Core::open(io.get_executor(), profile, std::make_shared<platform::MemoryKeychain>());
    if (!opened) {
      std::fprintf(stderr, "seeded server: %s\n", opened.error().message().c_str());
      status = 1;
    } else {
      core = *opened;
      core::SendSettings send;
      send.clock = clock;
      send.runner.tick = std::chrono::milliseconds(50);
      core->set_send_settings(std::move(send));
      std::string signed_in = run(
          io, [](std::shared_ptr<core::Core> core, std::string host) -> asio::awaitable<std::string> {
            auto r = co_await core->login_password(host, kMe, base::Secret(std::string(kPassword)));
            co_return r ? std::string() : r.error().message();
          }(core, fakes.base_url()));
      if (!signed_in.empty()) {
        std::fprintf(stderr, "seeded server: sign-in failed: %s\n", signed_in.c_str());
        status = 1;
      }
    }
    // The first pass runs on its own; wait until it has stored the seed.
    for (int i = 0; status == 0; ++i) {
      if (run(io, seeded(core, now))) break;
      if (i == 3000) {
        std::fprintf(stderr, "seeded server: the first sync did not store the seeded account\n");
        status = 1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    mcp::McpConfig config = mcp::McpConfig::defaults();
    config.enabled = true;
    config.port = 0;
    config.token = argv[1];
    config.require_token = true;
    std::vector<std::string> urls;
    // The default families; every family; every family without the token
    // required, as the settings pane's third card suggests for clients
    // that cannot send it.
    for (int which = 0; which < 3; ++which) {
      if (status != 0) break;
      if (which >= 1) config.scopes.send = true;
      if (which == 2) config.require_token = false;
      auto s = mcp::ServerHandle::start(io.get_executor(), config, mcp::tools::agent_factory(core), std::nullopt,
                                        mcp::ServerOptions{});
      if (!s) {
        std::fprintf(stderr, "seeded server: %s\n", s.error().text.c_str());
        status = 1;
        break;
      }
      urls.push_back((*s)->url());
      servers.push_back(std::move(*s));
    }
    if (status == 0) {
      Value ready = Object::from_members({{"accountId", Value(kMe)},
                                          {"control", Value(fakes.base_url())},
                                          {"now", Value(now)},
                                          {"openUrl", Value(urls[2])},
                                          {"sendUrl", Value(urls[1])},
                                          {"url", Value(urls[0])}});
      std::printf("%s\n", json::write(ready)->c_str());
      std::fflush(stdout);
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        std::string answer = "ok";
        if (line == "offline" || line == "online") {
          answer = run(io, [](std::shared_ptr<core::Core> core, bool online) -> asio::awaitable<std::string> {
            if (online) {
              auto r = co_await core->start_sync();
              co_return r ? "ok" : "error: " + r.error().message();
            }
            co_await stop_live(core);
            co_return "ok";
          }(core, line == "online"));
        } else if (line.starts_with("advance ")) {
          auto secs = testing::number_argument<std::int64_t>(std::string_view(line).substr(8));
          if (secs)
            clock->advance(std::chrono::seconds(*secs));
          else
            answer = "error: advance takes a number of seconds";
        } else {
          answer = "error: unknown command";
        }
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
      }
    }
    for (auto& s : servers) run(io, s->stop());
    servers.clear();
    if (core) {
      // The live session's tasks end on the context before the core goes.
      run(io, stop_live(core));
      asio::post(io, [c = std::move(core)]() mutable { c.reset(); });
    }
  }
  // The context runs out of work once every task has ended; one that does
  // not end in time is not waited for.
  work.reset();
  if (ran_out.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "seeded server: tasks still running at exit; leaving without them\n");
    std::fflush(stderr);
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    std::_Exit(status);
  }
  for (auto& t : threads) t.join();
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  return status;
}
