// The fake JMAP server's behaviours, driven through the real client: the
// later sync tests rely on each of them.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <vantle/jmap/batch.hpp>
#include <vantle/testing/fake_jmap.hpp>

#include "jmap_test_support.hpp"

namespace vantle::jmap {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeJmapOptions;
using testing::FakeJmapServer;
using testing::Reply;
using vantle::test::run_coro;

using test::get_args;
using test::kAccount;
using test::read_fixture;

// Builds the stored form of an e-mail without an id: the id is given to put separately, and the
// server's replies carry it. The mailbox is a key mapped to true, which is what a patch later adds
// or removes.
json::Object email(std::string received_at, std::string mailbox = "inbox") {
  json::Object boxes;
  boxes.insert_or_assign(std::move(mailbox), true);
  json::Object o;
  o.insert_or_assign("receivedAt", std::move(received_at));
  o.insert_or_assign("mailboxIds", std::move(boxes));
  o.insert_or_assign("keywords", json::Object());
  return o;
}

// Without a maximum the server may answer with all changes at once.
ChangesArgs changes_args(std::string since, std::optional<std::uint32_t> max = std::nullopt) {
  return ChangesArgs{kAccount, std::move(since), max};
}

// Runs one fake server and one connected client on a single io_context. Derived fixtures differ in
// the server options alone, which they pass up through the constructor, because the test framework
// builds a fixture without arguments.
class FakeServerTest : public ::testing::Test {
 protected:
  explicit FakeServerTest(FakeJmapOptions o = {}) : server(std::move(o)) {}
  void SetUp() override {
    // Connecting belongs in SetUp and not in the constructor, since a fatal assertion cannot be
    // used in a constructor.
    client = test::connect_client(io, server);
    ASSERT_TRUE(client);
  }
  // Sends the batch and waits for the reply. The batch is used up, so call ids must be fetched
  // before it is handed over. A failed send is recorded and an empty reply returned, because a
  // fatal assertion does not compile in a function that returns a value; the caller then fails on
  // its lookup.
  BatchResponse send(Batch b) {
    auto r = run_coro(io, std::move(b).send());
    EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error().message());
    return r ? std::move(*r) : BatchResponse{};
  }
  std::expected<ChangesResponse, MethodError> email_changes(std::string since, std::optional<std::uint32_t> max = {}) {
    Batch b(*client);
    // The call id is what later picks this call's response out of the reply.
    auto id = b.email_changes(changes_args(std::move(since), max));
    return read_changes(send(std::move(b)), id, "Email/changes");
  }

  // Members are destroyed in reverse order, so the fixture lets go of the client first, then the
  // server, and the io_context they run on last. Keep this order of declaration.
  asio::io_context io;
  FakeJmapServer server;
  std::shared_ptr<JmapClient> client;
};

TEST_F(FakeServerTest, ChangesWalkRealIntermediateStatesUnderMaxChanges) {
  // Each write moves the state by one: the five creations give states 1 to 5, the update of e1
  // gives 6 and the destruction of e2 gives 7.
  for (int i = 1; i <= 5; ++i) server.put("Email", "e" + std::to_string(i), email("2026-01-0" + std::to_string(i)));
  server.put("Email", "e1", email("2026-02-01"));  // update
  server.destroy("Email", "e2");

  struct Step {
    std::string since, next;
    bool more;
    std::vector<std::string> created, updated, destroyed;
  } steps[] = {
      {"0", "2", true, {"e1", "e2"}, {}, {}},
      {"2", "4", true, {"e3", "e4"}, {}, {}},
      {"4", "6", true, {"e5"}, {"e1"}, {}},
      {"6", "7", false, {}, {}, {"e2"}},
  };
  // Each step starts from the state where the one before ended and takes two changes at most. From
  // 4 that is the creation of e5 and the update of e1, which ends at 6; from 6 one change is left,
  // so no more are announced. The first step still lists e2 as created although it is gone by now,
  // since a step tells only what happened inside its own window.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.since);
    auto c = email_changes(s.since, 2);
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(c->old_state, s.since);
    EXPECT_EQ(c->new_state, s.next);
    EXPECT_EQ(c->has_more_changes, s.more);
    EXPECT_EQ(c->created, s.created);
    EXPECT_EQ(c->updated, s.updated);
    EXPECT_EQ(c->destroyed, s.destroyed);
  }
  // All at once: created then destroyed within the window is no change.
  auto all = email_changes("0");
  ASSERT_TRUE(all.has_value());
  // e1 was created and then updated within the window, and is still listed as created.
  EXPECT_EQ(all->created, (std::vector<std::string>{"e1", "e3", "e4", "e5"}));
  EXPECT_TRUE(all->destroyed.empty());
  EXPECT_EQ(all->new_state, server.state("Email"));
}

TEST_F(FakeServerTest, CannotCalculateChangesFromAForgottenOrMalformedState) {
  server.put("Email", "e1", email("2026-01-01"));
  // The log is cut at state 1, after which e2 moves the state to 2. Of the states tried below, "0"
  // lies before the cut, "garbage" is no state at all and "99" has not been reached yet; the three
  // get the same error.
  server.truncate_change_log("Email");
  server.put("Email", "e2", email("2026-01-02"));
  for (const char* since : {"0", "garbage", "99"}) {
    SCOPED_TRACE(since);
    auto c = email_changes(since);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "method error cannotCalculateChanges: (no description)");
  }
  // The state at the cut itself still works, because the changes after it are all in the log.
  auto fine = email_changes("1");
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->created, std::vector<std::string>{"e2"});
}

class SharedCounterTest : public FakeServerTest {
 protected:
  // With both options on, the object types share one state counter, and a state the server cannot
  // read is refused as an invalid argument.
  SharedCounterTest() : FakeServerTest({.shared_counter = true, .invalid_state_is_invalid_arguments = true}) {}
};

TEST_F(SharedCounterTest, AStateMovesWithoutChangesOfItsOwn) {
  server.put("Email", "e1", email("2026-01-01"));
  // Taken before the two steps below, neither of which touches an e-mail.
  const std::string before = server.state("Email");
  server.put("Mailbox", "m1", json::Object());
  server.bump_shared_counter();
  auto c = email_changes(before);
  ASSERT_TRUE(c.has_value()) << c.error();
  // A new state does not imply a change: the Email state has moved with the shared counter while
  // the three lists are empty. A client has to store the new state even so.
  EXPECT_NE(c->new_state, before);
  EXPECT_EQ(c->new_state, server.state("Mailbox"));
  EXPECT_TRUE(c->created.empty() && c->updated.empty() && c->destroyed.empty());

  auto bad = email_changes("not-a-state");
  ASSERT_FALSE(bad.has_value());
  // The default server answers the same kind of bad state with cannotCalculateChanges, so a client
  // has to cope with either error.
  EXPECT_EQ(bad.error().server()->error_type, "invalidArguments");
}

class ClampedQueryTest : public FakeServerTest {
 protected:
  // Sets the limit low enough for ten e-mails to exceed it.
  ClampedQueryTest() : FakeServerTest({.max_query_limit = 4}) {}
};

TEST_F(ClampedQueryTest, QueriesPageByPositionAnchorAndClampedLimit) {
  // The e-mails get the dates 10 to 19 January, so e9 is the newest. Sorted newest first, e9 is at
  // position 0 and e0 at position 9.
  for (int i = 0; i < 10; ++i) server.put("Email", "e" + std::to_string(i), email("2026-01-1" + std::to_string(i)));
  struct Case {
    const char* name;
    std::optional<std::int64_t> position;
    std::optional<std::string> anchor;
    std::optional<std::int64_t> anchor_offset;
    std::optional<std::uint64_t> limit;
    std::vector<std::string> ids;
    std::uint64_t at;
    std::optional<std::uint64_t> clamped;
  } cases[] = {
      {"newest first", std::nullopt, std::nullopt, std::nullopt, 3, {"e9", "e8", "e7"}, 0, std::nullopt},
      {"by position", 8, std::nullopt, std::nullopt, 4, {"e1", "e0"}, 8, std::nullopt},
      {"from the end", -2, std::nullopt, std::nullopt, 4, {"e1", "e0"}, 8, std::nullopt},
      {"by anchor", std::nullopt, "e5", 1, 2, {"e4", "e3"}, 5, std::nullopt},
      {"limit clamped", std::nullopt, std::nullopt, std::nullopt, 100, {"e9", "e8", "e7", "e6"}, 0, 4},
  };
  // The expected positions follow from ten results. Position -2 counts from the end and becomes 8.
  // The anchor e5 is at index 4, and offset 1 moves the start to 5, which is e4. A limit of 100 is
  // cut to 4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmailQueryArgs q;
    q.account_id = kAccount;
    q.position = c.position;
    q.anchor = c.anchor;
    q.anchor_offset = c.anchor_offset;
    q.limit = c.limit;
    q.calculate_total = true;
    Batch b(*client);
    auto id = b.email_query(q);
    auto r = read_query(send(std::move(b)), id, "Email/query");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->ids, c.ids);
    EXPECT_EQ(r->position, c.at);
    // The total counts every match and does not depend on the page asked for.
    EXPECT_EQ(r->total, 10u);
    // The reply states a limit only when the server lowered the one asked for; a limit of exactly
    // 4 is not lowered, so nothing is stated.
    EXPECT_EQ(r->limit, c.clamped);
  }
}

TEST_F(FakeServerTest, ResolvesResultReferencesAndReportsBrokenOnes) {
  for (int i = 0; i < 4; ++i) server.put("Email", "e" + std::to_string(i), email("2026-01-1" + std::to_string(i)));
  EmailQueryArgs q;
  q.account_id = kAccount;
  q.limit = 2;
  Batch b(*client);
  // The returned call id is what the second call refers to, so the query has to be added first.
  auto query = b.email_query(q);
  EmailGetArgs g;
  g.account_id = kAccount;
  // The ids are filled in by the server from the query's result, which lets both calls travel in
  // one request.
  g.ids_ref = Batch::email_query_ref(query, "/ids");
  g.properties = std::vector<std::string>{"receivedAt"};
  auto get = b.email_get(g);
  GetArgs broken = get_args();
  // No call in this batch has the id c9, so the reference leads nowhere. Only this call may fail
  // for it; the two before it must still be answered.
  broken.ids_ref = Batch::thread_changes_ref("c9", "/created");
  auto bad = b.thread_get(broken);
  auto reply = send(std::move(b));
  auto emails = read_response<GetResponse<json::Value>>(reply, get, "Email/get");
  ASSERT_TRUE(emails.has_value()) << emails.error();
  ASSERT_EQ(emails->list.size(), 2u);
  // The query is cut to two ids, newest first, so the first object is the last one stored.
  EXPECT_EQ(*emails->list[0].find("id")->if_string(), "e3");
  EXPECT_EQ(emails->list[0].find("mailboxIds"), nullptr);  // only the asked properties
  auto thread = read_response<GetResponse<json::Value>>(reply, bad, "Thread/get");
  ASSERT_FALSE(thread.has_value());
  EXPECT_EQ(thread.error().server()->error_type, "invalidResultReference");
  EXPECT_EQ(reply.session_state, "s0");
}

TEST_F(FakeServerTest, SetsPatchesCreatesDestroysAndRefusesPerId) {
  server.put("Email", "e1", email("2026-01-01"));
  server.put("Email", "e2", email("2026-01-02"));
  // The refusal covers updates of e2 and not its destruction, which is why the same id ends up
  // both in not_updated and in destroyed.
  server.refuse_update("e2", {"forbidden", "read-only"});
  SetArgs set;
  set.account_id = kAccount;
  // Each path changes one key of a map and leaves the others alone; null removes the key. The
  // mailbox name with a slash checks that the path is escaped, as otherwise it would point one
  // level deeper.
  set.update["e1"] = PatchObject{{keyword_patch_path("$seen"), true},
                                 {mailbox_patch_path("inbox"), nullptr},
                                 {mailbox_patch_path("arch/ive"), true}};
  set.update["e2"] = PatchObject{{keyword_patch_path("$seen"), true}};
  // An id the server does not have fails by itself and does not stop the other updates. The same
  // holds for the ghost among the ids to destroy.
  set.update["nope"] = PatchObject{{keyword_patch_path("$seen"), true}};
  set.destroy = {"e2", "ghost"};
  Batch b(*client);
  auto id = b.email_set(set);
  auto r = read_email_set(send(std::move(b)), id);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->updated.size(), 1u);
  EXPECT_EQ(r->not_updated.at("e2").type, "forbidden");
  EXPECT_EQ(r->not_updated.at("e2").description, "read-only");
  EXPECT_EQ(r->not_updated.at("nope").type, "notFound");
  EXPECT_EQ(r->destroyed, std::vector<std::string>{"e2"});
  EXPECT_EQ(r->not_destroyed.at("ghost").type, "notFound");
  // Looks at the object the server now stores, since the reply tells which ids were updated but
  // not what became of them.
  auto e1 = server.object("Email", "e1");
  ASSERT_TRUE(e1.has_value());
  EXPECT_TRUE(e1->find("keywords")->find("$seen"));
  EXPECT_EQ(e1->find("mailboxIds")->find("inbox"), nullptr);
  EXPECT_TRUE(e1->find("mailboxIds")->find("arch/ive"));  // "~1" stands for "/"
}

class NullMembersTest : public FakeServerTest {
 protected:
  // Makes the server send null for the members of a set response that have nothing to report.
  NullMembersTest() : FakeServerTest({.null_set_members = true}) {}
};

TEST_F(NullMembersTest, EmptySetMembersComeAsNull) {
  server.put("Email", "e1", email("2026-01-01"));
  SetArgs set;
  set.account_id = kAccount;
  set.update["e1"] = PatchObject{{keyword_patch_path("$flagged"), true}};
  Batch b(*client);
  auto id = b.email_set(set);
  auto reply = send(std::move(b));
  // A reference into the reply, so the reply is kept in a variable for as long as it is used. The
  // raw arguments are checked first to make sure that nulls really came over the wire.
  const json::Value& args = reply.method_responses.at(0).arguments;
  EXPECT_TRUE(args.find("created")->is_null());
  EXPECT_TRUE(args.find("notUpdated")->is_null());
  // The reader must treat those nulls as empty and still find the one update.
  auto r = read_email_set(reply, id);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->updated.size(), 1u);
}

class SmallServerTest : public FakeServerTest {
 protected:
  // Small limits, so that a test can go past them with little data.
  SmallServerTest() : FakeServerTest({.max_calls_in_request = 4, .max_objects_in_get = 64, .refuse_null_ids = true}) {}
};

TEST_F(SmallServerTest, EnforcesItsLimits) {
  // The client holds the limits the server was set up with, so they reached it when it connected.
  EXPECT_EQ(client->limits().max_calls_in_request, 4u);
  EXPECT_EQ(client->limits().max_objects_in_get, 64u);
  Batch b(*client);
  GetArgs many = get_args();
  // One id more than the 64 allowed; the ids need not exist, since the count alone is refused.
  many.ids = std::vector<std::string>(65, "x");
  auto too_many = b.mailbox_get(many);
  EmailGetArgs all;
  all.account_id = kAccount;
  // Leaving the ids unset asks for all objects, which this server is set to refuse.
  auto null_ids = b.email_get(all);
  auto unknown = b.contact_card_get(get_args());
  (void)unknown;
  auto sent = run_coro(io, std::move(b).send());
  // Contacts are not offered: the request as a whole is refused.
  ASSERT_FALSE(sent.has_value());
  // One call of an unsupported kind costs the whole request: the answer is an HTTP error without
  // method responses, so the other two calls get no result of their own.
  EXPECT_EQ(sent.error().message(), "malformed server response: api request: http 400 Bad Request");

  // The first batch was used up by sending it. The new one hands out its own call ids, which
  // replace the old ones before they are looked up.
  Batch again(*client);
  too_many = again.mailbox_get(many);
  null_ids = again.email_get(all);
  auto reply = send(std::move(again));
  using Got = GetResponse<json::Value>;
  // Without the unsupported call the request goes through, and each limit is reported as an error
  // of the call that broke it.
  EXPECT_EQ(read_response<Got>(reply, too_many, "Mailbox/get").error().server()->error_type, "requestTooLarge");
  EXPECT_EQ(read_response<Got>(reply, null_ids, "Email/get").error().server()->error_type, "requestTooLarge");
}

TEST_F(FakeServerTest, InjectsTransportFaultsOnChosenRequests) {
  Reply reset;
  reset.fault = Reply::Fault::reset;
  // Requests are counted from zero, and connecting the client is not among them: index 0 is the
  // first batch sent below.
  server.fault_api_request(0, reset);
  Batch b(*client);
  b.mailbox_get(get_args());
  auto sent = run_coro(io, std::move(b).send());
  ASSERT_FALSE(sent.has_value());
  // A broken connection shows up as an HTTP error of the whole send and not as a method error.
  EXPECT_EQ(sent.error().kind(), JmapError::Kind::Http);
  Batch after(*client);
  after.mailbox_get(get_args());
  // The fault is tied to one request, so the same client gets through on the next.
  EXPECT_TRUE(run_coro(io, std::move(after).send()).has_value());
  // The faulted request never reached the method table.
  EXPECT_EQ(server.api_request_count(), 2u);
  EXPECT_EQ(server.api_method_calls(), std::vector<std::string>{"Mailbox/get"});
}

TEST_F(FakeServerTest, PushesStateChangesForEveryChange) {
  auto handle = client->event_source(io.get_executor());
  ASSERT_TRUE(handle.has_value()) << handle.error();
  // The handle and the server are passed as reference parameters and not captured. Both outlive
  // the coroutine, since run_coro returns only once it has finished.
  run_coro(io, [](PushHandle& h, FakeJmapServer& s) -> asio::awaitable<void> {
    // The change must wait until the stream is open, or it could be made before anyone listens and
    // the receive below would wait for it in vain.
    while ((co_await h.status.changed()) && h.status.borrow() != PushStatus::Open) {
    }
    s.put("Email", "e1", json::Object());
    auto change = co_await h.events.recv();
    // A fatal assertion contains a plain return, which a coroutine does not allow, so this is a
    // soft check followed by an if.
    EXPECT_TRUE(change.has_value());
    if (change) {
      // The push names the account, then the object type, and gives the new state; it does not
      // carry the object itself.
      EXPECT_EQ(change->changed.at("alice@example.test").at("Email"), s.state("Email"));
    }
    // Stops the push task and waits for it to end, so that it is no longer running when the handle
    // goes away.
    h.task.abort();
    (void)co_await h.task.join();
  }(*handle, server));
  // The stream was the last request made, since nothing is fetched in answer to the push.
  auto push = server.http().requests().back();
  EXPECT_EQ(push.target, "/jmap/eventsource/?types=*&closeafter=no&ping=30");
}

TEST_F(FakeServerTest, SeedsItsMailboxesFromARecordedReply) {
  // Fills the server from a recorded reply, so that it answers with mailboxes as a real server
  // sends them.
  server.load_objects_from_reply(read_fixture("mailbox-get.response.json"));
  Batch b(*client);
  auto id = b.mailbox_get(get_args());
  auto reply = send(std::move(b));
  auto got = read_response<GetResponse<json::Value>>(reply, id, "Mailbox/get");
  ASSERT_TRUE(got.has_value()) << got.error();
  // A lower bound is enough to show that the objects were loaded, and does not tie the test to the
  // exact content of the recording.
  EXPECT_GE(got->list.size(), 5u);
}

}  // namespace
}  // namespace vantle::jmap
