// Batches: the request body, the limits and the semaphore, and the send
// against the fake JMAP server.
#include <vantle/jmap/batch.hpp>

#include <mutex>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <vantle/base/task.hpp>
#include <vantle/json/pointer.hpp>
#include <vantle/json/record.hpp>
#include <vantle/json/text.hpp>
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

using test::connect_client;
using test::get_args;
using test::kAccount;
using test::send;

std::shared_ptr<JmapClient> connect(asio::io_context& io, FakeJmapServer& server, ClientSettings settings = {},
                                    std::shared_ptr<const AuthProvider> auth = nullptr) {
  return connect_client(io, server, std::move(settings), std::move(auth));
}

EmailGetArgs email_get_args() {
  EmailGetArgs a;
  a.account_id = kAccount;
  return a;
}

// Dereferences the result of the write unchecked, so use it only on a batch whose body can be
// written.
std::string body_of(const Batch& b) { return *json::write(b.request_body()); }

// The member order matters: the client is built from the loop and the server, so both must be
// declared before it, and both then outlive it on destruction.
class BatchTest : public ::testing::Test {
 protected:
  asio::io_context io;
  FakeJmapServer server;
  std::shared_ptr<JmapClient> client = connect(io, server);
};

// Each call returns its id, here c0 and c1, and a reference built from the first id becomes the
// #ids argument of the second call. A batch without calls still declares the core capability.
TEST_F(BatchTest, WritesTheRequestBodyByteForByte) {
  Batch b(*client);
  EXPECT_EQ(body_of(b), R"({"methodCalls":[],"using":["urn:ietf:params:jmap:core"]})");
  auto changes = b.mailbox_changes(ChangesArgs{kAccount, "41", 50});
  GetArgs get = get_args();
  get.ids_ref = Batch::mailbox_changes_ref(changes, "/created");
  get.properties = std::vector<std::string>{"name", "role"};
  b.mailbox_get(get);
  EXPECT_EQ(
      body_of(b),
      R"({"methodCalls":[["Mailbox/changes",{"accountId":"alice@example.test","maxChanges":50,"sinceState":"41"},"c0"],)"
      R"(["Mailbox/get",{"#ids":{"name":"Mailbox/changes","path":"/created","resultOf":"c0"},)"
      R"("accountId":"alice@example.test","properties":["name","role"]},"c1"]],)"
      R"("using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"]})");
}

// Ten thread calls add the mail capability just once. The eleventh call gets c10, so ids carry the
// plain call number without padding, and core sorts between contacts and mail.
TEST_F(BatchTest, DeclaresEachFamilysCapabilityOnceInByteOrder) {
  Batch b(*client);
  for (int i = 0; i < 10; ++i) b.thread_get(get_args());
  EXPECT_EQ(b.calls().size(), 10u);
  EXPECT_EQ(b.contact_card_get(get_args()), "c10");
  b.calendar_event_changes(ChangesArgs{kAccount, "1", std::nullopt});
  EXPECT_EQ(body_of(b).substr(body_of(b).find("\"using\"")),
            R"("using":["urn:ietf:params:jmap:calendars","urn:ietf:params:jmap:contacts",)"
            R"("urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"]})");
}

// A call whose arguments cannot be written still returns the next free id but is not appended, so
// the following call gets the same id. Here Email/changes is given c1 and drops out, the second
// Email/get takes c1, and the broken contact call is given c2. The error text stays that of the
// first failure.
TEST_F(BatchTest, KeepsTheFirstArgumentFailureAndReusesItsId) {
  Batch b(*client);
  EXPECT_EQ(b.email_get(email_get_args()), "c0");
  // The byte FF cannot occur in UTF-8, which is what makes this state string impossible to write
  // as JSON.
  EXPECT_EQ(b.email_changes(ChangesArgs{kAccount, "bad \xFF state", std::nullopt}), "c1");
  EXPECT_EQ(b.email_get(email_get_args()), "c1");
  GetArgs broken = get_args();
  // C3 opens a two-byte UTF-8 sequence that never gets its second byte.
  broken.account_id = "\xC3";
  EXPECT_EQ(b.contact_card_get(broken), "c2");
  ASSERT_TRUE(b.error().has_value());
  EXPECT_TRUE(b.error()->starts_with("cannot serialize Email/changes args: ")) << *b.error();
  // The failed call still declared its capability.
  EXPECT_TRUE(b.capabilities().contains(contacts_capability));

  // The stored failure is reported before the call count and before any
  // network activity.
  for (int i = 0; i < 20; ++i) b.thread_get(get_args());
  auto sent = send(io, std::move(b));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), JmapError::Kind::Protocol);
  EXPECT_EQ(server.api_request_count(), 0u);
}

// A call that names an earlier call's result, as the sync steps write them.
Invocation call(std::string id, std::vector<std::string> refers_to = {}) {
  // The first reference goes under #ids and later ones under #ref1, #ref2 and so on, because one
  // object cannot hold the same key twice. With no references the call has just its account and
  // counts as independent.
  json::Object args;
  args.insert_or_assign("accountId", kAccount);
  for (std::size_t i = 0; i < refers_to.size(); ++i)
    args.insert_or_assign(
        (i == 0 ? "#ids" : "#ref" + std::to_string(i)),
        json::Object::from_members({{"name", "Email/changes"}, {"path", "/created"}, {"resultOf", refers_to[i]}}));
  return Invocation{"Email/get", json::Value(std::move(args)), std::move(id)};
}

// Requests are filled in call order, and a group moves on whole when it does not fit. With a limit
// of 4, two groups of three give 3 and 3, not 4 and 2. When c3 names c0, the calls c1 and c2
// between them are held as well, so c0 to c3 form one request and c4 goes into the next.
TEST(SplitCalls, FillsRequestsWithoutPartingCallsThatReferToEachOther) {
  using Sizes = std::vector<std::size_t>;
  struct Case {
    const char* name;
    std::vector<Invocation> calls;
    std::uint32_t max;
    // Either the number of calls in each successive request or the refusal text. An empty batch
    // gives one request of size 0, not an empty list of requests.
    std::expected<Sizes, std::string> want;
  } cases[] = {
      {"no calls", {}, 4, Sizes{0}},
      {"exactly the limit", {call("c0"), call("c1"), call("c2"), call("c3")}, 4, Sizes{4}},
      {"independent calls fill each request",
       {call("c0"), call("c1"), call("c2"), call("c3"), call("c4"), call("c5"), call("c6"), call("c7"), call("c8")},
       4,
       Sizes{4, 4, 1}},
      {"a changes call and its two gets stay together",
       {call("c0"), call("c1", {"c0"}), call("c2", {"c0"}), call("c3"), call("c4", {"c3"}), call("c5", {"c3"})},
       4,
       Sizes{3, 3}},
      {"groups pack with independent calls",
       {call("c0"), call("c1", {"c0"}), call("c2"), call("c3"), call("c4"), call("c5", {"c4"})},
       4,
       Sizes{4, 2}},
      {"a reference back over unrelated calls holds them all",
       {call("c0"), call("c1"), call("c2"), call("c3", {"c0"}), call("c4")},
       4,
       Sizes{4, 1}},
      {"chained references",
       {call("c0"), call("c1", {"c0"}), call("c2", {"c1"}), call("c3"), call("c4")},
       3,
       Sizes{3, 2}},
      {"a second reference of one call counts too",
       {call("c0"), call("c1"), call("c2"), call("c3", {"c2", "c0"})},
       3,
       std::unexpected(std::string("4 method calls that refer to one another exceed maxCallsInRequest 3"))},
      {"a reference to no call of the batch is the server's to report",
       {call("c0", {"c9"}), call("c1", {"x"}), call("c2")},
       2,
       Sizes{2, 1}},
      {"a limit of 0 counts as 1", {call("c0"), call("c1")}, 0, Sizes{1, 1}},
      {"a group over the limit",
       {call("c0"), call("c1", {"c0"}), call("c2", {"c0"})},
       2,
       std::unexpected(std::string("3 method calls that refer to one another exceed maxCallsInRequest 2"))},
  };
  // The case with a second reference shows that all references of a call are read: if just c2 were
  // seen, the four calls would split into 2 and 2 under the limit of 3. Since c3 also names c0,
  // all four belong together and the split is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_calls(c.calls, c.max), c.want);
  }
}

// The same fixture on a server that allows four calls per request, with the members again in the
// order that construction needs.
class SmallLimitBatchTest : public ::testing::Test {
 protected:
  asio::io_context io;
  FakeJmapServer server{{.max_calls_in_request = 4}};
  std::shared_ptr<JmapClient> client = connect(io, server);
};

// Nine calls at four per request need three requests even when groups are ignored (4, 4, 1), so
// the request count alone does not show that the groups held. The get replies checked at the end
// show it, because a reference cut off from its changes call could not be resolved.
TEST_F(SmallLimitBatchTest, SendsABatchOverTheLimitAsSeveralRequestsInCallOrder) {
  // One object of each type exists before the changes calls ask from state 0, so each of them has
  // one created id to hand to its get.
  server.put("Mailbox", "m1", json::Object::from_members({{"name", "Inbox"}}));
  server.put("Thread", "t1", json::Object::from_members({{"emailIds", json::Array{"e1"}}}));
  server.put("Email", "e1", json::Object::from_members({{"threadId", "t1"}}));
  const std::size_t before = server.api_request_count();

  // Three /changes calls with their two gets each: nine calls, none of which
  // may lose its reference, on a server that takes four per request.
  Batch b(*client);
  // Filled in pairs, the get for created ids at the even index and the one for updated ids at the
  // odd index. The loop that steps by two further down relies on this order.
  std::vector<std::pair<std::string, std::string>> gets;  // (call id, method)
  auto mc = b.mailbox_changes(ChangesArgs{kAccount, "0", std::nullopt});
  for (const char* path : {"/created", "/updated"}) {
    GetArgs g = get_args();
    g.ids_ref = Batch::mailbox_changes_ref(mc, path);
    gets.emplace_back(b.mailbox_get(std::move(g)), "Mailbox/get");
  }
  auto ec = b.email_changes(ChangesArgs{kAccount, "0", std::nullopt});
  for (const char* path : {"/created", "/updated"}) {
    EmailGetArgs g = email_get_args();
    g.ids_ref = Batch::email_changes_ref(ec, path);
    gets.emplace_back(b.email_get(std::move(g)), "Email/get");
  }
  auto tc = b.thread_changes(ChangesArgs{kAccount, "0", std::nullopt});
  for (const char* path : {"/created", "/updated"}) {
    GetArgs g = get_args();
    g.ids_ref = Batch::thread_changes_ref(tc, path);
    gets.emplace_back(b.thread_get(std::move(g)), "Thread/get");
  }
  // Set after the objects are stored and before the send, so that the joined reply must show the
  // state the server reports now.
  server.set_session_state("s-after");
  auto reply = send(io, std::move(b));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(server.api_request_count() - before, 3u);
  ASSERT_EQ(reply->method_responses.size(), 9u);
  // The ids run from c0 to c8 across all three requests. Numbering does not restart per request,
  // which is what lets the responses be joined and looked up by id.
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(reply->method_responses[i].call_id, "c" + std::to_string(i));
  EXPECT_EQ(reply->session_state, "s-after");
  // Every reference was resolved in its own request: the created object of
  // each type came back by its get.
  for (std::size_t i = 0; i < gets.size(); i += 2) {
    SCOPED_TRACE(gets[i].second);
    auto created = read_response<GetResponse<json::Value>>(*reply, gets[i].first, gets[i].second);
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(created->list.size(), 1u);
  }
  EXPECT_EQ(client->request_semaphore().available(), 4u);
}

TEST_F(SmallLimitBatchTest, RefusesAnUnsplittableGroupBeforeTakingAPermit) {
  // Every permit taken: the refusal must come at once, not after a wait.
  std::vector<base::SemaphorePermit> held;
  while (auto p = client->request_semaphore().try_acquire()) held.push_back(std::move(*p));
  // Counted after the permits are taken, so the comparison at the end covers this send alone.
  const std::size_t before = server.api_request_count();
  Batch b(*client);
  // The query is c0 and the last get, c4, refers to it. The three thread calls in between are
  // unrelated but are held with them, which makes a group of five against a limit of four.
  auto query = b.email_query(EmailQueryArgs{});
  for (int i = 0; i < 3; ++i) b.thread_get(get_args());
  EmailGetArgs g = email_get_args();
  g.ids_ref = Batch::email_query_ref(query, "/ids");
  b.email_get(std::move(g));
  auto sent = send(io, std::move(b));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(),
            "request exceeds server limits: 5 method calls that refer to one another exceed maxCallsInRequest 4");
  EXPECT_EQ(server.api_request_count(), before);
}

TEST_F(SmallLimitBatchTest, AFailedLaterRequestFailsTheSendAfterTheEarlierOnesRan) {
  const std::size_t before = server.api_request_count();
  // Requests are numbered from 0, so before + 1 is the second request of this send: six calls
  // split into four and two, and the pair meets the 503.
  server.fault_api_request(before + 1, Reply::text(503));
  Batch b(*client);
  for (int i = 0; i < 6; ++i) b.mailbox_get(get_args(std::vector<std::string>{}));
  auto sent = send(io, std::move(b));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "malformed server response: api request: http 503 Service Unavailable");
  // Both requests reached the server. A caller that sees this error must not conclude that nothing
  // was carried out.
  EXPECT_EQ(server.api_request_count() - before, 2u);
  EXPECT_EQ(server.api_method_calls().size(), 4u);  // the first request's calls were answered
  EXPECT_EQ(client->request_semaphore().available(), 4u);
}

// A server in trouble says when to ask again; the error carries it for the
// sync's back-off, in seconds, at most an hour.
TEST_F(BatchTest, ARefusalKeepsTheWaitItsRetryAfterAsksFor) {
  auto with_wait = [](unsigned status, std::string value) {
    Reply r = Reply::text(status);
    r.headers.push_back({"Retry-After", std::move(value)});
    return r;
  };
  struct Case {
    const char* name;
    Reply reply;
    // Unset means the error carries no wait, which differs from 0: a date already past gives 0,
    // while an unreadable value gives nothing. The value " 7 " is read without its blanks, and
    // 86400 is cut to 3600.
    std::optional<std::uint64_t> secs;
  };
  const std::vector<Case> cases = {
      {"503 seconds", with_wait(503, "120"), 120},
      {"429 seconds", with_wait(429, " 7 "), 7},
      {"503 past date", with_wait(503, "Sun, 06 Nov 1994 08:49:37 GMT"), 0},
      {"a day", with_wait(503, "86400"), 3600},
      {"unreadable", with_wait(503, "soon"), std::nullopt},
      {"none", Reply::text(503), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The current count is the number of the next request, so the fault hits exactly the send
    // below. It must be read anew in each round because each send raises it.
    server.fault_api_request(server.api_request_count(), c.reply);
    Batch b(*client);
    b.mailbox_get(get_args(std::vector<std::string>{}));
    auto sent = send(io, std::move(b));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind(), JmapError::Kind::Protocol);
    EXPECT_EQ(sent.error().retry_after_secs(), c.secs);
  }
}

TEST_F(BatchTest, SendsUpToTheDefaultLimitInOneRequest) {
  const std::size_t before = server.api_request_count();
  Batch sixteen(*client);
  for (int i = 0; i < 16; ++i) sixteen.thread_get(get_args(std::vector<std::string>{}));
  EXPECT_TRUE(send(io, std::move(sixteen)).has_value());
  EXPECT_EQ(server.api_request_count() - before, 1u);
  // One call past the limit costs a whole second request, so the total since the start is 1 + 2 =
  // 3.
  Batch seventeen(*client);
  for (int i = 0; i < 17; ++i) seventeen.thread_get(get_args(std::vector<std::string>{}));
  auto reply = send(io, std::move(seventeen));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->method_responses.size(), 17u);
  EXPECT_EQ(server.api_request_count() - before, 3u);
}

// Notes the order in which sends hold a permit: the credential is added
// right after the permit is granted.
class RecordingAuth : public AuthProvider {
 public:
  // Reads the state from the arguments of the first call, index 1 of the entry in methodCalls, and
  // logs it. A request without such a state, like the session fetch, is logged as a question mark.
  void apply(http::Request& r) const override {
    auto tree = json::parse(r.body);
    const json::Value* since = tree ? json::find_pointer(*tree, "/methodCalls/0/1/sinceState") : nullptr;
    std::lock_guard lock(*mutex_);
    order_->push_back(since && since->if_string() ? *since->if_string() : "?");
    r.authorization = base::Secret("Bearer k");
  }
  // Log and mutex sit behind shared pointers so that the const apply can still change them.
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> order_ = std::make_shared<std::vector<std::string>>();
};

TEST(BatchConcurrency, KeepsAtMostPInFlightInArrivalOrderOnPConnections) {
  asio::io_context io;
  FakeJmapServer server({.max_concurrent_requests = 2});
  // The delay keeps requests in flight long enough for sends to overlap; with instant answers a
  // missing limit could go unnoticed.
  server.set_api_latency(20ms);
  auto auth = std::make_shared<RecordingAuth>();
  auto client = connect(io, server, {}, auth);
  constexpr int P = 2;
  std::vector<base::Task<bool>> tasks;
  for (int i = 0; i < 3 * P; ++i) {
    // Client and number are passed as parameters, not captured. The lambda object is gone at the
    // end of this statement while its coroutine still runs; parameters are copied into the
    // coroutine frame and captures are not.
    tasks.push_back(base::spawn(io.get_executor(), [](std::shared_ptr<JmapClient> c, int n) -> asio::awaitable<bool> {
      Batch b(*c);
      b.email_changes(ChangesArgs{kAccount, std::to_string(n), std::nullopt});
      co_return (co_await std::move(b).send()).has_value();
    }(client, i)));
  }
  run_coro(io, [](std::vector<base::Task<bool>>& ts) -> asio::awaitable<void> {
    for (auto& t : ts) {
      auto ok = co_await t.join();
      EXPECT_TRUE(ok && *ok);
    }
  }(tasks));
  EXPECT_LE(server.http().max_in_flight(), static_cast<std::size_t>(P));
  // One connection per permit at most, reused by the later sends (the
  // session fetch's among them).
  EXPECT_LE(client->http()->TEST_connections_opened(), static_cast<std::size_t>(P));
  // The session fetch takes no permit; the sends were served in the order
  // they queued.
  std::vector<std::string> order(auth->order_->begin() + 1, auth->order_->end());
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  EXPECT_EQ(client->request_semaphore().available(), static_cast<std::size_t>(P));
}

TEST(BatchConcurrency, ACancelledWaiterLeaksNothing) {
  asio::io_context io;
  FakeJmapServer server({.max_concurrent_requests = 1});
  // With a single permit, the slow answer keeps the first send holding it while the second one
  // queues.
  server.set_api_latency(60ms);
  auto client = connect(io, server);
  auto one_send = [](std::shared_ptr<JmapClient> c) -> asio::awaitable<bool> {
    Batch b(*c);
    b.mailbox_get(get_args());
    co_return (co_await std::move(b).send()).has_value();
  };
  auto first = base::spawn(io.get_executor(), one_send(client));
  auto waiter = base::spawn(io.get_executor(), one_send(client));
  run_coro(io,
           [](base::Task<bool> first, base::Task<bool> waiter, std::shared_ptr<JmapClient> c) -> asio::awaitable<void> {
             // Waits until the second send is really queued, trying up to 500 times with a sleep
             // of 1 ms. Aborting earlier could cancel a task that never asked for the permit,
             // which would prove nothing about the queue.
             for (int i = 0; i < 500 && c->request_semaphore().waiting() == 0; ++i)
               co_await vantle::test::sleep_for(1ms);
             EXPECT_EQ(c->request_semaphore().waiting(), 1u);
             waiter.abort();
             auto gone = co_await waiter.join();
             EXPECT_TRUE(!gone && gone.error().cancelled());
             auto ok = co_await first.join();
             EXPECT_TRUE(ok && *ok);
           }(first, waiter, client));
  // The one permit is back, the queue is empty, and only the first send reached the server. The
  // send that follows would hang if the cancelled waiter had kept its place or taken the permit.
  EXPECT_EQ(client->request_semaphore().available(), 1u);
  EXPECT_EQ(client->request_semaphore().waiting(), 0u);
  EXPECT_EQ(server.api_request_count(), 1u);
  Batch after(*client);
  after.mailbox_get(get_args());
  EXPECT_TRUE(send(io, std::move(after)).has_value());
}

// Reads the key anew on each apply, so a request repeated after a refresh carries the new one. The
// key and the counter are shared pointers because refresh is const.
class RefreshingAuth : public AuthProvider {
 public:
  explicit RefreshingAuth(bool answer) : answer_(answer) {}
  void apply(http::Request& r) const override { r.authorization = base::Secret("Bearer " + *key_); }
  asio::awaitable<bool> refresh() const override {
    ++*asked_;
    if (answer_) *key_ = "fresh";
    co_return answer_;
  }
  bool answer_;
  std::shared_ptr<std::string> key_ = std::make_shared<std::string>("k");
  std::shared_ptr<int> asked_ = std::make_shared<int>(0);
};

// A refresh that yields nothing ends the send after one request. A successful refresh leads to
// exactly one repeat, and a second refusal is final: two requests, still one refresh.
TEST(BatchSend, RefreshesOnceAfterA401) {
  struct Case {
    const char* name;
    bool refreshes;
    const char* server_key;
    bool ok;
    std::size_t requests;
  } cases[] = {
      {"provider that cannot refresh", false, "fresh", false, 1},
      {"refresh gives a key the server takes", true, "fresh", true, 2},
      {"refreshed key is refused too", true, "other", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeJmapServer server;
    auto auth = std::make_shared<RefreshingAuth>(c.refreshes);
    auto client = connect(io, server, {}, auth);
    // Demanded only once the client is connected, so that connecting with the initial key is not
    // refused.
    server.require_bearer(c.server_key);
    Batch b(*client);
    b.mailbox_get(get_args());
    auto sent = send(io, std::move(b));
    EXPECT_EQ(sent.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(sent.error().kind(), JmapError::Kind::Auth);
    }
    EXPECT_EQ(server.api_request_count(), c.requests);
    EXPECT_EQ(*auth->asked_, 1);
    // The permit must come back on the failing paths too, or a few refused sends would block the
    // client for good.
    EXPECT_EQ(client->request_semaphore().available(), 4u);
  }
}

// Status errors name the status and not the body: the text sent with the 500 does not appear.
// Replies with a success status but no usable JSON, the empty 204 among them, share one decoding
// error.
TEST_F(BatchTest, ReportsBadRepliesAsErrors) {
  struct Case {
    const char* name;
    Reply reply;
    std::string text;
  } cases[] = {
      {"server error", Reply::text(500, "oops"),
       "malformed server response: api request: http 500 Internal Server Error"},
      // A known credential refused: the user has to sign in again.
      {"forbidden", Reply::text(403, "no"), "authentication failed"},
      {"not JSON", Reply::text(200, "<html>"), "http error: error decoding response body"},
      {"JSON of another shape", Reply::json(R"({"methodResponses":{}})"), "http error: error decoding response body"},
      {"no content", Reply::text(204), "http error: error decoding response body"},
  };
  // Numbers the API requests from 0 and relies on each send making exactly one. A send that
  // repeated its request would shift the later faults onto the wrong cases.
  std::size_t k = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.fault_api_request(k++, c.reply);
    Batch b(*client);
    b.mailbox_get(get_args());
    auto sent = send(io, std::move(b));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), c.text);
  }
  // A reply without sessionState is still a reply.
  server.fault_api_request(k++, Reply::json(R"({"methodResponses":[]})"));
  // Even a batch without calls is posted, so this send is the one that meets the fault just set.
  Batch b(*client);
  auto sent = send(io, std::move(b));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_FALSE(sent->session_state.has_value());
}

TEST(BatchSend, InflatesGzipRepliesAndRefusesOnesThatInflatePastTheCap) {
  asio::io_context io;
  FakeJmapServer server({.gzip = true});
  for (int i = 0; i < 300; ++i)
    server.put("Mailbox", "m" + std::to_string(i), json::Object::from_members({{"name", std::string(200, 'n')}}));
  ClientSettings settings;
  // The 300 names of 200 letters come to 60,000 bytes, well past this cap of 32,768, yet such
  // repetition packs far below it. The cap therefore has to count inflated bytes, not those
  // received.
  settings.max_api_reply_bytes = 32 * 1024;
  auto client = connect(io, server, settings);
  Batch small(*client);
  auto id = small.mailbox_get(get_args(std::vector<std::string>{"m1", "m2"}));
  auto got = send(io, std::move(small));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(read_response<GetResponse<json::Value>>(*got, id, "Mailbox/get")->list.size(), 2u);
  EXPECT_EQ(*server.http().requests().back().header("Accept-Encoding"), "gzip");

  Batch all(*client);
  // Without an id list the get asks for every mailbox, unlike the two picked out above.
  all.mailbox_get(get_args());
  auto big = send(io, std::move(all));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().http_error()->kind, http::Error::Kind::too_large);
}

}  // namespace
}  // namespace vantle::jmap
