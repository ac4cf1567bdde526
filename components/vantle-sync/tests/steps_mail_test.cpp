// The mail steps against the fake server and a real store: the first pass
// of a fresh account, the idle pass, the window walk resumed after a failure
// (with e-mails deleted between windows and a server that caps `limit`),
// change iterations, the fall-back to a full re-fetch with its confirmed
// deletions and its store calls, threads and request limits.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <vantle/jmap/session.hpp>
#include <vantle/json/text.hpp>
#include <vantle/store/stored_ids.hpp>
#include <vantle/sync/pass.hpp>
#include <vantle/sync/reconcile.hpp>
#include <vantle/sync/step_helpers.hpp>
#include <vantle/sync/steps_mail.hpp>

#include <vantle/test/mail_oracle.hpp>
#include <vantle/test/sync_fixture.hpp>
#include "listed_ids.hpp"

namespace vantle::sync::test {
namespace {

using Ids = std::vector<std::string>;

// "e007" for 7.
std::string email_id(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "e%03d", n);
  return text;
}

class MailStepsTest : public SyncFixture {
 protected:
  std::unique_ptr<AccountCtx> ctx;
  std::optional<base::BroadcastReceiver<SyncEvent>> events;
  SyncConfig config;

  void SetUp() override {
    SyncFixture::SetUp();
    // A server that refuses a /get without ids would catch one.
    server_options.refuse_null_ids = true;
  }
  void TearDown() override {
    events.reset();
    ctx.reset();
    SyncFixture::TearDown();
  }

  // Starts the server with the current options, two mailboxes and `n`
  // e-mails e001 … (e001 the oldest), each in a thread of its own.
  void start(int n) {
    fresh_store();
    start_server();
    put_mailbox("m1", "Inbox", "inbox");
    put_mailbox("m2", "Archive", "archive");
    for (int i = 1; i <= n; ++i) put_email(email_id(i), i);
    new_ctx();
  }
  // Each start() gets an empty store of its own, so that table rows do not
  // see what earlier rows stored.
  void fresh_store() {
    events.reset();
    ctx.reset();
    store.reset();
    run_for(10ms);
    db_ = dir.path() / ("vantle-" + std::to_string(++stores_) + ".db");
    auto opened = store::Store::open(db_);
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
  }
  void new_ctx() {
    seen_calls_ = 0;
    seen_requests_ = 0;
    ctx = make_ctx(config);
    events.emplace(ctx->events.subscribe());
  }

  // An e-mail received `minute` minutes after a fixed time.
  void put_email(const std::string& id, int minute, const std::string& mailbox = "m1",
                 std::optional<std::string> thread = std::nullopt) {
    char received[32];
    std::snprintf(received, sizeof received, "2026-03-%02dT%02d:%02d:00Z", 1 + minute / 1440, minute / 60 % 24,
                  minute % 60);
    const std::string thread_id = thread.value_or("T" + id);
    server->put("Email", id,
                object_of(R"({"blobId":"B)" + id + R"(","threadId":")" + thread_id + R"(","mailboxIds":{")" + mailbox +
                          R"(":true},"keywords":{},"size":100,"receivedAt":")" + received + R"(","subject":"Subject )" +
                          id + R"(","preview":"","from":[{"name":null,"email":"a@example.test"}]})"));
    // The thread lists its e-mails, this one once, oldest first (ties by
    // id), as a server orders a thread.
    std::vector<std::pair<std::string, std::string>> members;  // receivedAt, id
    if (auto t = server->object("Thread", thread_id)) {
      if (const json::Value* old = t->find("emailIds"); old && old->if_array())
        for (const auto& v : *old->if_array())
          if (const std::string* e = v.if_string(); e && *e != id) {
            auto member = server->object("Email", *e);
            const json::Value* at = member ? member->find("receivedAt") : nullptr;
            members.emplace_back(at && at->if_string() ? *at->if_string() : std::string(), *e);
          }
    }
    members.emplace_back(received, id);
    std::sort(members.begin(), members.end());
    json::Array ids;
    for (auto& m : members) ids.emplace_back(std::move(m.second));
    json::Object thread_object;
    thread_object.insert_or_assign("emailIds", json::Value(std::move(ids)));
    server->put("Thread", thread_id, std::move(thread_object));
  }

  // What on_backfill_window is called with, in contexts made after this.
  std::shared_ptr<std::vector<std::uint64_t>> watch_windows() {
    auto seen = std::make_shared<std::vector<std::uint64_t>>();
    config.on_backfill_window = std::make_shared<const std::function<void(std::uint64_t)>>(
        [seen](std::uint64_t n) { seen->push_back(n); });
    return seen;
  }

  std::expected<void, SyncError> pass(ObjectTypes types = ObjectTypes::mail(), ObjectTypes full_resync = {}) {
    return await(sync_pass(*ctx, types, *default_sync_steps(), full_resync));
  }
  // Method names the server received since the last call.
  Ids calls() {
    auto all = server->api_method_calls();
    Ids fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_calls_), all.end());
    seen_calls_ = all.size();
    return fresh;
  }
  // API request bodies since the last call.
  Ids bodies() {
    Ids out;
    auto requests = server->http().requests();
    for (std::size_t i = seen_requests_; i < requests.size(); ++i)
      if (requests[i].method == "POST") out.push_back(requests[i].body);
    seen_requests_ = requests.size();
    return out;
  }
  static std::size_t count(const Ids& ids, std::string_view what) {
    return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), what));
  }

  Ids column(const std::string& sql) {
    auto c = store::test::raw_connection(db_);
    auto st = c.prepare(sql);
    EXPECT_TRUE(st) << sql;
    Ids out;
    if (!st) return out;
    auto rows = st->all<std::string>();
    EXPECT_TRUE(rows) << sql;
    if (rows)
      for (auto& [v] : *rows) out.push_back(v);
    return out;
  }
  Ids stored_email_ids() { return column("SELECT id FROM emails ORDER BY id"); }
  // A statement on the store's writer, outside the store's own methods.
  void exec(std::string sql) {
    auto done = await(store->write([sql](store::Connection& c) -> std::expected<void, store::StoreError> {
      if (auto ran = c.execute(sql); !ran) return std::unexpected(store::StoreError(std::move(ran.error())));
      return {};
    }));
    ASSERT_TRUE(done) << done.error().message();
  }
  Ids stored_thread_ids() { return column("SELECT id FROM threads ORDER BY id"); }
  Ids server_email_ids() { return server->ids("Email"); }  // ascending
  std::optional<std::string> stored_cursor() {
    auto row = await(store->sync_state(kAccount, ObjectType::Email));
    return row && *row ? (*row)->backfill_cursor : std::nullopt;
  }
  // The stored cursor as read back; fails the test when there is none.
  BackfillCursor read_cursor() {
    const auto stored = stored_cursor();
    EXPECT_TRUE(stored);
    if (!stored) return {};
    auto cursor = json::deserialize_record_from_text<BackfillCursor>(*stored);
    EXPECT_TRUE(cursor) << *stored;
    return cursor ? *cursor : BackfillCursor{};
  }
  std::vector<SyncEvent::Progress> progress() {
    std::vector<SyncEvent::Progress> out;
    for (auto& e : drain(*events))
      if (auto* p = e.as<SyncEvent::Progress>()) out.push_back(*p);
    return out;
  }

  // The server's copy of an e-mail with one member replaced.
  void change_on_server(const std::string& id, const std::string& member, std::string json) {
    auto e = server->object("Email", id);
    ASSERT_TRUE(e) << id;
    e->insert_or_assign(member, json::Value(object_of(json)));
    server->put("Email", id, std::move(*e));
  }
  // Every e-mail's set keywords and mailboxes: the server's, the stored.
  std::vector<store::StoredEmailMarks> server_marks() {
    std::vector<store::StoredEmailMarks> out;
    const auto true_keys = [](const json::Value* set) {
      Ids keys;
      for (const auto& [k, v] : *set->if_object())
        if (v.if_bool() && *v.if_bool()) keys.push_back(k);
      return keys;  // in key order
    };
    for (const auto& id : server_email_ids()) {
      const auto e = server->object("Email", id);
      out.push_back({id, true_keys(e->find("keywords")), true_keys(e->find("mailboxIds"))});
    }
    return out;
  }
  std::vector<store::StoredEmailMarks> stored_marks() {
    auto marks = await(store::stored_email_marks(*store, kAccount, stored_email_ids()));
    EXPECT_TRUE(marks) << marks.error().message();
    return marks ? *marks : std::vector<store::StoredEmailMarks>{};
  }
  std::optional<std::string> reconciled_at() {
    auto v = await(store->get_meta(reconciled_at_key(kAccount)));
    return v ? *v : std::nullopt;
  }
  // Changes of every kind on a server whose change list leaves out what it
  // did to three e-mails (as a lossy server does, here within one page):
  // a new e-mail (e013), a deletion (e007) and a move (e008).
  void lose_changes() {
    const std::set<std::string> lost = {"e013", "e007", "e008"};
    server->set_method("Email/changes", [lost](testing::MethodContext& c) {
      auto answer = c.server.standard_changes(c, "Email");
      if (answer.is_error) return answer;
      for (const char* list : {"created", "updated", "destroyed"}) {
        json::Array* ids = answer.args.find(list)->if_array();
        std::erase_if(*ids, [&](const json::Value& id) { return lost.contains(*id.if_string()); });
      }
      return answer;
    });
    change_on_server("e001", "keywords", R"({"$seen":true})");
    change_on_server("e002", "keywords", R"({"$seen":true})");
    put_email("e013", 13);
    change_on_server("e003", "keywords", R"({"$seen":true})");
    change_on_server("e005", "mailboxIds", R"({"m2":true})");
    server->destroy("Email", "e007");
    change_on_server("e004", "keywords", R"({"$seen":true})");
    change_on_server("e006", "keywords", R"({"$flagged":true,"$seen":true})");
    change_on_server("e008", "mailboxIds", R"({"m1":true,"m2":true})");
  }
  // What lose_changes() leaves the local copy after the passes that follow it.
  void expect_changes_lost() {
    const Ids stored = stored_email_ids();
    EXPECT_EQ(std::count(stored.begin(), stored.end(), "e013"), 0);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), "e007"), 1);
    for (const auto& m : stored_marks()) {
      if (m.id == "e008") {
        EXPECT_EQ(m.mailbox_ids, Ids{"m1"});
      }
    }
    EXPECT_NE(stored_marks(), server_marks());
  }

  std::size_t seen_calls_ = 0;
  std::size_t seen_requests_ = 0;
  std::filesystem::path db_;
  int stores_ = 0;
};

TEST_F(MailStepsTest, AFirstPassFetchesEveryEmailAndAnchorsEveryState) {
  config.email_window = 10;
  auto windows = watch_windows();
  start(25);
  ASSERT_TRUE(pass());
  EXPECT_EQ(*windows, (std::vector<std::uint64_t>{0, 1, 2}));
  // The thread anchor comes before any e-mail, the Email state before the
  // first window; the windows take their ids from the query by reference.
  EXPECT_EQ(calls(), (Ids{"Mailbox/get", "Thread/get", "Email/get", "Email/query", "Email/get", "Email/query",
                          "Email/get", "Email/query", "Email/get", "Email/changes", "Email/get", "Email/get",
                          "Thread/changes", "Thread/get", "Thread/get"}));
  EXPECT_EQ(stored_email_ids(), server_email_ids());
  EXPECT_EQ(stored_thread_ids().size(), 25u);
  EXPECT_EQ(stored_state(ObjectType::Email), server->state("Email"));
  EXPECT_EQ(stored_state(ObjectType::Thread), server->state("Thread"));
  EXPECT_EQ(stored_cursor(), std::nullopt);

  auto events_seen = drain(*events);
  std::vector<SyncEvent::Progress> steps;
  for (auto& e : events_seen)
    if (auto* p = e.as<SyncEvent::Progress>()) steps.push_back(*p);
  EXPECT_EQ(steps, (std::vector<SyncEvent::Progress>{
                       {"email-backfill", 10, 25}, {"email-backfill", 20, 25}, {"email-backfill", 25, 25}}));
  auto changed = mail_changes(events_seen);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].mailbox_ids, (Ids{"m1", "m2"}));

  // A full fetch compares instead, without the backfill's callback: the ids
  // in one listing of its own, their marks, nothing fetched whole.
  windows->clear();
  ASSERT_TRUE(pass(ObjectTypes(), ObjectTypes(ObjectTypes::EMAIL)));
  EXPECT_EQ(calls(), (Ids{"Email/get", "Email/query", "Email/get", "Email/changes", "Email/get", "Email/get"}));
  EXPECT_TRUE(windows->empty());
  EXPECT_EQ(progress(), (std::vector<SyncEvent::Progress>{{"email-reconcile", 25, 25}}));
}

TEST_F(MailStepsTest, AnIdlePassIsOneChangesCallPerType) {
  start(3);
  ASSERT_TRUE(pass());
  calls();
  drain(*events);
  ASSERT_TRUE(pass());
  EXPECT_EQ(calls(), (Ids{"Mailbox/changes", "Mailbox/get", "Mailbox/get", "Email/changes", "Email/get", "Email/get",
                          "Thread/changes", "Thread/get", "Thread/get"}));
  EXPECT_TRUE(mail_changes(drain(*events)).empty());
}

TEST_F(MailStepsTest, AnAccountWithoutMailEndsWithOneEmptyWindow) {
  start(0);
  ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::EMAIL)));
  EXPECT_EQ(calls(), (Ids{"Email/get", "Email/query", "Email/get", "Email/changes", "Email/get", "Email/get"}));
  EXPECT_EQ(progress(), (std::vector<SyncEvent::Progress>{{"email-backfill", 0, 0}}));
  EXPECT_EQ(stored_state(ObjectType::Email), server->state("Email"));
}

// The walk is interrupted by a failed request and resumed by the next pass;
// meanwhile the server deletes e-mails or lists fewer than asked. Every
// e-mail still on the server ends up stored, none deleted there stays.
TEST_F(MailStepsTest, TheWindowWalkResumesAfterAFailureWithoutGapsOrRepeats) {
  struct Case {
    const char* name;
    std::uint32_t query_cap;
    Ids deleted_before_second_window;
    std::size_t windows_stored;  // before the failure
  } cases[] = {
      {"plain", 1000, {}, 2},
      // Newer than the first window's last e-mail: positions shift back by 3.
      {"deletions between windows", 1000, {"e045", "e044", "e040"}, 2},
      // The e-mail the next window starts after is itself gone: the second
      // request only learns that, and the third, which fails, asks again.
      {"the last e-mail listed is deleted", 1000, {"e045", "e036", "e030"}, 1},
      {"a server capping limit at 7", 7, {}, 2},
      {"a capping server that deletes too", 7, {"e045", "e039", "e020"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_options.max_query_limit = c.query_cap;
    config.email_window = 10;
    auto windows = watch_windows();
    start(45);
    // Request 0 asks for the state, 1 and 2 are the first two windows; the
    // third answer is lost.
    const Ids doomed = c.deleted_before_second_window;
    testing::FakeJmapServer* s = server.get();
    server->before_api_request([s, doomed](std::size_t k) {
      if (k == 2)
        for (const auto& id : doomed) s->destroy("Email", id);
    });
    server->fault_api_request(3, testing::Reply::text(500));
    ASSERT_FALSE(pass(ObjectTypes(ObjectTypes::EMAIL)));
    EXPECT_EQ(stored_state(ObjectType::Email), std::nullopt);
    ASSERT_TRUE(stored_cursor().has_value());
    ASSERT_EQ(windows->size(), c.windows_stored);
    for (std::size_t i = 0; i < windows->size(); ++i) EXPECT_EQ((*windows)[i], i);
    windows->clear();
    calls();
    bodies();

    ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::EMAIL)));
    // The next pass goes on where the stored cursor says, without a new
    // anchor state and without starting over from the newest e-mail.
    auto resumed = calls();
    ASSERT_FALSE(resumed.empty());
    EXPECT_EQ(resumed.front(), "Email/query");
    auto sent = bodies();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent.front().find("\"anchor\":"), std::string::npos) << sent.front();
    const std::size_t limit = std::min<std::size_t>(10, c.query_cap);
    EXPECT_LE(count(resumed, "Email/query"), 45 / limit + 3);
    // The resumed run counts its own windows from 0.
    ASSERT_FALSE(windows->empty());
    for (std::size_t i = 0; i < windows->size(); ++i) EXPECT_EQ((*windows)[i], i);

    EXPECT_EQ(stored_email_ids(), server_email_ids());
    EXPECT_EQ(stored_state(ObjectType::Email), server->state("Email"));
    EXPECT_EQ(stored_cursor(), std::nullopt);
    server->before_api_request({});
  }
}

// A walk stopped after two windows resumes from the cursor it stored, and
// from one with only the anchor and the position (as older versions
// stored it): at the third window, with no new anchor state.
TEST_F(MailStepsTest, AStoredCursorOfEitherShapeResumesTheWalk) {
  for (bool position_only : {false, true}) {
    SCOPED_TRACE(position_only ? "anchor and position only" : "as stored");
    config.email_window = 10;
    start(25);
    server->fault_api_request(3, testing::Reply::text(500));
    ASSERT_FALSE(pass(ObjectTypes(ObjectTypes::EMAIL)));
    const BackfillCursor cursor = read_cursor();
    EXPECT_EQ(cursor.position, 20u);
    EXPECT_EQ(cursor.last_id, "e006");
    if (position_only) {
      const std::string old = R"({"anchor":")" + cursor.anchor + R"(","position":20})";
      ASSERT_TRUE(await(store->put_sync_state(kAccount, ObjectType::Email, std::nullopt, old)));
    }
    calls();
    bodies();

    ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::EMAIL)));
    const Ids made = calls();
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.front(), "Email/query");
    const Ids sent = bodies();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent.front().find(position_only ? R"("position":20)" : R"("anchor":"e006")"), std::string::npos)
        << sent.front();
    EXPECT_EQ(stored_email_ids(), server_email_ids());
    EXPECT_EQ(stored_state(ObjectType::Email), server->state("Email"));
  }
}

// The next window's request goes out while a window is stored. When that
// write fails, the step ends with the store's error at the window stored
// before it, and the answer already received is not used.
TEST_F(MailStepsTest, AServerThatDoesNotMovePastTheAnchorStopsTheWalkWithAWarning) {
  server_options.query_ignores_anchor = true;
  config.email_window = 2;
  start(5);

  // The first walk stores the first window, keeps its cursor and stops at
  // the window that repeats it.
  ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::EMAIL)));
  EXPECT_EQ(count(calls(), "Email/query"), 2u);
  EXPECT_EQ(stored_email_ids(), (Ids{"e004", "e005"}));
  EXPECT_EQ(stored_state(ObjectType::Email), std::nullopt);
  EXPECT_EQ(read_cursor().last_id, std::optional<std::string>("e004"));
  EXPECT_EQ(logs.count({"e-mail window did not move past its anchor; the walk stops here", "walk=backfill"}), 1u);

  // A full fetch lists all five in one window of its own and stores the
  // three the walk missed; the mail then counts as reconciled.
  ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::EMAIL), ObjectTypes(ObjectTypes::EMAIL)));
  EXPECT_EQ(count(calls(), "Email/query"), 1u);
  EXPECT_EQ(stored_email_ids(), server_email_ids());
  EXPECT_TRUE(reconciled_at().has_value());
  EXPECT_EQ(stored_state(ObjectType::Email), server->state("Email"));
}

TEST_F(MailStepsTest, AFailedWindowWriteEndsTheWalkAndDropsTheNextWindow) {
  config.email_window = 10;
  start(25);
  // The second window (e015 … e006) cannot be written.
  exec(
      "CREATE TRIGGER refuse_e015 BEFORE INSERT ON emails WHEN NEW.id = 'e015' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  auto failed = pass(ObjectTypes(ObjectTypes::EMAIL));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SyncError::Kind::Store);
  // The state, the first two windows, and the third, sent ahead.
  EXPECT_EQ(server->api_request_count(), 4u);
  Ids first_window;
  for (int i = 16; i <= 25; ++i) first_window.push_back(email_id(i));
  EXPECT_EQ(stored_email_ids(), first_window);
  const BackfillCursor cursor = read_cursor();
  EXPECT_EQ(cursor.position, 10u);
  EXPECT_EQ(cursor.last_id, "e016");

  exec("DROP TRIGGER refuse_e015");
  ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::EMAIL)));
  EXPECT_EQ(stored_email_ids(), server_email_ids());
  EXPECT_EQ(stored_state(ObjectType::Email), server->state("Email"));
}

TEST_F(MailStepsTest, AStoredCursorThatDoesNotReadStartsAFreshWalk) {
  start(4);
  ASSERT_TRUE(await(store->put_sync_state(kAccount, ObjectType::Email, std::nullopt, "{\"anchor\":\"1\"}")));
  ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::EMAIL)));
  EXPECT_EQ(calls().front(), "Email/get");  // a new anchor state
  EXPECT_EQ(stored_email_ids(), server_email_ids());
}

TEST_F(MailStepsTest, ChangesComeInIterationsWhileTheServerHasMore) {
  config.max_changes = 1;
  start(3);
  ASSERT_TRUE(pass());
  calls();
  drain(*events);
  put_email("e100", 100, "m2");
  server->destroy("Email", "e001");
  put_email("e002", 2, "m2");  // moved to the archive

  ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::EMAIL)));
  EXPECT_EQ(count(calls(), "Email/changes"), 3u);
  EXPECT_EQ(stored_email_ids(), (Ids{"e002", "e003", "e100"}));
  EXPECT_EQ(column("SELECT mailbox_id FROM email_mailboxes WHERE email_id = 'e002'"), Ids{"m2"});
  EXPECT_EQ(stored_state(ObjectType::Email), server->state("Email"));
  // A deletion may have emptied any mailbox: every stored one is announced.
  auto changed = mail_changes(drain(*events));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].mailbox_ids, (Ids{"m1", "m2"}));
}

// Of an e-mail the copy holds, a server changes only its keywords and
// mailboxes: an updated one is asked for those alone and the rest of its
// stored envelope stays; one the copy does not hold (here reported as
// updated, as a server may for mail it changed after creating) is fetched
// whole. Both with the ride-along gets and when the ids are fetched apart.
TEST_F(MailStepsTest, AnUpdatedStoredEmailIsFetchedWithItsMarksOnly) {
  for (bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "fetched by id" : "ride-along gets");
    server_options.max_calls_in_request = apart ? 1 : 16;
    start(3);
    ASSERT_TRUE(pass());
    calls();
    bodies();
    drain(*events);
    change_on_server("e001", "keywords", R"({"$flagged":true,"$seen":true})");
    change_on_server("e001", "mailboxIds", R"({"m1":true,"m2":true})");
    change_on_server("e002", "mailboxIds", R"({"m2":true})");
    auto e001 = server->object("Email", "e001");
    e001->insert_or_assign("subject", json::Value("Not a change a server makes"));
    server->put("Email", "e001", std::move(*e001));
    put_email("e100", 100, "m2");
    server->set_method("Email/changes", [](testing::MethodContext& c) {
      auto answer = c.server.standard_changes(c, "Email");
      if (answer.is_error) return answer;
      *answer.args.find("created")->if_array() = json::Array{};
      answer.args.find("updated")->if_array()->emplace_back("e100");
      return answer;
    });

    ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::EMAIL)));
    std::vector<std::pair<std::string, std::size_t>> gets;  // what each Email/get names, and how many properties
    for (const auto& body : bodies()) {
      auto request = json::parse(body);
      ASSERT_TRUE(request);
      for (const auto& call : *request->find("methodCalls")->if_array()) {
        const auto& parts = *call.if_array();
        if (*parts[0].if_string() != "Email/get") continue;
        const json::Value& args = parts[1];
        const json::Value* ref = args.find("#ids");
        std::string named = ref ? *ref->find("path")->if_string() : *json::write(*args.find("ids"));
        gets.emplace_back(std::move(named), args.find("properties")->if_array()->size());
      }
    }
    const std::size_t marks = email_marks_properties().size(), whole = email_envelope_properties().size();
    if (apart) {
      EXPECT_EQ(gets, (std::vector<std::pair<std::string, std::size_t>>{{R"(["e001","e002","e100"])", marks},
                                                                        {R"(["e100"])", whole}}));
    } else {
      EXPECT_EQ(gets, (std::vector<std::pair<std::string, std::size_t>>{
                          {"/created", whole}, {"/updated", marks}, {R"(["e100"])", whole}}));
    }
    EXPECT_EQ(stored_marks(), server_marks());
    EXPECT_EQ(column("SELECT subject FROM emails WHERE id = 'e001'"), Ids{"Subject e001"});
    EXPECT_EQ(column("SELECT subject FROM emails WHERE id = 'e100'"), Ids{"Subject e100"});
    EXPECT_EQ(column("SELECT is_seen || is_flagged || is_draft FROM emails WHERE id = 'e001'"), Ids{"110"});
    EXPECT_EQ(column("SELECT unread_count || any_flagged FROM threads WHERE id = 'Te001'"), Ids{"01"});
    EXPECT_EQ(column("SELECT mailbox_id FROM email_mailboxes WHERE email_id = 'e002'"), Ids{"m2"});
    EXPECT_EQ(stored_state(ObjectType::Email), server->state("Email"));
    // The mailboxes e-mails left and went to are announced.
    auto changed = mail_changes(drain(*events));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].mailbox_ids, (Ids{"m1", "m2"}));
  }
}

// An e-mail the server moves leaves a mailbox whose list the interface
// must read again: the announcement names the mailbox it left and the one
// it went to, and no mailbox it had nothing to do with.
TEST_F(MailStepsTest, AServerSideMoveNamesBothMailboxes) {
  for (bool refetch : {false, true}) {
    SCOPED_TRACE(refetch ? "full re-fetch" : "changes");
    start(3);
    put_mailbox("m3", "Receipts");
    ASSERT_TRUE(pass());
    drain(*events);
    put_email("e002", 2, "m2");
    if (refetch) server->truncate_change_log("Email");

    ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::EMAIL)));
    EXPECT_EQ(column("SELECT mailbox_id FROM email_mailboxes WHERE email_id = 'e002'"), Ids{"m2"});
    auto changed = mail_changes(drain(*events));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].mailbox_ids, (Ids{"m1", "m2"}));
  }
}

// The first sync has stored the newest window when the user moves two
// threads (and undoes the move of one); the older e-mails of both come in
// later windows, before the moves reach the server. Those of the thread
// still moved join the move, locally and on the server; those of the thread
// moved back stay, and so does an e-mail of the moved thread that was
// received after the move.
TEST_F(MailStepsTest, AThreadMovedDuringTheFirstSyncTakesAlongItsEmailsThatComeLater) {
  config.email_window = 2;
  testing::FakeJmapServer* faulty = nullptr;
  auto once = std::make_shared<bool>(true);
  // The walk stops after its first window, as a pass cut short would.
  config.on_backfill_window = std::make_shared<const std::function<void(std::uint64_t)>>(
      [&faulty, once](std::uint64_t) {
        if (!*once || !faulty) return;
        *once = false;
        faulty->fault_api_request(faulty->api_request_count(), testing::Reply::text(500));
      });
  start(0);
  faulty = server.get();
  for (int i = 1; i <= 6; ++i) put_email(email_id(i), i, "m1", i % 2 ? "tx" : "ty");
  ASSERT_FALSE(pass(ObjectTypes(ObjectTypes::EMAIL)));
  // The newest windows are in (e-mails of both threads), the oldest not.
  Ids stored_x, stored_y, later_x;
  for (const auto& id : stored_email_ids()) (std::stoi(id.substr(1)) % 2 ? stored_x : stored_y).push_back(id);
  for (const char* id : {"e001", "e003", "e005"})
    if (std::find(stored_x.begin(), stored_x.end(), id) == stored_x.end()) later_x.push_back(id);
  ASSERT_FALSE(stored_x.empty());
  ASSERT_FALSE(stored_y.empty());
  ASSERT_FALSE(later_x.empty());
  ASSERT_EQ(stored_x.size() + stored_y.size() + later_x.size(), 5u) << "e002 is among the oldest";

  ASSERT_TRUE(await(store->destroy_and_move(
      kAccount, {}, {store::MoveOp{stored_x, "m1", "m2", {"tx"}}, store::MoveOp{stored_y, "m1", "m2", {"ty"}}})));
  ASSERT_TRUE(await(store->change_mailboxes(kAccount, {store::MailboxesOp{stored_y, {"m1"}, {"m2"}}})));
  const auto where = [&](const std::string& id) {
    return column("SELECT mailbox_id FROM email_mailboxes WHERE email_id = '" + id + "'");
  };
  const auto on_server = [&](const std::string& id) {
    Ids boxes;
    const auto e = server->object("Email", id);
    for (const auto& [box, in] : *e->find("mailboxIds")->if_object()) boxes.push_back(box);
    return boxes;
  };

  // The moves have not reached the server while the walk goes on.
  config.push_gate = [] { return false; };
  new_ctx();
  ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::EMAIL)));
  ASSERT_EQ(stored_email_ids(), server_email_ids());
  for (const char* id : {"e001", "e003", "e005"}) EXPECT_EQ(where(id), Ids{"m2"}) << id;
  for (const char* id : {"e002", "e004", "e006"}) EXPECT_EQ(where(id), Ids{"m1"}) << id;
  auto ops = await(store->list_pending_ops(kAccount));
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 4u);
  EXPECT_EQ(std::get<store::MoveOp>(ops->back().kind.op), (store::MoveOp{later_x, "m1", "m2"}));

  // News of the moved thread after the move is left where it came.
  put_email("e007", 7, "m1", "tx");
  auto late = *server->object("Email", "e007");
  late.insert_or_assign("receivedAt", json::Value("2099-01-01T00:00:00Z"));
  server->put("Email", "e007", std::move(late));
  ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::EMAIL)));
  EXPECT_EQ(where("e007"), Ids{"m1"});

  config.push_gate = {};
  new_ctx();
  ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::EMAIL)));
  ops = await(store->list_pending_ops(kAccount));
  ASSERT_TRUE(ops);
  EXPECT_TRUE(ops->empty());
  for (const char* id : {"e001", "e003", "e005"}) EXPECT_EQ(on_server(id), Ids{"m2"}) << id;
  for (const char* id : {"e002", "e004", "e006", "e007"}) EXPECT_EQ(on_server(id), Ids{"m1"}) << id;
  for (const auto& id : server_email_ids()) EXPECT_EQ(where(id), on_server(id)) << id;
}

// The recovery lists and compares (as the reconciliation does) and fetches
// only what differs: here the one new e-mail whole, and the deleted one
// asked for by id once, which confirms it gone.
TEST_F(MailStepsTest, AStateTheServerCannotUseLeadsToOneComparisonWithTheServer) {
  struct Case {
    const char* name;
    bool invalid_arguments;
    const char* log;
  } cases[] = {{"cannotCalculateChanges", false, "Email/changes: cannotCalculateChanges; reconciling"},
               {"invalidArguments", true, "Email/changes: stored state refused as invalid; reconciling"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_options.invalid_state_is_invalid_arguments = c.invalid_arguments;
    start(6);
    ASSERT_TRUE(pass());
    calls();
    drain(*events);
    if (c.invalid_arguments) {
      ASSERT_TRUE(await(store->put_sync_state(kAccount, ObjectType::Email, "not-a-state", std::nullopt)));
    }
    server->destroy("Email", "e002");
    put_email("e050", 50);
    server->truncate_change_log("Email");

    bodies();
    ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::EMAIL)));
    EXPECT_EQ(logs.count({c.log, kAccount}), 1u);
    EXPECT_EQ(calls(), (Ids{"Email/changes", "Email/get", "Email/get", "Email/get", "Email/query", "Email/get",
                            "Email/get", "Email/get", "Email/changes", "Email/get", "Email/get"}));
    std::size_t whole = 0;  // gets with the envelope's properties, by id
    for (const auto& b : bodies())
      if (b.find(R"("ids":[)") != std::string::npos && b.find(R"("subject")") != std::string::npos) {
        ++whole;
        EXPECT_TRUE(b.find(R"("ids":["e050"])") != std::string::npos || b.find(R"("ids":["e002"])") != std::string::npos)
            << b;
      }
    EXPECT_EQ(whole, 2u);
    EXPECT_EQ(stored_email_ids(), (Ids{"e001", "e003", "e004", "e005", "e006", "e050"}));
    EXPECT_EQ(stored_state(ObjectType::Email), server->state("Email"));
    auto seen = drain(*events);
    auto changed = mail_changes(seen);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].mailbox_ids, (Ids{"m1", "m2"}));  // a deletion: every mailbox
  }
}

TEST_F(MailStepsTest, TheChangesAfterAFullRefetchDoNotFallBackAgain) {
  start(2);
  ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::EMAIL)));
  server->set_method("Email/changes",
                     [](testing::MethodContext&) { return testing::MethodResult::error("cannotCalculateChanges"); });
  calls();
  auto failed = pass(ObjectTypes(ObjectTypes::EMAIL));
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().method(), nullptr);
  EXPECT_EQ(logs.count({"Email/changes: cannotCalculateChanges; reconciling"}), 1u);
  EXPECT_EQ(count(calls(), "Email/changes"), 2u);
  // The state the full re-fetch stored stays for the next pass.
  EXPECT_EQ(stored_state(ObjectType::Email), server->state("Email"));

  // Any other error, or the same type in another letter case, is no reason
  // to fetch everything again.
  for (const char* type : {"cannotcalculatechanges", "serverFail"}) {
    SCOPED_TRACE(type);
    server->set_method("Email/changes", [type](testing::MethodContext&) { return testing::MethodResult::error(type); });
    ASSERT_FALSE(pass(ObjectTypes(ObjectTypes::EMAIL)));
    EXPECT_EQ(calls(), (Ids{"Email/changes", "Email/get", "Email/get"}));
  }
}

// Asked to fetch its kind in full, a step does so whatever is stored: it
// never asks for the changes since the stored state, drops what the server
// no longer has, and stores the state the fetch began at (and no cursor).
TEST_F(MailStepsTest, AFullResyncFetchesItsKindInFullWhateverIsStored) {
  struct Case {
    const char* name;
    std::uint8_t kind;
    const char* type;
    ObjectType object_type;
    std::optional<std::string> state;   // stored before the pass
    std::optional<std::string> cursor;  // …
    const char* gone;                   // deleted on the server before the pass (threads go with their mail)
    std::size_t changes_calls;          // those that follow the full fetch
  } cases[] = {
      {"mailboxes", ObjectTypes::MAILBOX, "Mailbox", ObjectType::Mailbox, "stale", std::nullopt, "m3", 0},
      {"e-mails", ObjectTypes::EMAIL, "Email", ObjectType::Email, "stale", std::nullopt, "e002", 1},
      {"e-mails with a walk under way", ObjectTypes::EMAIL, "Email", ObjectType::Email, std::nullopt,
       R"({"anchor":"stale","position":2})", "e002", 1},
      {"threads", ObjectTypes::THREAD, "Thread", ObjectType::Thread, "stale", std::nullopt, nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(4);
    put_mailbox("m3", "Receipts");
    ASSERT_TRUE(pass());
    ASSERT_TRUE(await(store->put_sync_state(kAccount, c.object_type, c.state, c.cursor)));
    if (c.gone) server->destroy(c.type, c.gone);
    calls();

    // Asked in full only: a kind the request's kinds leave out still runs.
    ASSERT_TRUE(pass(ObjectTypes(), ObjectTypes(c.kind)));
    const Ids made = calls();
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.front(), std::string(c.type) + "/get");
    EXPECT_EQ(count(made, std::string(c.type) + "/changes"), c.changes_calls);
    EXPECT_EQ(logs.count({"reconciling"}), 0u);
    const std::string type = c.type;
    const Ids stored = type == "Mailbox" ? stored_mailbox_ids()
                       : type == "Email" ? stored_email_ids()
                                         : stored_thread_ids();
    EXPECT_EQ(stored, server->ids(type));
    EXPECT_EQ(stored_state(c.object_type), server->state(type));
    EXPECT_EQ(stored_cursor(), std::nullopt);
  }
}

// A full re-fetch deletes a stored e-mail only when the server confirms it
// has none such: a listing that leaves e-mails out costs no local mail.
TEST_F(MailStepsTest, AFullRefetchDeletesOnlyWhatTheServerConfirmsGone) {
  start(5);
  ASSERT_TRUE(pass());
  // The listing leaves e003 out although the server still has it.
  server->set_method("Email/query", [](testing::MethodContext& c) {
    json::Array ids;
    for (const auto& id : c.server.ids("Email"))
      if (id != "e003") ids.push_back(json::Value(id));
    const auto n = ids.size();
    json::Object out;
    out.insert_or_assign("accountId", c.account_id);
    out.insert_or_assign("queryState", "q");
    out.insert_or_assign("canCalculateChanges", false);
    out.insert_or_assign("position", 0);
    out.insert_or_assign("ids", json::Value(std::move(ids)));
    out.insert_or_assign("total", n);
    return testing::MethodResult::ok(json::Value(std::move(out)));
  });
  server->destroy("Email", "e004");
  server->truncate_change_log("Email");
  calls();
  bodies();
  ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::EMAIL)));
  EXPECT_EQ(stored_email_ids(), (Ids{"e001", "e002", "e003", "e005"}));
  // Both unlisted e-mails were asked for by id, in one Email/get.
  std::size_t asked = 0;
  for (const auto& b : bodies()) asked += b.find(R"("ids":["e003","e004"])") != std::string::npos;
  EXPECT_EQ(asked, 1u);
}

TEST_F(MailStepsTest, AFullRefetchSparesLocalMailWhenTheListingShiftsUnderIt) {
  config.email_window = 3;
  start(12);
  ASSERT_TRUE(pass());
  server->destroy("Email", "e001");
  server->truncate_change_log("Email");
  calls();
  // While the re-fetch walks, the three newest e-mails are deleted.
  const std::size_t first = server->api_request_count();
  testing::FakeJmapServer* s = server.get();
  server->before_api_request([s, first](std::size_t k) {
    if (k == first + 4)
      for (const char* id : {"e012", "e011", "e010"}) s->destroy("Email", id);
  });
  ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::EMAIL)));
  server->before_api_request({});
  EXPECT_EQ(stored_email_ids(), server_email_ids());
  EXPECT_EQ(stored_email_ids().size(), 8u);
}

// A mailbox destroyed on the server with its mail (onDestroyRemoveEmails),
// after which the server can no longer calculate the e-mail and thread
// changes, as real servers do: its e-mails go from the store whatever
// mailbox they were in, those also in another mailbox stay there, and
// nothing points at the mailbox any more. (They used to stay for good,
// their threads listed in a mailbox that was gone.)
TEST_F(MailStepsTest, AMailboxDestroyedWithItsMailLeavesNothingOfItBehind) {
  start(3);  // e001 … e003 in the inbox
  put_mailbox("m3", "Projects");
  for (int i = 1; i <= 50; ++i) put_email("p" + std::to_string(100 + i), 100 + i, "m3", "P" + std::to_string(i % 20));
  put_email("e004", 4, "m3", std::string("Te001"));  // shares the thread of an inbox e-mail
  change_on_server("p101", "mailboxIds", R"({"m3":true,"m1":true})");
  ASSERT_TRUE(pass());
  ASSERT_EQ(stored_email_ids().size(), 54u);

  // The server destroys the mailbox with the e-mails only it held, takes it
  // out of the others, and forgets the change logs.
  server->destroy("Mailbox", "m3");
  for (const auto& id : server_email_ids()) {
    auto e = server->object("Email", id);
    const json::Object& in = *e->find("mailboxIds")->if_object();
    if (!in.contains("m3")) continue;
    if (in.size() == 1) {
      server->destroy("Email", id);
      continue;
    }
    change_on_server(id, "mailboxIds", R"({"m1":true})");
  }
  for (const auto& id : server->ids("Thread")) {
    auto t = server->object("Thread", id);
    json::Array kept;
    for (const auto& e : *t->find("emailIds")->if_array())
      if (server->object("Email", *e.if_string())) kept.push_back(e);
    if (kept.empty()) {
      server->destroy("Thread", id);
    } else {
      t->insert_or_assign("emailIds", json::Value(std::move(kept)));
      server->put("Thread", id, std::move(*t));
    }
  }
  server->truncate_change_log("Email");
  server->truncate_change_log("Thread");
  calls();
  drain(*events);

  ASSERT_TRUE(pass());
  EXPECT_EQ(stored_email_ids(), (Ids{"e001", "e002", "e003", "p101"}));
  EXPECT_EQ(stored_email_ids(), server_email_ids());
  EXPECT_EQ(stored_thread_ids(), server->ids("Thread"));
  EXPECT_EQ(stored_mailbox_ids(), (Ids{"m1", "m2"}));
  EXPECT_EQ(column("SELECT mailbox_id FROM email_mailboxes WHERE email_id = 'p101'"), Ids{"m1"});
  auto raw = store::test::raw_connection(db_);
  store::test::expect_mail_consistent(raw, kAccount);
  // Nothing of it is found or read any more.
  for (const auto& [word, hits] : {std::pair{"p102", 0u}, std::pair{"p101", 1u}}) {
    store::ParsedQuery subject;
    subject.terms.push_back(store::SearchTerm{.kind = store::SearchTermKind::Word, .text = word});
    auto found = await(store->search(subject, kAccount, std::nullopt, 50));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->items.size(), hits) << word;
  }
  auto thread = await(store->get_thread(kAccount, "P2"));
  ASSERT_TRUE(thread);
  EXPECT_FALSE(thread->has_value());
  // The comparison fetched nothing whole but what the server still had
  // elsewhere and stored otherwise (p101, now in the inbox only).
  const Ids made = calls();
  EXPECT_EQ(count(made, "Email/query"), 1u);
  auto changed = mail_changes(drain(*events));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].mailbox_ids, (Ids{"m1", "m2", "m3"}));
}

// After a folder's deletion the server refuses both change logs. The
// recovery's cost beyond listing the e-mails and reading their marks grows
// with what differs, not with the account: the stored e-mails the listing
// left out are confirmed in as few requests as the server's limits allow,
// and only the threads whose e-mails came or went are read again. What
// differs is repaired at either size.
TEST_F(MailStepsTest, ARecoveryCostsWhatDiffersNotWhatIsStored) {
  std::vector<std::size_t> others;
  for (int n : {200, 2400}) {
    SCOPED_TRACE(n);
    server_options.max_objects_in_get = 50;
    start(0);
    for (int i = 1; i <= n; ++i) put_email(email_id(i), i, "m1", "t" + std::to_string(i % (n / 2)));
    ASSERT_TRUE(pass());
    ASSERT_EQ(stored_email_ids().size(), static_cast<std::size_t>(n));

    // Destroyed elsewhere, one in each thousand stored ids and beyond,
    // with their threads' lists; moved, re-keyworded, and a new e-mail in
    // a stored thread.
    std::set<std::string> membership_changed;
    for (int i : {1, n / 2 + 3, n - 4}) {
      const std::string id = email_id(i);
      const std::string thread = *server->object("Email", id)->find("threadId")->if_string();
      server->destroy("Email", id);
      auto t = server->object("Thread", thread);
      json::Array kept;
      for (const auto& e : *t->find("emailIds")->if_array())
        if (*e.if_string() != id) kept.push_back(e);
      if (kept.empty()) {
        server->destroy("Thread", thread);
      } else {
        t->insert_or_assign("emailIds", json::Value(std::move(kept)));
        server->put("Thread", thread, std::move(*t));
      }
      membership_changed.insert(thread);
    }
    change_on_server(email_id(7), "mailboxIds", R"({"m2":true})");
    change_on_server(email_id(n / 3), "keywords", R"({"$seen":true})");
    put_email("new1", 5, "m1", std::string("t9"));
    membership_changed.insert("t9");
    server->truncate_change_log("Email");
    server->truncate_change_log("Thread");
    calls();
    bodies();

    ASSERT_TRUE(pass());
    EXPECT_EQ(stored_email_ids(), server_email_ids());
    EXPECT_EQ(stored_marks(), server_marks());
    EXPECT_EQ(stored_thread_ids(), server->ids("Thread"));
    for (const auto& thread : membership_changed) {
      auto t = server->object("Thread", thread);
      if (!t) continue;
      Ids expected;
      for (const auto& e : *t->find("emailIds")->if_array()) expected.push_back(*e.if_string());
      auto stored = await(store::stored_thread_email_ids(*store, kAccount, {thread}));
      ASSERT_TRUE(stored && stored->size() == 1u) << thread;
      EXPECT_EQ((*stored)[0].email_ids, expected) << thread;
    }
    auto raw = store::test::raw_connection(db_);
    store::test::expect_mail_consistent(raw, kAccount);

    // Thread/get asks for the changed threads only.
    std::set<std::string> threads_asked;
    std::size_t other = 0;
    for (const auto& b : bodies()) {
      const bool listing = b.find("Email/query") != std::string::npos ||
                           b.find(R"("properties":["id","keywords","mailboxIds"])") != std::string::npos;
      if (!listing) ++other;
      auto value = json::parse(b);
      ASSERT_TRUE(value) << b;
      for (const auto& call : *value->find("methodCalls")->if_array()) {
        const auto& parts = *call.if_array();
        if (*parts[0].if_string() != "Thread/get") continue;
        if (const json::Value* ids = parts[1].find("ids"); ids && ids->if_array())
          for (const auto& id : *ids->if_array()) threads_asked.insert(*id.if_string());
      }
    }
    EXPECT_EQ(threads_asked, membership_changed);
    others.push_back(other);
  }
  // Everything but the listing and its marks costs the same at both sizes.
  EXPECT_EQ(others[0], others[1]);
}

// The comparison asks for several windows in one request, each an
// Email/query and the Email/get of its ids by result reference, within the
// server's limits: after the first window, which learns the server's size
// of a window, all of a request's windows start at fixed offsets from the
// last id listed. The whole account is compared; the e-mails whose marks
// alone differ are written from what the comparison read, and only those
// the store lacks or the server no longer has are asked for by id: when the server gives a window fewer ids than a get may
// name, with an odd number of calls a request, and when the anchor is
// deleted between two requests.
TEST_F(MailStepsTest, TheComparisonAsksForSeveralWindowsWithTheirMarksInOneRequest) {
  struct Case {
    const char* name;
    std::uint32_t calls;
    std::uint32_t objects;
    std::uint32_t query_cap;
    bool anchor_deleted;
    std::size_t listing_requests;
  };
  // 94 e-mails on the server when compared: 10 (or 7) first, then as many
  // windows as the calls allow and the rest needs.
  const Case cases[] = {
      {"four windows a request", 8, 10, 1000, false, 4},                  // 10, 40, 40, 4
      {"the server's window below a get's", 8, 10, 7, false, 5},          // 7, 28, 28, 28, 3
      {"an odd number of calls", 5, 10, 1000, false, 6},                  // 10, 20, 20, 20, 20, 4
      {"the anchor deleted between two requests", 8, 10, 1000, true, 5},  // 10, 40, refused, 40, 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_options.max_calls_in_request = c.calls;
    server_options.max_objects_in_get = c.objects;
    server_options.max_query_limit = c.query_cap;
    start(0);
    // Two minutes apart, so that an e-mail can arrive between two others.
    for (int i = 1; i <= 95; ++i) put_email(email_id(i), 2 * i);
    ASSERT_TRUE(pass());
    ASSERT_EQ(stored_email_ids().size(), 95u);

    // Re-marked all over the account, gone, and new at the top and within.
    std::set<std::string> changed;
    for (int i = 7; i <= 95; i += 7) {
      change_on_server(email_id(i), "keywords", R"({"$flagged":true})");
      changed.insert(email_id(i));
    }
    change_on_server(email_id(3), "mailboxIds", R"({"m2":true})");
    changed.insert(email_id(3));
    const std::set<std::string> gone = {email_id(1), email_id(50), email_id(90)};
    for (const auto& id : gone) server->destroy("Email", id);
    const std::set<std::string> arrived = {"n-top", "n-within"};
    put_email("n-top", 300);
    put_email("n-within", 91);
    std::set<std::string> refetched(gone.begin(), gone.end());
    refetched.insert(arrived.begin(), arrived.end());

    // The server's order, newest first: the last id of the second request
    // is the anchor of the third.
    std::vector<std::pair<std::string, std::string>> order;  // receivedAt, id
    for (const auto& id : server_email_ids())
      order.emplace_back(*server->object("Email", id)->find("receivedAt")->if_string(), id);
    std::sort(order.rbegin(), order.rend());
    ASSERT_EQ(order.size(), 94u);
    const std::string second_anchor = order[49].second;
    const std::size_t first = server->api_request_count();
    if (c.anchor_deleted) {
      refetched.insert(second_anchor);
      server->before_api_request([this, first, second_anchor](std::size_t k) {
        if (k == first + 2) server->destroy("Email", second_anchor);
      });
    }
    calls();
    bodies();

    const std::string differing = "differing=" + std::to_string(changed.size());
    const auto repaired = [&] {
      return logs.count({"mail reconciliation repaired e-mails that differed from the server", "missing=2", differing});
    };
    const std::size_t repaired_before = repaired();
    PassChanges changes;
    ASSERT_TRUE(await(reconcile_mail(*ctx, changes)));
    server->before_api_request({});
    EXPECT_EQ(stored_email_ids(), server_email_ids());
    EXPECT_EQ(stored_marks(), server_marks());
    EXPECT_EQ(repaired(), repaired_before + 1);

    const auto number = [](const json::Value* v) -> std::int64_t {
      if (!v) return -1;
      if (const auto* u = v->if_u64()) return static_cast<std::int64_t>(*u);
      if (const auto* i = v->if_i64()) return *i;
      return -1;
    };
    std::size_t listing = 0;
    std::set<std::string> fetched_whole;
    for (const auto& b : bodies()) {
      auto value = json::parse(b);
      ASSERT_TRUE(value) << b;
      const json::Array& made = *value->find("methodCalls")->if_array();
      EXPECT_LE(made.size(), c.calls) << b;
      std::optional<std::string> query_call;  // the query before the get being read
      std::optional<std::string> anchor;      // of the request's windows
      std::int64_t next_offset = 1;
      bool lists = false;
      for (const auto& call : made) {
        const json::Array& parts = *call.if_array();
        const std::string& method = *parts[0].if_string();
        const json::Value& args = parts[1];
        if (method == "Email/query") {
          lists = true;
          query_call = *parts[2].if_string();
          const std::int64_t limit = number(args.find("limit"));
          EXPECT_GT(limit, 0) << b;
          EXPECT_LE(limit, std::int64_t{c.objects}) << b;
          if (const json::Value* a = args.find("anchor")) {
            if (!anchor) anchor = *a->if_string();
            EXPECT_EQ(*a->if_string(), *anchor) << b;
            EXPECT_EQ(number(args.find("anchorOffset")), next_offset) << b;
            next_offset += limit;
          }
        } else if (method == "Email/get" && args.find("#ids")) {
          // The window's marks, by reference to the query just before.
          ASSERT_TRUE(query_call) << b;
          const json::Value& ref = *args.find("#ids");
          EXPECT_EQ(*ref.find("resultOf")->if_string(), *query_call) << b;
          EXPECT_EQ(*ref.find("name")->if_string(), "Email/query") << b;
          EXPECT_EQ(*ref.find("path")->if_string(), "/ids") << b;
          query_call.reset();
        } else if (method == "Email/get") {
          // By id, with the envelope: an e-mail fetched again.
          const json::Value* ids = args.find("ids");
          const json::Value* properties = args.find("properties");
          if (ids && ids->if_array() && properties && properties->if_array() && properties->if_array()->size() > 3)
            for (const auto& id : *ids->if_array()) fetched_whole.insert(*id.if_string());
        }
      }
      listing += lists;
    }
    EXPECT_EQ(listing, c.listing_requests);
    EXPECT_EQ(fetched_whole, refetched);
  }
}

// Each stored e-mail of the comparison's window as it stands, all but its
// marks: every column of its row but the keywords and the flags they give,
// its body and its attachments, by id.
std::map<std::string, std::string> envelopes_of(const std::filesystem::path& db) {
  auto c = store::test::raw_connection(db);
  std::string columns;
  auto names = c.prepare("SELECT name FROM pragma_table_info('emails') ORDER BY cid");
  EXPECT_TRUE(names);
  if (!names) return {};
  auto listed = names->all<std::string>();
  EXPECT_TRUE(listed);
  if (!listed) return {};
  for (auto& [name] : *listed) {
    if (name == "keywords" || name == "is_seen" || name == "is_flagged" || name == "is_draft") continue;
    columns += (columns.empty() ? "quote(e." : " || '|' || quote(e.") + name + ")";
  }
  auto st = c.prepare("SELECT e.id, " + columns +
                      " || '|' || quote(b.text_body) || '|' || quote(b.html_sanitized) || '|' || "
                      "quote((SELECT group_concat(a.part_id || ':' || a.name, ',') FROM attachments a "
                      "WHERE a.account_id = e.account_id AND a.email_id = e.id)) "
                      "FROM emails e LEFT JOIN email_bodies b ON b.account_id = e.account_id AND b.email_id = e.id");
  EXPECT_TRUE(st) << st.error().text;
  std::map<std::string, std::string> out;
  if (!st) return out;
  auto rows = st->all<std::string, std::string>();
  EXPECT_TRUE(rows) << rows.error().text;
  if (!rows) return out;
  for (auto& [id, text] : *rows) out.emplace(id, text);
  return out;
}

// The comparison has just read the keywords and mailboxes of every e-mail:
// a stored e-mail whose marks alone differ is written from them, exactly,
// and nothing else of it changes; only an e-mail the store lacks is fetched
// whole, and one the server no longer has asked for by id and deleted. The
// server's copies here also carry another subject, which a server never
// changes: it shows that a patch takes the marks and nothing else.
TEST_F(MailStepsTest, AComparisonWritesWhatOnlyTheMarksMakeDifferFromTheMarksItRead) {
  struct Case {
    const char* name;
    std::function<void()> on_server;
    std::set<std::string> fetched_whole;  // by id, with the envelope
    std::set<std::string> changed_mailboxes;
  };
  const auto remark = [this](const char* id, std::optional<const char*> keywords,
                             std::optional<const char*> mailboxes) {
    if (keywords) change_on_server(id, "keywords", *keywords);
    if (mailboxes) change_on_server(id, "mailboxIds", *mailboxes);
    auto e = server->object("Email", id);
    e->insert_or_assign("subject", json::Value("changed on the server"));
    server->put("Email", id, std::move(*e));
  };
  const Case cases[] = {
      {"keywords only", [&] { remark("e002", R"({"$seen":true,"$flagged":true})", std::nullopt); }, {}, {"m1"}},
      {"mailboxes only", [&] { remark("e003", std::nullopt, R"({"m2":true})"); }, {}, {"m1", "m2"}},
      {"both", [&] { remark("e004", R"({"$seen":true})", R"({"m1":true,"m2":true})"); }, {}, {"m1", "m2"}},
      {"keywords all cleared", [&] { remark("e001", R"({})", std::nullopt); }, {}, {"m1"}},
      {"missing locally", [&] { put_email("e050", 50); }, {"e050"}, {"m1"}},
      {"gone on the server", [&] { server->destroy("Email", "e006"); }, {"e006"}, {"m1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(6);
    change_on_server("e001", "keywords", R"({"$seen":true,"$answered":true})");
    ASSERT_TRUE(pass());
    ASSERT_TRUE(await(store->store_body(kAccount, "e002", store::BodyRow{"the body", "<p>the body</p>", false, {}})));
    const auto before = envelopes_of(db_);
    c.on_server();
    calls();
    bodies();

    PassChanges changes;
    ASSERT_TRUE(await(reconcile_mail(*ctx, changes)));
    EXPECT_EQ(stored_email_ids(), server_email_ids());
    EXPECT_EQ(stored_marks(), server_marks());
    // Everything else of each e-mail stored before and after is as it was.
    const auto after = envelopes_of(db_);
    for (const auto& [id, envelope] : after)
      if (auto was = before.find(id); was != before.end()) {
        EXPECT_EQ(envelope, was->second) << id;
      }
    auto raw = store::test::raw_connection(db_);
    store::test::expect_mail_consistent(raw, kAccount);
    EXPECT_EQ(changes.changed_mailbox_ids, c.changed_mailboxes);

    std::set<std::string> whole;
    for (const auto& b : bodies()) {
      auto value = json::parse(b);
      ASSERT_TRUE(value) << b;
      for (const auto& call : *value->find("methodCalls")->if_array()) {
        const json::Array& parts = *call.if_array();
        const json::Value* ids = parts[1].find("ids");
        const json::Value* properties = parts[1].find("properties");
        if (*parts[0].if_string() != "Email/get" || !ids || !ids->if_array()) continue;
        if (!properties || !properties->if_array() || properties->if_array()->size() > 3)
          for (const auto& id : *ids->if_array()) whole.insert(*id.if_string());
      }
    }
    EXPECT_EQ(whole, c.fetched_whole);
  }
}

// A server that pages its change list lossily drops the change after each
// page: a walk of the e-mail changes in more than one page is followed in
// the same pass by the comparison with the server, which repairs what the
// pages lost (it used to wait for the daily reconciliation).
TEST_F(MailStepsTest, ChangesInSeveralPagesAreComparedWithTheServerInTheSamePass) {
  server_options.lossy_change_pages = true;
  server_options.max_objects_in_get = 400;
  server_options.max_query_limit = 100;
  constexpr int kEmails = 900;
  start(kEmails);
  ASSERT_TRUE(pass());
  ASSERT_EQ(stored_email_ids().size(), static_cast<std::size_t>(kEmails));
  calls();

  for (const auto& id : server_email_ids()) change_on_server(id, "keywords", R"({"$seen":true})");
  ASSERT_TRUE(pass());
  const Ids made = calls();
  EXPECT_EQ(count(made, "Email/changes"), 3u);  // 400, 400, then the rest less the two lost
  EXPECT_EQ(count(made, "Email/query"), 9u);    // the fake lists 100 a window
  EXPECT_EQ(logs.count({"e-mail changes came in pages; comparing the mail with the server"}), 1u);
  EXPECT_EQ(logs.count({"mail reconciliation repaired e-mails that differed from the server", "differing=2"}), 1u);
  EXPECT_EQ(stored_marks(), server_marks());

  // One page of changes is trusted as it is.
  change_on_server(email_id(1), "keywords", R"({"$flagged":true})");
  ASSERT_TRUE(pass());
  EXPECT_EQ(count(calls(), "Email/query"), 0u);
  EXPECT_EQ(stored_marks(), server_marks());
}

// The comparison that paged changes owe is stored before their first page:
// a sync stopped between a stored page and the end of the comparison (a
// kill, a lost network, a failing request) leaves it to the next pass, in a
// process started anew as in the running one, instead of leaving e-mails
// with marks the server no longer has until the daily reconciliation.
TEST_F(MailStepsTest, AComparisonOwedByPagedChangesRunsOnTheNextPassAfterAFailureOrAKill) {
  server_options.lossy_change_pages = true;
  server_options.max_objects_in_get = 400;
  server_options.max_query_limit = 100;
  constexpr int kEmails = 900;
  start(kEmails);
  ASSERT_TRUE(pass());
  calls();
  const std::string owed_key = comparison_owed_key(kAccount);
  const auto owed = [&] { return await(store->get_meta(owed_key)).value_or("(error)"); };
  ASSERT_EQ(owed(), std::nullopt);

  for (const char* mark : {R"({"$seen":true})", R"({"$flagged":true})"}) {
    SCOPED_TRACE(mark);
    for (const auto& id : server_email_ids()) change_on_server(id, "keywords", mark);
    // The pages are stored; the comparison's listing fails.
    server->fail_method("Email/query", "serverFail");
    EXPECT_FALSE(pass());
    EXPECT_EQ(stored_state(ObjectType::Email), server->state("Email"));
    EXPECT_NE(stored_marks(), server_marks()) << "the lossy pages lost changes";
    EXPECT_EQ(owed(), std::optional<std::string>("1"));
    server->fail_method("Email/query", "");
    calls();

    // First in the running process, then in one started anew (a kill).
    if (std::string_view(mark).find("flagged") != std::string_view::npos) {
      new_ctx();
      calls();
    }
    ASSERT_TRUE(pass());
    const Ids made = calls();
    EXPECT_EQ(count(made, "Email/changes"), 1u) << "nothing new to page through";
    EXPECT_EQ(count(made, "Email/query"), 9u);
    EXPECT_EQ(stored_marks(), server_marks());
    EXPECT_EQ(owed(), std::nullopt);

    // Done once completed.
    ASSERT_TRUE(pass());
    EXPECT_EQ(count(calls(), "Email/query"), 0u);
  }
}

// Progress counts the e-mails compared: a window whose marks could not be
// read is not counted as done.
TEST_F(MailStepsTest, AFailedComparisonWindowIsNotCountedAsDone) {
  start(25);
  ASSERT_TRUE(pass());
  calls();
  progress();
  // The comparison's state, then its one window with its marks.
  server->fault_api_request(server->api_request_count() + 1, testing::Reply::text(500));
  EXPECT_FALSE(pass(ObjectTypes(), ObjectTypes(ObjectTypes::EMAIL)));
  // The second request, the window and its marks, is the one that failed.
  EXPECT_EQ(calls(), (Ids{"Email/get"}));
  EXPECT_EQ(progress(), std::vector<SyncEvent::Progress>{});
  ASSERT_TRUE(pass(ObjectTypes(), ObjectTypes(ObjectTypes::EMAIL)));
  EXPECT_EQ(progress(), (std::vector<SyncEvent::Progress>{{"email-reconcile", 25, 25}}));
}

TEST_F(MailStepsTest, ThreadsAreAnchoredFirstAndFollowTheirChanges) {
  start(0);
  put_email("e001", 1, "m1", "t1");
  ASSERT_TRUE(pass());
  EXPECT_EQ(stored_thread_ids(), Ids{"t1"});
  EXPECT_EQ(column("SELECT email_ids FROM threads"), Ids{R"(["e001"])"});
  put_email("e002", 2, "m1", "t1");
  calls();
  ASSERT_TRUE(pass());
  EXPECT_EQ(column("SELECT email_ids FROM threads"), Ids{R"(["e001","e002"])"});
  EXPECT_EQ(stored_state(ObjectType::Thread), server->state("Thread"));
}

// The first sync walks the newest e-mails first, so a thread's older e-mails
// come in later windows; the thread still reads oldest first, as the server
// lists it, and a message that arrives later takes its place by time.
TEST_F(MailStepsTest, AThreadWhoseEmailsComeInSeveralWindowsReadsInTheServersOrder) {
  config.email_window = 2;
  start(0);
  for (int i = 1; i <= 7; ++i) put_email(email_id(i), i, "m1", i % 3 == 1 ? "tx" : "t" + std::to_string(i));
  ASSERT_TRUE(pass());
  auto read_order = [&] {
    auto thread = await(store->get_thread(kAccount, "tx"));
    EXPECT_TRUE(thread && *thread);
    Ids ids;
    if (thread && *thread)
      for (const auto& m : (*thread)->messages) ids.push_back(m.id);
    return ids;
  };
  auto server_order = [&] {
    Ids ids;
    const auto thread = server->object("Thread", "tx");
    for (const auto& v : *thread->find("emailIds")->if_array()) ids.push_back(*v.if_string());
    return ids;
  };
  EXPECT_EQ(server_order(), (Ids{"e001", "e004", "e007"}));
  EXPECT_EQ(read_order(), server_order());
  EXPECT_EQ(column("SELECT email_ids FROM threads WHERE id = 'tx'"), Ids{R"(["e001","e004","e007"])"});

  // Another e-mail of the thread, received between two of it, takes its
  // place by time before the thread's change comes, and keeps it after.
  put_email("e008", 5, "m1", "tx");
  ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::EMAIL)));
  EXPECT_EQ(read_order(), (Ids{"e001", "e004", "e008", "e007"}));
  ASSERT_TRUE(pass());
  EXPECT_EQ(read_order(), server_order());
  EXPECT_EQ(read_order(), (Ids{"e001", "e004", "e008", "e007"}));
}

// A Thread state the server cannot use: the locally held threads are read
// again, one maxObjectsInGet chunk per request, and those the server no
// longer has are deleted.
TEST_F(MailStepsTest, AThreadStateTheServerCannotUseRereadsTheLocalThreads) {
  server_options.max_objects_in_get = 2;
  start(0);
  for (int i = 1; i <= 5; ++i) put_email(email_id(i), i, "m1", "t" + std::to_string(i));
  put_email(email_id(6), 6, "m1", std::string("t5"));
  ASSERT_TRUE(pass());
  EXPECT_EQ(stored_thread_ids(), (Ids{"t1", "t2", "t3", "t4", "t5"}));
  EXPECT_EQ(column("SELECT email_ids FROM threads WHERE id = 't5'"), Ids{R"(["e005","e006"])"});
  server->destroy("Thread", "t4");
  // The server orders t5 its own way: the re-read writes that thread (and
  // only the threads it changed).
  server->put("Thread", "t5", object_of(R"({"emailIds":["e006","e005"]})"));
  server->truncate_change_log("Thread");
  calls();
  bodies();
  ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::THREAD)));
  EXPECT_EQ(logs.count({"Thread/changes: cannotCalculateChanges; reconciling"}), 1u);
  EXPECT_EQ(calls(), (Ids{"Thread/changes", "Thread/get", "Thread/get", "Thread/get", "Thread/get", "Thread/get",
                          "Thread/get", "Thread/changes", "Thread/get", "Thread/get"}));
  Ids asked;
  for (const auto& b : bodies())
    for (const char* ids : {R"("ids":["t1","t2"])", R"("ids":["t3","t4"])", R"("ids":["t5"])", R"("ids":[])"})
      if (b.find(ids) != std::string::npos) asked.push_back(ids);
  EXPECT_EQ(asked, (Ids{R"("ids":[])", R"("ids":["t1","t2"])", R"("ids":["t3","t4"])", R"("ids":["t5"])"}));
  // The server no longer has t4, but its e-mail is still stored, so the
  // store keeps listing the thread until the e-mail goes.
  EXPECT_EQ(stored_thread_ids(), (Ids{"t1", "t2", "t3", "t4", "t5"}));
  EXPECT_EQ(column("SELECT email_ids FROM threads WHERE id = 't5'"), Ids{R"(["e006","e005"])"});
  EXPECT_EQ(stored_state(ObjectType::Thread), server->state("Thread"));
}

// The re-read goes through the stored threads page after page (a thousand
// ids a store read): a thread the server ordered anew is written again
// whichever page it is in, the first, a full middle one or the short last.
TEST_F(MailStepsTest, TheThreadReReadReachesEveryPageOfStoredThreads) {
  start(0);
  auto thread_id = [](int n) {
    char id[16];
    std::snprintf(id, sizeof id, "t%04d", n);
    return std::string(id);
  };
  constexpr int kThreads = 2100;
  for (int i = 1; i <= kThreads; ++i) put_email(email_id(i), i, "m1", thread_id(i));
  const std::vector<int> reordered = {500, 1500, 2050};
  for (int n : reordered) put_email("x" + std::to_string(n), n, "m1", thread_id(n));
  ASSERT_TRUE(pass());
  ASSERT_EQ(stored_thread_ids().size(), static_cast<std::size_t>(kThreads));

  Ids expected;
  for (int n : reordered) {
    auto t = server->object("Thread", thread_id(n));
    json::Array ids = *t->find("emailIds")->if_array();
    ASSERT_EQ(ids.size(), 2u);
    std::swap(ids[0], ids[1]);
    expected.push_back(R"([")" + *ids[0].if_string() + R"(",")" + *ids[1].if_string() + R"("])");
    t->insert_or_assign("emailIds", json::Value(std::move(ids)));
    server->put("Thread", thread_id(n), std::move(*t));
  }
  server->truncate_change_log("Thread");
  ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::THREAD)));
  EXPECT_EQ(column("SELECT email_ids FROM threads WHERE id IN ('t0500', 't1500', 't2050') ORDER BY id"), expected);
  EXPECT_EQ(stored_thread_ids().size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(stored_state(ObjectType::Thread), server->state("Thread"));
}

// Servers that allow few calls or few objects per request still get a
// complete first pass and a working changes pass.
TEST_F(MailStepsTest, EveryRequestKeepsToTheServersLimits) {
  struct Case {
    const char* name;
    std::uint32_t calls;
    std::uint32_t objects;
  } cases[] = {{"one call per request", 1, 500}, {"two calls per request", 2, 500}, {"three objects per get", 16, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_options.max_calls_in_request = c.calls;
    server_options.max_objects_in_get = c.objects;
    config.email_window = 10;
    start(8);
    ASSERT_TRUE(pass());
    EXPECT_EQ(stored_email_ids(), server_email_ids());
    put_email("e100", 100);
    put_email("e101", 101);
    server->destroy("Email", "e001");
    ASSERT_TRUE(pass());
    EXPECT_EQ(stored_email_ids(), server_email_ids());
    EXPECT_EQ(stored_state(ObjectType::Email), server->state("Email"));
    EXPECT_EQ(stored_state(ObjectType::Thread), server->state("Thread"));
    for (const auto& b : bodies()) EXPECT_EQ(b.find("\"ids\":null"), std::string::npos) << b;
    EXPECT_EQ(logs.count({"requestTooLarge"}), 0u);
  }
}

TEST_F(MailStepsTest, MailboxRenamesAndDeletionsReachTheStoreAndTheAnnouncement) {
  start(0);
  put_mailbox("m3", "Receipts");
  put_email("e001", 1, "m3");
  ASSERT_TRUE(pass());
  drain(*events);
  put_mailbox("m2", "Old mail", "archive");
  // The server moves the mailbox's mail before it deletes it.
  put_email("e001", 1, "m1");
  server->destroy("Mailbox", "m3");
  ASSERT_TRUE(pass());
  auto listed = await(store->list_mailboxes(kAccount));
  ASSERT_TRUE(listed);
  Ids names;
  for (const auto& m : *listed) names.push_back(m.id + ":" + m.name);
  EXPECT_EQ(names, (Ids{"m1:Inbox", "m2:Old mail"}));
  EXPECT_EQ(column("SELECT mailbox_id FROM email_mailboxes"), Ids{"m1"});
  auto changed = mail_changes(drain(*events));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].mailbox_ids, (Ids{"m1", "m2", "m3"}));
}

// The transactions begun on SQLite connections opened while one lives:
// one for each store call, reader or writer.
class StoreCalls {
 public:
  StoreCalls() {
    begun_ = 0;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&on_open));
  }
  ~StoreCalls() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&on_open)); }
  StoreCalls(const StoreCalls&) = delete;
  StoreCalls& operator=(const StoreCalls&) = delete;

  std::size_t take() { return begun_.exchange(0); }

 private:
  static int on_open(sqlite3* db, const char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, nullptr);
    return SQLITE_OK;
  }
  static int on_statement(unsigned, void*, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql && std::string_view(sql).starts_with("BEGIN")) ++begun_;
    return 0;
  }
  static inline std::atomic<std::size_t> begun_{0};
};

// The full re-fetch reads the stored mail a page of ids per store call:
// in one window of the server's, a few threads or a few hundred take the
// same calls (it once read every stored thread with a call of its own).
TEST_F(MailStepsTest, AFullRefetchTakesAsManyStoreCallsForFewThreadsAsForMany) {
  std::vector<std::size_t> taken;
  for (int n : {3, 300}) {
    SCOPED_TRACE(n);
    StoreCalls counted;  // before the store opens its connections
    start(n);
    ASSERT_TRUE(pass());
    // One e-mail more than the walk lists, which the server confirms gone.
    exec("INSERT INTO emails (account_id, id, thread_id, blob_id, received_at) VALUES ('" + std::string(kAccount) +
         "', 'gone', 'Te001', 'b', 0)");
    server->truncate_change_log("Email");
    server->truncate_change_log("Thread");
    counted.take();
    ASSERT_TRUE(pass(ObjectTypes::mail(), ObjectTypes::mail()));
    taken.push_back(counted.take());
    EXPECT_EQ(stored_email_ids(), server_email_ids());
    EXPECT_EQ(stored_thread_ids().size(), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(taken[0], taken[1]);
}

// A server whose change list loses changes leaves the local copy stale
// while every pass succeeds; the reconciliation compares every e-mail's
// keywords and mailboxes and repairs what differs: stale marks, an e-mail
// the store lacks, one the server no longer has. A local change not yet
// pushed stands.
TEST_F(MailStepsTest, TheReconciliationRepairsWhatALossyChangeListLeftOut) {
  start(12);
  ASSERT_TRUE(pass());
  ASSERT_EQ(stored_marks(), server_marks());

  lose_changes();
  ASSERT_TRUE(pass());
  expect_changes_lost();
  // The user flags e003 and moves e002; neither is pushed yet.
  ASSERT_TRUE(await(store->set_keywords(kAccount, {"e003"}, {"$flagged"}, {})));
  ASSERT_TRUE(await(store->move_emails(kAccount, {"e002"}, "m1", "m2")));
  calls();

  PassChanges changes;
  ASSERT_TRUE(await(reconcile_mail(*ctx, changes)));
  auto expected = server_marks();
  for (auto& m : expected) {
    if (m.id == "e003") m.keywords = {"$flagged", "$seen"};
    if (m.id == "e002") m.mailbox_ids = {"m2"};
  }
  EXPECT_EQ(stored_marks(), expected);
  EXPECT_EQ(stored_email_ids(), server_email_ids());
  EXPECT_EQ(changes.changed_mailbox_ids, (std::set<std::string>{"m1", "m2"}));
  auto queued = await(store->list_pending_ops(kAccount));
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->size(), 2u);
  // One listing and one get of the marks; the re-marked e-mails were
  // written from those, only the one the store lacked was fetched whole,
  // and the one gone (not listed) asked for by id.
  const Ids made = calls();
  EXPECT_EQ(count(made, "Email/query"), 1u);
  EXPECT_EQ(count(made, "Email/get"), 3u);
  EXPECT_EQ(logs.count({"mail reconciliation repaired e-mails that differed from the server"}), 1u);

  // Nothing left to repair: one listing, the marks, no e-mail fetched whole.
  ASSERT_TRUE(await(reconcile_mail(*ctx, changes)));
  EXPECT_EQ(stored_marks(), expected);
  EXPECT_EQ(calls(), (Ids{"Email/query", "Email/get"}));

  // A server that names three ids a get has twelve listed three a window,
  // each with its marks: the first window alone, the other three in one
  // request; the one that differs is written from its marks.
  server_options.max_objects_in_get = 3;
  start(12);
  ASSERT_TRUE(pass());
  change_on_server("e005", "keywords", R"({"$seen":true})");  // not followed yet
  calls();
  PassChanges limited;
  ASSERT_TRUE(await(reconcile_mail(*ctx, limited)));
  EXPECT_EQ(stored_marks(), server_marks());
  const Ids limited_calls = calls();
  EXPECT_EQ(count(limited_calls, "Email/query"), 4u);
  EXPECT_EQ(count(limited_calls, "Email/get"), 4u);
}

// The pass reconciles the mail when the last time is a day ago or never
// was (an idle start); the first walk counts as one; the account task asks
// for one a day on.
TEST_F(MailStepsTest, TheMailIsReconciledDailyAndAfterAnIdleStart) {
  start(12);
  ASSERT_TRUE(pass());
  const std::int64_t first = clock->unix_now();
  EXPECT_EQ(reconciled_at(), std::to_string(first));

  // Within the day the pass follows the changes only, and succeeds with
  // what the server lost.
  lose_changes();
  advance(std::chrono::hours(23));
  calls();
  ASSERT_TRUE(pass());
  EXPECT_EQ(count(calls(), "Email/query"), 0u);
  expect_changes_lost();

  // A start a day after the last reconciliation: the pass repairs it all.
  advance(std::chrono::hours(1));
  new_ctx();
  calls();
  ASSERT_TRUE(pass());
  EXPECT_EQ(count(calls(), "Email/query"), 1u);
  EXPECT_EQ(stored_marks(), server_marks());
  EXPECT_EQ(reconciled_at(), std::to_string(first + 24 * 3600));
  ASSERT_TRUE(pass());
  EXPECT_EQ(count(calls(), "Email/query"), 0u);

  // A stored time that does not read, or one ahead of the clock, is due.
  for (const char* stored : {"soon", "99999999999"}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(await(store->set_meta(reconciled_at_key(kAccount), stored)));
    ASSERT_TRUE(pass());
    EXPECT_EQ(count(calls(), "Email/query"), 1u);
  }

  // A failed one fails its pass, keeps the time it had and waits an hour
  // before the next try, instead of listing the account on every pass.
  const auto before = reconciled_at();
  advance(std::chrono::hours(25));
  server->fail_method("Email/query", "serverFail");
  EXPECT_FALSE(pass());
  EXPECT_EQ(count(calls(), "Email/query"), 1u);
  EXPECT_EQ(reconciled_at(), before);
  server->fail_method("Email/query", "");
  ASSERT_TRUE(pass());
  advance(std::chrono::minutes(59));
  ASSERT_TRUE(pass());
  EXPECT_EQ(count(calls(), "Email/query"), 0u);
  advance(std::chrono::minutes(1));
  ASSERT_TRUE(pass());
  EXPECT_EQ(count(calls(), "Email/query"), 1u);
  EXPECT_NE(reconciled_at(), before);
}

TEST_F(MailStepsTest, TheAccountTaskAsksForTheReconciliationADayOn) {
  start(12);
  auto engine = start_engine(default_sync_steps(), config);
  wait_for_startup();
  advance(config.debounce);
  ASSERT_TRUE(run_until([&] { return reconciled_at().has_value(); }));
  const auto first = reconciled_at();

  // The changes reach the task by push; its passes store what the server
  // did not lose.
  lose_changes();
  ASSERT_TRUE(run_until([&] {
    advance(config.debounce);
    return stored_state(ObjectType::Email) == server->state("Email");
  }));
  // The task takes a request only between passes: once it has logged the
  // first one asked for here, the pass under way has ended; the next pass
  // also runs what push asked for meanwhile, and the second request's line
  // shows that it has ended too.
  for (int round = 0; round < 2; ++round) {
    const std::size_t asked = logs.count({"sync requested", "reason=PostMutation"});
    engine->request_sync(kAccount, ObjectTypes::mail(), SyncReason::PostMutation);
    ASSERT_TRUE(run_until([&] { return logs.count({"sync requested", "reason=PostMutation"}) > asked; }));
    if (round == 0) advance(config.debounce);
  }
  expect_changes_lost();
  calls();

  // Nothing more happens on the server; a day on, the task asks for a
  // pass of the mail, which repairs it.
  EXPECT_EQ(logs.count({"reason=PollTick"}), 0u);
  advance(config.reconcile_interval);
  ASSERT_TRUE(run_until([&] {
    advance(config.debounce);
    return logs.count({"sync requested", "types=ObjectTypes(EMAIL)", "reason=PollTick"}) == 1 &&
           reconciled_at() != first;
  }));
  EXPECT_EQ(stored_marks(), server_marks());
  engine->shutdown();
  run_for(20ms);
}

// Across the merges of its arrays, every id recorded is found and no other.
TEST(ListedIds, KeepsEveryIdAcrossManyWindows) {
  detail::ListedIds listed;
  const auto window = [](int first, int n) {
    Ids ids;
    for (int i = first; i < first + n; ++i) ids.push_back("M" + std::to_string(i));
    return ids;
  };
  for (int first = 0; first < 60000; first += 500) ASSERT_TRUE(listed.add(window(first, 500))) << first;
  EXPECT_FALSE(listed.add(window(0, 500)));
  EXPECT_FALSE(listed.add(window(31250, 500)));  // across two windows
  EXPECT_FALSE(listed.add({}));
  EXPECT_TRUE(listed.add(Ids{"M59999", "M60000", "M60000"}));  // one new among old ones, repeated
  for (int i = 0; i <= 60000; i += 7) ASSERT_TRUE(listed.contains("M" + std::to_string(i))) << i;
  for (const char* id : {"M60001", "M-1", "m5", ""}) EXPECT_FALSE(listed.contains(id)) << id;
}

TEST(ChunkIds, CutsByCountAndByTextSize) {
  const Ids ids = {"a", "bb", "ccc", "dddd", "e"};
  struct Case {
    const char* name;
    std::size_t count, bytes;
    std::vector<std::size_t> sizes;
  } cases[] = {{"by count", 2, 1000, {2, 2, 1}},
               {"by bytes", 10, 10, {2, 1, 1, 1}},  // a+bb 9, ccc 6, dddd 7, e 4
               {"an id over the budget goes alone", 10, 2, {1, 1, 1, 1, 1}},
               {"a count of 0 is 1", 0, 1000, {1, 1, 1, 1, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> sizes;
    std::size_t total = 0;
    for (auto chunk : chunk_ids(ids, c.count, c.bytes)) {
      sizes.push_back(chunk.size());
      total += chunk.size();
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(total, ids.size());
  }
  EXPECT_TRUE(chunk_ids({}, 5, 100).empty());
}

}  // namespace
}  // namespace vantle::sync::test
