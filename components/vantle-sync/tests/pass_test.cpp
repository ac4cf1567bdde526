// The sync pass with the Mailbox step against the fake server and a real
// store: full reads, changes from the stored state, iterations, errors,
// unreadable objects, step gating and the closing event.
#include <gtest/gtest.h>

#include <vantle/sync/draft_fork.hpp>
#include <vantle/sync/pass.hpp>
#include <vantle/sync/step_helpers.hpp>

#include <vantle/test/sync_fixture.hpp>

namespace vantle::sync::test {
namespace {

std::shared_ptr<const SyncSteps> only_steps(std::initializer_list<std::string_view> names) {
  SyncSteps kept = *default_sync_steps();
  std::erase_if(kept.pass,
                [&](const SyncStep& s) { return std::find(names.begin(), names.end(), s.name) == names.end(); });
  return std::make_shared<const SyncSteps>(std::move(kept));
}

class PassTest : public SyncFixture {
 protected:
  std::unique_ptr<AccountCtx> ctx;
  std::optional<base::BroadcastReceiver<SyncEvent>> events;
  // The application's Mailbox step and draft fork; the other steps of the
  // pass have tests of their own.
  std::shared_ptr<const SyncSteps> steps = only_steps({"mailboxes", "draft conflict fork"});

  void SetUp() override {
    SyncFixture::SetUp();
    start_server();
    use_config({});
    put_mailbox("m1", "Inbox", "inbox");
    put_mailbox("m2", "Archive", "archive");
    put_mailbox("m10", "Later");
  }
  void TearDown() override {
    events.reset();
    ctx.reset();
    SyncFixture::TearDown();
  }
  void use_config(SyncConfig config) {
    seen_calls_ = 0;
    ctx = make_ctx(std::move(config));
    events.emplace(ctx->events.subscribe());
  }

  std::expected<void, SyncError> pass(ObjectTypes types = ObjectTypes::all()) {
    return await(sync_pass(*ctx, types, *steps));
  }
  // Method names the server received since the last call.
  std::vector<std::string> calls() {
    auto all = server->api_method_calls();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_calls_), all.end());
    seen_calls_ = all.size();
    return fresh;
  }
  std::vector<SyncEvent::MailChanged> announced() { return mail_changes(drain(*events)); }
  std::string mailbox_name(const std::string& id) {
    auto listed = await(store->list_mailboxes(kAccount));
    for (const auto& m : *listed)
      if (m.id == id) return m.name;
    return {};
  }
  // The bodies of API requests that hold `text`.
  std::size_t api_bodies_with(std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : server->http().requests()) n += r.method == "POST" && r.body.find(text) != std::string::npos;
    return n;
  }

  std::size_t seen_calls_ = 0;
};

using Ids = std::vector<std::string>;

TEST_F(PassTest, AFirstPassReadsEveryMailboxStoresTheStateAndAnnouncesThem) {
  ASSERT_TRUE(pass());
  EXPECT_EQ(calls(), Ids{"Mailbox/get"});
  EXPECT_EQ(stored_mailbox_ids(), (Ids{"m1", "m10", "m2"}));
  EXPECT_EQ(stored_state(ObjectType::Mailbox), server->state("Mailbox"));
  auto changed = announced();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].account_id, kAccount);
  EXPECT_EQ(changed[0].mailbox_ids, (Ids{"m1", "m10", "m2"}));  // byte order
}

TEST_F(PassTest, LaterPassesFollowTheChangesFromTheStoredState) {
  ASSERT_TRUE(pass());
  calls();
  announced();
  put_mailbox("m2", "Old mail", "archive");
  put_mailbox("m3", "Receipts");
  server->destroy("Mailbox", "m10");

  ASSERT_TRUE(pass());
  EXPECT_EQ(calls(), (Ids{"Mailbox/changes", "Mailbox/get", "Mailbox/get"}));
  // One round trip brings up to maxObjectsInGet changes.
  EXPECT_EQ(api_bodies_with("\"maxChanges\":500"), 1u);
  EXPECT_EQ(stored_mailbox_ids(), (Ids{"m1", "m2", "m3"}));
  EXPECT_EQ(mailbox_name("m2"), "Old mail");
  auto changed = announced();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].mailbox_ids, (Ids{"m10", "m2", "m3"}));

  // Nothing changed: nothing is announced.
  ASSERT_TRUE(pass());
  EXPECT_EQ(calls(), (Ids{"Mailbox/changes", "Mailbox/get", "Mailbox/get"}));
  EXPECT_TRUE(announced().empty());
}

TEST_F(PassTest, MoreChangesComeInIterationsAndACommittedIterationSurvivesALaterFailure) {
  SyncConfig config;
  config.max_changes = 1;
  use_config(config);
  ASSERT_TRUE(pass());
  calls();
  announced();
  const auto first_state = stored_state(ObjectType::Mailbox);
  put_mailbox("m2", "Old mail", "archive");
  put_mailbox("m3", "Receipts");
  put_mailbox("m4", "Travel");

  // The second iteration's request fails.
  server->fault_api_request(server->api_request_count() + 1, testing::Reply::text(500));
  auto failed = pass();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "jmap transport: malformed server response: api request: http 500 Internal Server Error");
  EXPECT_EQ(mailbox_name("m2"), "Old mail");
  EXPECT_NE(stored_state(ObjectType::Mailbox), first_state);
  EXPECT_EQ(stored_mailbox_ids(), (Ids{"m1", "m10", "m2"}));
  // What the first iteration stored is announced although the pass failed.
  auto changed = announced();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].mailbox_ids, Ids{"m2"});

  calls();
  ASSERT_TRUE(pass());
  EXPECT_EQ(calls(),
            (Ids{"Mailbox/changes", "Mailbox/get", "Mailbox/get", "Mailbox/changes", "Mailbox/get", "Mailbox/get"}));
  EXPECT_EQ(stored_mailbox_ids(), (Ids{"m1", "m10", "m2", "m3", "m4"}));
  EXPECT_EQ(stored_state(ObjectType::Mailbox), server->state("Mailbox"));
  EXPECT_EQ(api_bodies_with("\"maxChanges\":1"), 4u);
}

// The next iteration's request goes out while an iteration is written; when
// that write fails, the pass ends there with the store's error, and the
// answer already received is dropped: nothing of it is stored, nor its state.
TEST_F(PassTest, AFailedWriteEndsTheIterationsAndDropsTheNextAnswer) {
  SyncConfig config;
  config.max_changes = 1;
  use_config(config);
  ASSERT_TRUE(pass());
  calls();
  announced();
  put_mailbox("m2", "Old mail", "archive");
  put_mailbox("m3", "Receipts");
  put_mailbox("m4", "Travel");
  auto sql = [&](std::string text) {
    return await(store->write([text = std::move(text)](store::Connection& c) -> std::expected<void, store::StoreError> {
      if (auto r = c.execute(text); !r) return std::unexpected(store::StoreError(r.error()));
      return {};
    }));
  };
  ASSERT_TRUE(
      sql("CREATE TRIGGER refuse_m3 BEFORE INSERT ON mailboxes WHEN NEW.id = 'm3' "
          "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END"));

  auto failed = pass();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("refused for the test"), std::string::npos) << failed.error().message();
  // The third request was answered while the second iteration was written.
  EXPECT_EQ(calls(), (Ids{"Mailbox/changes", "Mailbox/get", "Mailbox/get", "Mailbox/changes", "Mailbox/get",
                          "Mailbox/get", "Mailbox/changes", "Mailbox/get", "Mailbox/get"}));
  EXPECT_EQ(mailbox_name("m2"), "Old mail");
  EXPECT_EQ(stored_mailbox_ids(), (Ids{"m1", "m10", "m2"}));
  const auto after_first = stored_state(ObjectType::Mailbox);

  ASSERT_TRUE(sql("DROP TRIGGER refuse_m3"));
  ASSERT_TRUE(pass());
  // The next pass goes on from the last iteration stored.
  EXPECT_EQ(api_bodies_with("\"sinceState\":\"" + after_first.value_or("") + "\""), 2u);
  EXPECT_EQ(stored_mailbox_ids(), (Ids{"m1", "m10", "m2", "m3", "m4"}));
  EXPECT_EQ(stored_state(ObjectType::Mailbox), server->state("Mailbox"));
}

TEST_F(PassTest, AnUnusableStoredStateTurnsIntoAFullRead) {
  struct Case {
    const char* name;
    bool invalid_arguments;
    const char* log;
  } cases[] = {{"cannotCalculateChanges", false, "Mailbox/changes: cannotCalculateChanges; reconciling"},
               {"invalidArguments", true, "Mailbox/changes: stored state refused as invalid; reconciling"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_options.invalid_state_is_invalid_arguments = c.invalid_arguments;
    start_server();
    use_config({});
    put_mailbox("m1", "Inbox", "inbox");
    calls();
    // A state from before the server's change log begins (the fake answers
    // a malformed one with the error under test).
    const char* state = c.invalid_arguments ? "not-a-state" : "0";
    ASSERT_TRUE(await(store->put_sync_state(kAccount, ObjectType::Mailbox, state, std::nullopt)));
    put_mailbox("m7", "New");
    server->truncate_change_log("Mailbox");
    ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::MAILBOX)));
    EXPECT_EQ(calls(), (Ids{"Mailbox/changes", "Mailbox/get", "Mailbox/get", "Mailbox/get"}));
    EXPECT_EQ(logs.count({c.log}), 1u);
    EXPECT_EQ(stored_state(ObjectType::Mailbox), server->state("Mailbox"));
    auto ids = stored_mailbox_ids();
    EXPECT_TRUE(std::find(ids.begin(), ids.end(), "m7") != ids.end());
  }
}

StepResult note_ran(std::shared_ptr<int> ran) {
  ++*ran;
  co_return StepOk{};
}

TEST_F(PassTest, InvalidArgumentsThatDoNotNameTheStateLeadToAFullReadAtMostOnceADay) {
  ASSERT_TRUE(pass());
  calls();
  // The changes call rides with its two gets; a full read adds one get.
  const Ids refused = {"Mailbox/changes", "Mailbox/get", "Mailbox/get"};
  const Ids full_read = {"Mailbox/changes", "Mailbox/get", "Mailbox/get", "Mailbox/get"};
  const struct Case {
    const char* description;
    bool names_state;
  } cases[] = {{"maxChanges is too large", false}, {"unknown sinceState", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    server->fail_method("Mailbox/changes", "invalidArguments", c.description);
    // The first refusal reads every mailbox.
    ASSERT_TRUE(pass());
    EXPECT_EQ(calls(), full_read);
    // Again within the day: a full read only when the error names the state.
    advance(std::chrono::hours(23));
    if (c.names_state) {
      ASSERT_TRUE(pass());
      EXPECT_EQ(calls(), full_read);
    } else {
      auto failed = pass();
      ASSERT_FALSE(failed);
      ASSERT_NE(failed.error().method(), nullptr);
      EXPECT_EQ(calls(), refused);
      EXPECT_EQ(logs.count({"Mailbox/changes: invalidArguments again; not reconciling again today"}), 1u);
      // A day after the last full read it counts again.
      advance(std::chrono::hours(1));
      ASSERT_TRUE(pass());
      EXPECT_EQ(calls(), full_read);
    }
    advance(std::chrono::hours(25));
  }
  server->fail_method("Mailbox/changes", "");
}

TEST_F(PassTest, AnyOtherMethodErrorFailsThePassBeforeTheLaterSteps) {
  ASSERT_TRUE(pass());
  server->set_method("Mailbox/changes",
                     [](testing::MethodContext&) { return testing::MethodResult::error("serverFail"); });
  auto ran = std::make_shared<int>(0);
  SyncSteps with_later = *steps;
  with_later.pass.insert(
      with_later.pass.end() - 1,
      SyncStep{.name = "later", .run = [ran](AccountCtx&, PassChanges&, bool) { return note_ran(ran); }});
  auto failed = await(sync_pass(*ctx, ObjectTypes::all(), with_later));
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().method(), nullptr);
  EXPECT_EQ(failed.error().message(), "jmap method: method error serverFail: (no description)");
  EXPECT_EQ(*ran, 0);
}

StepResult fail_with(SyncError error) { co_return std::unexpected(std::move(error)); }

TEST_F(PassTest, AStepThatKeepsFailingNoLongerHoldsBackTheLaterStepsOnTheRetry) {
  const struct Case {
    const char* name;
    SyncError error;
    bool later_runs_on_retry;
  } cases[] = {
      {"method error", SyncError(jmap::MethodError{jmap::MethodError::Server{"invalidArguments", std::nullopt}}), true},
      {"protocol error", SyncError::protocol("unreadable"), true},
      {"transport failure", SyncError(jmap::JmapError::http(http::Error{http::Error::Kind::connect, "refused"})),
       false},
      {"store failure", SyncError(store::StoreError::closed()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_config({});
    auto ran = std::make_shared<int>(0);
    auto fails = std::make_shared<bool>(true);
    SyncSteps with_failing = *steps;
    const SyncError error = c.error;
    with_failing.pass.insert(with_failing.pass.begin(),
                             SyncStep{.name = "failing", .run = [fails, error](AccountCtx&, PassChanges&, bool) {
                                        return *fails ? fail_with(error) : note_ran(std::make_shared<int>(0));
                                      }});
    with_failing.pass.insert(
        with_failing.pass.end() - 1,
        SyncStep{.name = "later", .run = [ran](AccountCtx&, PassChanges&, bool) { return note_ran(ran); }});

    const std::size_t warned = logs.count({"sync step failed again; going on with the later steps", "step=failing"});
    auto first = await(sync_pass(*ctx, ObjectTypes::all(), with_failing));
    ASSERT_FALSE(first);
    EXPECT_EQ(*ran, 0);
    // The retry goes past the step when it fails again, and still reports it.
    auto retry = await(sync_pass(*ctx, ObjectTypes::all(), with_failing));
    ASSERT_FALSE(retry);
    EXPECT_EQ(retry.error(), c.error);
    EXPECT_EQ(*ran, c.later_runs_on_retry ? 1 : 0);
    EXPECT_EQ(logs.count({"sync step failed again; going on with the later steps", "step=failing"}) - warned,
              c.later_runs_on_retry ? 1u : 0u);
    // Once it succeeds, a later failure of it ends the pass again first.
    *fails = false;
    ASSERT_TRUE(await(sync_pass(*ctx, ObjectTypes::all(), with_failing)));
    *fails = true;
    const int before = *ran;
    EXPECT_FALSE(await(sync_pass(*ctx, ObjectTypes::all(), with_failing)));
    EXPECT_EQ(*ran, before);
  }
}

TEST_F(PassTest, MoreChangesWithoutANewStateIsAProtocolErrorNotALoop) {
  ASSERT_TRUE(pass());
  calls();
  server->set_method("Mailbox/changes", [](testing::MethodContext& c) {
    const std::string since = *c.args.find("sinceState")->if_string();
    return testing::MethodResult::ok(object_of(R"({"accountId":")" + c.account_id + R"(","oldState":")" + since +
                                               R"(","newState":")" + since +
                                               R"(","hasMoreChanges":true,"created":[],"updated":[],"destroyed":[]})"));
  });
  auto failed = pass();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), SyncError::Kind::Protocol);
  EXPECT_EQ(calls(), (Ids{"Mailbox/changes", "Mailbox/get", "Mailbox/get"}));
}

TEST_F(PassTest, MoreMailboxesThanOneGetMayNameAreListedAndFetchedInChunks) {
  server_options.max_objects_in_get = 2;
  server_options.max_query_limit = 2;
  server_options.refuse_null_ids_over_limit = true;
  start_server();
  use_config({});
  for (const char* id : {"m1", "m2", "m3", "m4", "m5"}) put_mailbox(id, std::string("Box ") + id);

  ASSERT_TRUE(pass());
  // The refused read of all, the state, the listing in windows of two, the
  // gets of at most two.
  const Ids first = calls();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "Mailbox/get");
  EXPECT_EQ(std::count(first.begin(), first.end(), "Mailbox/query"), 3);
  for (const auto& r : server->http().requests()) {
    if (r.method != "POST") continue;
    auto body = json::parse(r.body);
    ASSERT_TRUE(body);
    for (const auto& call : *body->find("methodCalls")->if_array()) {
      const json::Value* ids = call.if_array()->at(1).find("ids");
      if (ids && ids->if_array()) {
        EXPECT_LE(ids->if_array()->size(), 2u);
      }
    }
  }
  EXPECT_EQ(stored_mailbox_ids(), (Ids{"m1", "m2", "m3", "m4", "m5"}));
  EXPECT_EQ(stored_state(ObjectType::Mailbox), server->state("Mailbox"));

  // A mailbox gone on the server leaves the store on the next full read.
  server->destroy("Mailbox", "m3");
  ASSERT_TRUE(await(sync_pass(*ctx, ObjectTypes::all(), *steps, ObjectTypes(ObjectTypes::MAILBOX))));
  EXPECT_EQ(stored_mailbox_ids(), (Ids{"m1", "m2", "m4", "m5"}));
}

TEST_F(PassTest, AnUnreadableMailboxIsSkippedWithAWarningAndNotDeleted) {
  ASSERT_TRUE(pass());
  announced();
  server->put("Mailbox", "m2", object_of(R"({"name":"Archive","sortOrder":"high"})"));
  put_mailbox("m3", "Receipts");
  ASSERT_TRUE(pass());
  EXPECT_EQ(stored_mailbox_ids(), (Ids{"m1", "m10", "m2", "m3"}));
  EXPECT_EQ(mailbox_name("m2"), "Archive");
  EXPECT_EQ(logs.count({"unreadable object in get response skipped", "method=Mailbox/get", "id=m2", "index=0"}), 1u);
  EXPECT_EQ(stored_state(ObjectType::Mailbox), server->state("Mailbox"));
  EXPECT_EQ(announced().at(0).mailbox_ids, Ids{"m3"});

  // A full read spares the unreadable mailbox and deletes what is gone.
  server->destroy("Mailbox", "m10");
  ASSERT_TRUE(await(store->put_sync_state(kAccount, ObjectType::Mailbox, std::nullopt, std::nullopt)));
  ASSERT_TRUE(pass());
  EXPECT_EQ(stored_mailbox_ids(), (Ids{"m1", "m2", "m3"}));
}

TEST_F(PassTest, StepsRunOnlyForTheKindsAskedAndTheCapabilitiesTheAccountHas) {
  auto ran = std::make_shared<int>(0);
  SyncSteps gated = *steps;
  gated.pass.insert(gated.pass.end() - 1,
                    SyncStep{.name = "contacts",
                             .kinds = ObjectTypes(ObjectTypes::CONTACT_CARD),
                             .capability = std::string(jmap::contacts_capability),
                             .skip_message = "account lacks the contacts capability; skipping ContactCard sync",
                             .run = [ran](AccountCtx&, PassChanges&, bool) { return note_ran(ran); }});
  // Without MAILBOX: no mailbox request at all; without CONTACT_CARD the
  // contacts step is not even considered.
  ASSERT_TRUE(await(sync_pass(*ctx, ObjectTypes(ObjectTypes::EMAIL), gated)));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(logs.count({"skipping ContactCard sync"}), 0u);
  // With it, the account without the capability skips it.
  ASSERT_TRUE(await(sync_pass(*ctx, ObjectTypes(ObjectTypes::CONTACT_CARD), gated)));
  EXPECT_EQ(logs.count({"account lacks the contacts capability; skipping ContactCard sync", kAccount}), 1u);
  EXPECT_EQ(*ran, 0);
  EXPECT_TRUE(announced().empty());

  // The same step runs for an account that has the capability.
  server_options.contacts = true;
  start_server();
  use_config({});
  ASSERT_TRUE(await(sync_pass(*ctx, ObjectTypes(ObjectTypes::CONTACT_CARD), gated)));
  EXPECT_EQ(*ran, 1);
}

TEST_F(PassTest, ChangesNoStepCanNameAnnounceEveryStoredMailbox) {
  SyncSteps marking;
  marking.pass.push_back({.name = "marks", .run = [](AccountCtx&, PassChanges& changes, bool) -> StepResult {
                            changes.all_mailboxes_changed = true;
                            changes.changed_mailbox_ids.insert("gone");
                            co_return StepOk{};
                          }});
  ASSERT_TRUE(await(sync_pass(*ctx, ObjectTypes::all(), marking)));
  EXPECT_EQ(announced().at(0).mailbox_ids, Ids{"gone"});  // nothing stored yet
  ASSERT_TRUE(pass(ObjectTypes(ObjectTypes::MAILBOX)));
  announced();
  ASSERT_TRUE(await(sync_pass(*ctx, ObjectTypes::all(), marking)));
  EXPECT_EQ(announced().at(0).mailbox_ids, (Ids{"gone", "m1", "m10", "m2"}));
}

}  // namespace
}  // namespace vantle::sync::test
