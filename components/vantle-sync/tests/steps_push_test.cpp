// The push of queued local mail changes against the fake server and a real
// store: acknowledged runs, refusals reverted to the server's version and
// dropped, failures that put the run back into the queue, request limits.
#include <gtest/gtest.h>

#include <vantle/json/record.hpp>
#include <vantle/sync/convert.hpp>
#include <vantle/sync/pass.hpp>
#include <vantle/sync/steps_push.hpp>

#include <vantle/test/sync_fixture.hpp>

namespace vantle::sync::test {
namespace {

using Ids = std::vector<std::string>;

class PushOpsTest : public SyncFixture {
 protected:
  std::unique_ptr<AccountCtx> ctx;
  std::optional<base::BroadcastReceiver<SyncEvent>> events;
  PassChanges changes;

  void TearDown() override {
    events.reset();
    ctx.reset();
    SyncFixture::TearDown();
  }

  // The server and the local copy hold the same e-mails, all unread in A.
  void start(std::vector<std::string> emails) {
    start_server();
    ctx = make_ctx();
    events.emplace(ctx->events.subscribe());
    put_stored_mailbox("A", "Inbox", jmap::MailboxRole::Inbox);
    put_stored_mailbox("B", "Archive", jmap::MailboxRole::Archive);
    store::SyncBatch batch;
    std::vector<jmap::JmapEmail> fetched;
    for (const auto& id : emails) {
      const std::string text = R"({"id":")" + id + R"(","blobId":"b-)" + id + R"(","threadId":"t-)" + id +
                               R"(","receivedAt":"2024-05-01T10:00:00Z","mailboxIds":{"A":true},"keywords":{},)"
                               R"("subject":"Hello )" +
                               id + R"(","from":[{"email":"bob@example.test"}],"size":10})";
      server->put("Email", id, object_of(text));
      auto email = json::deserialize_record_from_text<jmap::JmapEmail>(text);
      ASSERT_TRUE(email) << email.error().display();
      fetched.push_back(std::move(*email));
    }
    batch.emails = email_rows(fetched);
    ASSERT_TRUE(await(store->apply_batch(kAccount, std::move(batch))));
  }

  std::expected<void, SyncError> push() { return await(push_pending_ops(*ctx, changes)); }

  std::vector<std::int64_t> queued() {
    auto ops = await(store->list_pending_ops(kAccount));
    EXPECT_TRUE(ops);
    std::vector<std::int64_t> ids;
    if (ops)
      for (const auto& op : *ops) ids.push_back(op.id);
    return ids;
  }
  std::int64_t queue(asio::awaitable<std::expected<std::int64_t, store::StoreError>> change) {
    auto id = await(std::move(change));
    EXPECT_TRUE(id);
    return id ? *id : -1;
  }

  bool locally_flagged(const std::string& id) {
    auto m = await(store->get_message(kAccount, id));
    EXPECT_TRUE(m && *m) << id;
    return m && *m && (*m)->is_flagged;
  }
  bool stored(const std::string& id) {
    auto m = await(store->get_message(kAccount, id));
    EXPECT_TRUE(m);
    return m && *m;
  }
  Ids local_mailbox(const std::string& mailbox) {
    auto page = await(store->list_messages(kAccount, mailbox, std::nullopt, 100, false));
    EXPECT_TRUE(page);
    Ids ids;
    if (page)
      for (const auto& m : page->items) ids.push_back(m.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The member of the e-mail on the server, as compact JSON.
  std::string on_server(const std::string& id, const std::string& member) {
    auto o = server->object("Email", id);
    if (!o) return "(gone)";
    const json::Value* v = o->find(member);
    return v ? *json::write(*v) : "(none)";
  }
  std::vector<std::string> rejections() {
    std::vector<std::string> out;
    for (const auto& e : drain(*events))
      if (auto* r = e.as<SyncEvent::OpRejected>()) {
        EXPECT_EQ(r->account_id, kAccount);
        out.push_back(r->description);
      }
    return out;
  }
  // Each API request as its list of (method, number of ids it carries).
  std::vector<std::vector<std::pair<std::string, std::size_t>>> requests() {
    std::vector<std::vector<std::pair<std::string, std::size_t>>> out;
    for (const auto& r : server->http().requests()) {
      if (r.method != "POST") continue;
      auto body = json::parse(r.body);
      EXPECT_TRUE(body);
      if (!body) continue;
      auto& request = out.emplace_back();
      for (const auto& call : *body->find("methodCalls")->if_array()) {
        const auto& parts = *call.if_array();
        const json::Value& args = parts[1];
        std::size_t n = 0;
        for (const char* member : {"update", "ids", "destroy"}) {
          const json::Value* v = args.find(member);
          if (!v) continue;
          n += v->if_object() ? v->if_object()->size() : v->if_array() ? v->if_array()->size() : 0;
        }
        request.emplace_back(*parts[0].if_string(), n);
      }
    }
    return out;
  }
};

TEST_F(PushOpsTest, AKeywordChangeAndAMoveAreSentInOneCallAndLeaveTheQueue) {
  start({"e1", "e2"});
  queue(store->set_keywords(kAccount, {"e1"}, {"$flagged"}, {}));
  queue(store->move_emails(kAccount, {"e2"}, "A", "B"));

  ASSERT_TRUE(push());
  // The move's target is asked for first: the stored mailboxes may be older
  // than its removal on the server.
  EXPECT_EQ(server->api_method_calls(), (Ids{"Mailbox/get", "Email/set"}));
  EXPECT_EQ(on_server("e1", "keywords"), R"({"$flagged":true})");
  EXPECT_EQ(on_server("e2", "mailboxIds"), R"({"B":true})");
  EXPECT_EQ(queued(), std::vector<std::int64_t>{});
  EXPECT_EQ(await(store->requeue_inflight(kAccount)).value_or(99), 0u);
  EXPECT_TRUE(locally_flagged("e1"));
  EXPECT_EQ(local_mailbox("B"), Ids{"e2"});
  EXPECT_EQ(rejections(), Ids{});
  EXPECT_EQ(logs.count({"pushing pending-op batch", "op_types=keywords,move", "chunks=1"}), 1u);

  // Nothing is left to send.
  ASSERT_TRUE(push());
  EXPECT_EQ(server->api_method_calls().size(), 2u);
}

TEST_F(PushOpsTest, AMoveIntoAFolderTheServerNoLongerHasIsRevertedReportedAndNeverSent) {
  start({"e1", "e2", "e3", "e4"});
  put_stored_mailbox("P", "Projects", std::nullopt);
  put_stored_mailbox("Q", "Receipts", std::nullopt);
  queue(store->move_emails(kAccount, {"e1", "e2"}, "A", "P"));
  queue(store->set_keywords(kAccount, {"e3"}, {"$flagged"}, {}));
  queue(store->move_emails(kAccount, {"e4"}, "A", "B"));
  queue(store->move_emails(kAccount, {"e3"}, "A", "Q"));
  // Another device removes both folders before this one's changes reach the
  // server; a server sets e1's only mailbox to the destroyed one and then
  // deletes e1 as being in no mailbox.
  server->destroy("Mailbox", "P");
  server->destroy("Mailbox", "Q");
  ASSERT_EQ(local_mailbox("P"), (Ids{"e1", "e2"}));

  ASSERT_TRUE(push());
  EXPECT_EQ(rejections(),
            Ids{R"(the folders "Projects" and "Receipts" no longer exist; 3 messages stay where they were)"});
  EXPECT_EQ(logs.count({"queued moves into mailboxes the server no longer has; not sent", "mailboxes=P,Q", "emails=3"}),
            1u);
  // Only the other changes went out.
  for (const auto& id : {"e1", "e2", "e3"}) EXPECT_EQ(on_server(id, "mailboxIds"), R"({"A":true})") << id;
  EXPECT_EQ(on_server("e3", "keywords"), R"({"$flagged":true})");
  EXPECT_EQ(on_server("e4", "mailboxIds"), R"({"B":true})");
  for (const auto& request : requests())
    for (const auto& [method, n] : request) EXPECT_TRUE(method != "Email/set" || n == 2) << method << " " << n;
  // Locally the mail is back where the server has it.
  EXPECT_EQ(local_mailbox("A"), (Ids{"e1", "e2", "e3"}));
  EXPECT_EQ(local_mailbox("P"), Ids{});
  EXPECT_TRUE(changes.changed_mailbox_ids.contains("A"));
  EXPECT_TRUE(changes.changed_mailbox_ids.contains("P"));
  EXPECT_EQ(queued(), std::vector<std::int64_t>{});

  // A folder removed only locally, still on the server, takes its moves.
  put_stored_mailbox("R", "Later", std::nullopt);
  queue(store->move_emails(kAccount, {"e2"}, "A", "R"));
  ASSERT_TRUE(push());
  EXPECT_EQ(on_server("e2", "mailboxIds"), R"({"R":true})");
  EXPECT_EQ(rejections(), Ids{});
}

// The undo of a move out of a folder another device then removed: the
// server would take the restore ("updated") and delete the e-mails as being
// in no mailbox. A restore that adds only gone folders is never sent; one
// that adds a folder still there goes without the gone one.
TEST_F(PushOpsTest, ARestoreIntoAFolderTheServerNoLongerHasIsRevertedReportedAndNeverSent) {
  start({"e1", "e2", "e3"});
  put_stored_mailbox("P", "Projects", std::nullopt);
  // Moved into the archive, and pushed.
  queue(store->move_emails(kAccount, {"e1", "e2", "e3"}, "A", "B"));
  ASSERT_TRUE(push());
  for (const auto& id : {"e1", "e2", "e3"}) ASSERT_EQ(on_server(id, "mailboxIds"), R"({"B":true})") << id;
  server->destroy_mailbox("P");
  // An undo, queued before this device has heard of the removal: e1 and e2
  // back into Projects alone, e3 into Projects and the inbox.
  auto restore = await(store->change_mailboxes(
      kAccount, {store::MailboxesOp{{"e1", "e2"}, {"P"}, {"B"}}, store::MailboxesOp{{"e3"}, {"A", "P"}, {"B"}}}));
  ASSERT_TRUE(restore);
  ASSERT_EQ(local_mailbox("P"), (Ids{"e1", "e2", "e3"}));

  ASSERT_TRUE(push());
  EXPECT_EQ(rejections(), Ids{R"(the folder "Projects" no longer exists; 2 messages stay where they were)"});
  EXPECT_EQ(on_server("e1", "mailboxIds"), R"({"B":true})");
  EXPECT_EQ(on_server("e2", "mailboxIds"), R"({"B":true})");
  EXPECT_EQ(on_server("e3", "mailboxIds"), R"({"A":true})");
  EXPECT_EQ(local_mailbox("B"), (Ids{"e1", "e2"}));
  EXPECT_EQ(queued(), std::vector<std::int64_t>{});
  for (const auto& r : server->http().requests())
    EXPECT_EQ(r.body.find(R"("mailboxIds/P":true)"), std::string::npos) << r.body;
}

// The same undo when a pass has already taken the folder out of the local
// copy (by its changes, or by a full listing) before the undo goes out: the
// user is told of it by its name, never by the server's id for it.
TEST_F(PushOpsTest, ARestoreIntoAFolderAPassHasRemovedNamesTheFolder) {
  start({"e1", "e2"});
  put_stored_mailbox("P", "Projects", std::nullopt);
  put_stored_mailbox("Q", "Receipts", std::nullopt);
  ASSERT_TRUE(await(sync_mailboxes(*ctx, changes, true)));
  // Filed into the two folders, then archived out of them, all pushed.
  queue(store->move_emails(kAccount, {"e1"}, "A", "P"));
  queue(store->move_emails(kAccount, {"e2"}, "A", "Q"));
  ASSERT_TRUE(push());
  queue(store->move_emails(kAccount, {"e1"}, "P", "B"));
  queue(store->move_emails(kAccount, {"e2"}, "Q", "B"));
  ASSERT_TRUE(push());
  server->destroy_mailbox("P");
  server->destroy_mailbox("Q");
  ASSERT_TRUE(await(store->change_mailboxes(kAccount, {store::MailboxesOp{{"e1"}, {"P"}, {"B"}}})));
  ASSERT_TRUE(await(sync_mailboxes(*ctx, changes, false)));  // by the server's changes
  ASSERT_TRUE(await(store->change_mailboxes(kAccount, {store::MailboxesOp{{"e2"}, {"Q"}, {"B"}}})));
  ASSERT_TRUE(await(sync_mailboxes(*ctx, changes, true)));  // by a full listing
  ASSERT_EQ(stored_mailbox_ids(), (Ids{"A", "B"}));
  rejections();

  ASSERT_TRUE(push());
  EXPECT_EQ(rejections(),
            Ids{R"(the folders "Projects" and "Receipts" no longer exist; 2 messages stay where they were)"});
  EXPECT_EQ(on_server("e1", "mailboxIds"), R"({"B":true})");
  EXPECT_EQ(on_server("e2", "mailboxIds"), R"({"B":true})");
  EXPECT_EQ(local_mailbox("B"), (Ids{"e1", "e2"}));
  EXPECT_EQ(queued(), std::vector<std::int64_t>{});
}

TEST_F(PushOpsTest, WhenTheFoldersCannotBeAskedForTheMovesStayQueuedAndUnsent) {
  start({"e1"});
  const auto op = queue(store->move_emails(kAccount, {"e1"}, "A", "B"));
  server->fault_api_request(server->api_request_count(), testing::Reply::text(500));  // the Mailbox/get
  EXPECT_FALSE(push());
  EXPECT_EQ(queued(), std::vector<std::int64_t>{op});
  EXPECT_EQ(on_server("e1", "mailboxIds"), R"({"A":true})");
  EXPECT_EQ(local_mailbox("B"), Ids{"e1"});
  ASSERT_TRUE(push());
  EXPECT_EQ(on_server("e1", "mailboxIds"), R"({"B":true})");
}

TEST_F(PushOpsTest, ARefusedChangeIsRevertedReportedAndDroppedWhileTheNextRunGoesOn) {
  start({"e1", "e2", "e3", "e4"});
  server->refuse_update("e1", testing::FakeSetError{"forbidden", "read-only mailbox"});
  server->destroy("Email", "e4");  // gone on the server: its update is refused as notFound
  queue(store->set_keywords(kAccount, {"e1", "e2", "e4"}, {"$flagged"}, {}));
  queue(store->destroy_emails(kAccount, {"e3"}));
  ASSERT_FALSE(stored("e3"));

  ASSERT_TRUE(push());
  EXPECT_EQ(server->api_method_calls(), (Ids{"Email/set", "Email/get", "Email/set"}));
  // e4 was destroyed by another device: not a refusal of the user's change.
  EXPECT_EQ(rejections(), Ids{"1 change rejected by the server (forbidden: read-only mailbox); "
                              "1 message is gone from the server (deleted elsewhere); its change was dropped"});
  EXPECT_EQ(logs.count({"server rejected queued mutations; reverted to server truth", "rejected=2"}), 1u);
  // e1 is as the server has it, e4 is gone, e2's accepted change stays.
  EXPECT_FALSE(locally_flagged("e1"));
  EXPECT_FALSE(stored("e4"));
  EXPECT_TRUE(locally_flagged("e2"));
  EXPECT_EQ(on_server("e2", "keywords"), R"({"$flagged":true})");
  EXPECT_EQ(on_server("e3", "id"), "(gone)");
  EXPECT_EQ(local_mailbox("A"), (Ids{"e1", "e2"}));
  EXPECT_TRUE(changes.changed_mailbox_ids.contains("A"));
  EXPECT_EQ(queued(), std::vector<std::int64_t>{});
  EXPECT_EQ(await(store->requeue_inflight(kAccount)).value_or(99), 0u);

  // A destruction of an e-mail already gone is no refusal: it is done.
  server->destroy("Email", "e2");
  queue(store->destroy_emails(kAccount, {"e2"}));
  ASSERT_TRUE(push());
  EXPECT_EQ(rejections(), Ids{});
  EXPECT_FALSE(stored("e2"));
  EXPECT_EQ(queued(), std::vector<std::int64_t>{});

  // The refused operation is not sent again.
  ASSERT_TRUE(push());
  EXPECT_EQ(server->api_method_calls().size(), 4u);
}

TEST_F(PushOpsTest, ARequestOrAnAnswerThatFailsPutsTheRunBackIntoTheQueue) {
  start({"e1", "e2", "e3"});
  const struct Case {
    const char* name;
    testing::Reply reply;
  } cases[] = {
      {"server error status", testing::Reply::text(503)},
      {"connection reset",
       [] {
         testing::Reply r;
         r.fault = testing::Reply::Fault::reset;
         return r;
       }()},
      {"method error", testing::Reply::json(R"({"methodResponses":[["error",{"type":"serverFail"},"c0"]],)"
                                            R"("sessionState":"s0"})")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "e" + std::to_string(++n);
    const auto op = queue(store->set_keywords(kAccount, {id}, {"$flagged"}, {}));
    server->fault_api_request(server->api_request_count(), c.reply);
    EXPECT_FALSE(push());
    EXPECT_EQ(queued(), std::vector<std::int64_t>{op});
    EXPECT_EQ(on_server(id, "keywords"), "{}");
    EXPECT_TRUE(locally_flagged(id));
    EXPECT_EQ(rejections(), Ids{});

    ASSERT_TRUE(push());
    EXPECT_EQ(on_server(id, "keywords"), R"({"$flagged":true})");
    EXPECT_EQ(queued(), std::vector<std::int64_t>{});
  }
}

TEST_F(PushOpsTest, ACallTheServerRefusesAsAWholeIsRevertedUnlessItIsTheServersOwnFault) {
  start({"e1", "e2", "e3", "e4", "e5", "e6"});
  const struct Case {
    const char* error_type;
    bool requeued;
    const char* rejection;
  } cases[] = {
      {"invalidArguments", false, "1 change rejected by the server (invalidArguments: refused)"},
      {"forbidden", false, "1 change rejected by the server (forbidden: refused)"},
      {"accountReadOnly", false, "1 change rejected by the server (accountReadOnly: refused)"},
      {"unknownMethod", false, "1 change rejected by the server (unknownMethod: refused)"},
      {"serverUnavailable", true, nullptr},
      {"serverFail", true, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_type);
    const std::string id = "e" + std::to_string(++n);
    const auto op = queue(store->set_keywords(kAccount, {id}, {"$flagged"}, {}));
    server->fail_method("Email/set", c.error_type, "refused");
    if (c.requeued) {
      EXPECT_FALSE(push());
      EXPECT_EQ(queued(), std::vector<std::int64_t>{op});
      EXPECT_TRUE(locally_flagged(id));
      EXPECT_EQ(rejections(), Ids{});
    } else {
      ASSERT_TRUE(push());
      EXPECT_EQ(queued(), std::vector<std::int64_t>{});
      EXPECT_FALSE(locally_flagged(id));
      EXPECT_EQ(rejections(), Ids{c.rejection});
    }
    server->fail_method("Email/set", "");
    ASSERT_TRUE(push());
    EXPECT_EQ(on_server(id, "keywords"), c.requeued ? R"({"$flagged":true})" : "{}");
    EXPECT_EQ(queued(), std::vector<std::int64_t>{});
  }
}

TEST_F(PushOpsTest, ACallTooLargeForTheServerIsSentInHalves) {
  server_options.set_too_large_above = 2;
  const Ids emails = {"e1", "e2", "e3", "e4", "e5"};
  start(emails);
  queue(store->set_keywords(kAccount, emails, {"$seen"}, {}));

  ASSERT_TRUE(push());
  using Request = std::vector<std::pair<std::string, std::size_t>>;
  // 5 refused, then 2 | 3 refused, then 1 | 2.
  EXPECT_EQ(requests(),
            (std::vector<Request>{
                {{"Email/set", 5}}, {{"Email/set", 2}}, {{"Email/set", 3}}, {{"Email/set", 1}}, {{"Email/set", 2}}}));
  for (const auto& id : emails) EXPECT_EQ(on_server(id, "keywords"), R"({"$seen":true})") << id;
  EXPECT_EQ(rejections(), Ids{});
  EXPECT_EQ(queued(), std::vector<std::int64_t>{});
}

TEST_F(PushOpsTest, WhenTheServersVersionCannotBeFetchedTheRefusedChangeStaysQueued) {
  start({"e1"});
  server->refuse_update("e1", testing::FakeSetError{"forbidden", std::nullopt});
  const auto op = queue(store->set_keywords(kAccount, {"e1"}, {"$flagged"}, {}));
  server->fault_api_request(1, testing::Reply::text(500));  // the Email/get after the Email/set

  EXPECT_FALSE(push());
  EXPECT_EQ(queued(), std::vector<std::int64_t>{op});
  EXPECT_TRUE(locally_flagged("e1"));
  EXPECT_EQ(rejections(), Ids{});

  // The next pass sends it again, and this time the revert completes.
  ASSERT_TRUE(push());
  EXPECT_FALSE(locally_flagged("e1"));
  EXPECT_EQ(rejections(), Ids{"1 change rejected by the server (forbidden)"});
  EXPECT_EQ(queued(), std::vector<std::int64_t>{});
}

TEST_F(PushOpsTest, CallsStayWithinTheServersLimits) {
  server_options.max_objects_in_set = 2;
  server_options.max_objects_in_get = 2;
  server_options.max_calls_in_request = 2;
  const Ids emails = {"e1", "e2", "e3", "e4", "e5"};
  start(emails);
  for (const auto& id : emails) server->refuse_update(id, testing::FakeSetError{"forbidden", std::nullopt});
  queue(store->set_keywords(kAccount, emails, {"$seen"}, {}));

  ASSERT_TRUE(push());
  using Request = std::vector<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(requests(), (std::vector<Request>{{{"Email/set", 2}},
                                              {{"Email/set", 2}},
                                              {{"Email/set", 1}},
                                              {{"Email/get", 2}, {"Email/get", 2}},
                                              {{"Email/get", 1}}}));
  EXPECT_EQ(rejections(), Ids{"5 changes rejected by the server (forbidden)"});
  EXPECT_EQ(local_mailbox("A"), emails);
  for (const auto& id : emails) {
    auto m = await(store->get_message(kAccount, id));
    ASSERT_TRUE(m && *m);
    EXPECT_FALSE((*m)->is_seen) << id;
  }
}

TEST_F(PushOpsTest, TheServersVersionsOfRefusedChangesAreFetchedInRequestsWithinItsSizeLimit) {
  // 100 refused e-mails whose ids fill more than one request may carry:
  // one get of them all would be refused, and the revert with it on every
  // pass.
  server_options.max_size_request = 6000;
  server_options.max_objects_in_set = 20;
  Ids emails;
  for (int i = 0; i < 100; ++i) emails.push_back("e" + std::to_string(1000 + i) + std::string(55, 'x'));
  start(emails);
  for (const auto& id : emails) server->refuse_update(id, testing::FakeSetError{"forbidden", std::nullopt});
  queue(store->set_keywords(kAccount, emails, {"$flagged"}, {}));

  ASSERT_TRUE(push());
  EXPECT_EQ(rejections(), Ids{"100 changes rejected by the server (forbidden)"});
  EXPECT_EQ(queued(), std::vector<std::int64_t>{});
  for (const auto& id : emails) EXPECT_FALSE(locally_flagged(id)) << id;
  std::size_t fetched = 0, get_requests = 0;
  for (const auto& request : requests()) {
    if (request.front().first != "Email/get") continue;
    ++get_requests;
    for (const auto& [method, ids] : request) fetched += ids;
  }
  EXPECT_EQ(fetched, emails.size());
  EXPECT_GT(get_requests, 1u);
  for (const auto& r : server->http().requests()) EXPECT_LE(r.body.size(), 6000u);
}

// Changes of more e-mails with long ids than one request may carry: the
// Email/set calls are cut to the server's maxSizeRequest as well as to its
// maxObjectsInSet (one call of them all was refused as too large, and the
// run sent again on every pass, holding every later change back).
TEST_F(PushOpsTest, EmailSetCallsAreCutToTheServersRequestSizeLimit) {
  server_options.max_size_request = 6000;
  Ids emails;
  for (int i = 0; i < 100; ++i) emails.push_back("e" + std::to_string(1000 + i) + std::string(55, 'x'));
  start(emails);
  const Ids flagged(emails.begin(), emails.begin() + 60);
  const Ids destroyed(emails.begin() + 60, emails.end());
  queue(store->set_keywords(kAccount, flagged, {"$flagged", "$seen"}, {}));
  queue(store->destroy_emails(kAccount, destroyed));

  ASSERT_TRUE(push());
  EXPECT_EQ(queued(), std::vector<std::int64_t>{});
  std::size_t updates = 0, destroys = 0, sets = 0;
  for (const auto& r : server->http().requests()) {
    if (r.method != "POST") continue;
    EXPECT_LE(r.body.size(), 6000u);
    auto body = json::parse(r.body);
    ASSERT_TRUE(body);
    for (const auto& call : *body->find("methodCalls")->if_array()) {
      const json::Value& args = call.if_array()->at(1);
      if (*call.if_array()->at(0).if_string() != "Email/set") continue;
      ++sets;
      if (const json::Value* u = args.find("update")) updates += u->if_object()->size();
      if (const json::Value* d = args.find("destroy")) destroys += d->if_array()->size();
    }
  }
  EXPECT_EQ(updates, flagged.size());
  EXPECT_EQ(destroys, destroyed.size());
  EXPECT_GE(sets, 4u);
  for (const auto& id : flagged) EXPECT_EQ(on_server(id, "keywords"), R"({"$flagged":true,"$seen":true})") << id;
  for (const auto& id : destroyed) EXPECT_FALSE(server->object("Email", id)) << id;
  EXPECT_EQ(rejections(), Ids{});
}

TEST_F(PushOpsTest, AFailedLaterChunkSendsTheWholeRunAgain) {
  server_options.max_objects_in_set = 1;
  start({"e1", "e2"});
  const auto op = queue(store->set_keywords(kAccount, {"e1", "e2"}, {"$flagged"}, {}));
  server->fault_api_request(1, testing::Reply::text(503));

  EXPECT_FALSE(push());
  EXPECT_EQ(on_server("e1", "keywords"), R"({"$flagged":true})");
  EXPECT_EQ(queued(), std::vector<std::int64_t>{op});
  ASSERT_TRUE(push());
  EXPECT_EQ(server->api_request_count(), 4u);  // e1, e2 (failed), then e1 and e2 again
  EXPECT_EQ(on_server("e2", "keywords"), R"({"$flagged":true})");
  EXPECT_EQ(queued(), std::vector<std::int64_t>{});
}

TEST_F(PushOpsTest, AClosedPushGateSendsNothing) {
  start({"e1"});
  queue(store->set_keywords(kAccount, {"e1"}, {"$flagged"}, {}));
  SyncConfig gated;
  gated.push_gate = [] { return false; };
  ctx = make_ctx(std::move(gated));
  ASSERT_TRUE(push());
  EXPECT_EQ(server->api_method_calls(), Ids{});
  EXPECT_EQ(queued().size(), 1u);
}

}  // namespace
}  // namespace vantle::sync::test
