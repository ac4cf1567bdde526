// The push task against a loopback event-stream server.
#include <vantle/jmap/push.hpp>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <vantle/base/log.hpp>
#include <vantle/testing/http_server.hpp>

#include <vantle/test/log_capture.hpp>
#include <vantle/test/run_coro.hpp>

namespace vantle::jmap {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpServer;
using testing::Piece;
using testing::RecordedRequest;
using testing::Reply;
using vantle::test::run_coro;
using vantle::test::sleep_for;

// The upper bound is 2^(attempt-1) seconds, at most 60, and the lower bound is half of it: attempt
// 4 waits 4 to 8, while attempt 7 would reach 64 and is cut to 30 to 60. Attempt 0 counts as 1,
// and UINT32_MAX shows that the doubling does not overflow for huge counts.
TEST(PushBackoff, DoublesFromHalfASecondAndReachesTheCap) {
  struct Case {
    std::uint32_t attempt;
    double low, high;  // factor 0 and factor 1
  } cases[] = {{0, 0.5, 1}, {1, 0.5, 1}, {2, 1, 2},   {3, 2, 4},   {4, 4, 8},
               {5, 8, 16},  {6, 16, 32}, {7, 30, 60}, {8, 30, 60}, {UINT32_MAX, 30, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_DOUBLE_EQ(push_backoff(c.attempt, 0.0), c.low);
    EXPECT_DOUBLE_EQ(push_backoff(c.attempt, 1.0), c.high);
    const double mid = push_backoff(c.attempt, 0.5);
    EXPECT_GT(mid, c.low);
    EXPECT_LT(mid, c.high);
  }
  // A broken source cannot push the wait out of bounds.
  EXPECT_DOUBLE_EQ(push_backoff(3, -5.0), 2.0);
  // A factor above 1 is treated as 1 and one below 0 as 0, so attempt 3 stays within 2 to 4
  // seconds.
  EXPECT_DOUBLE_EQ(push_backoff(3, 7.0), 4.0);
}

TEST(PushUrl, ExpandsTheTemplateAsPlainText) {
  EXPECT_EQ(expand_event_source_url("/es/?types={types}&closeafter={closeafter}&ping={ping}", "*", "no", "30"),
            "/es/?types=*&closeafter=no&ping=30");
  // Every occurrence of a known placeholder is replaced, and an unknown one stays as it is. In the
  // case above, the star goes in without percent-encoding.
  EXPECT_EQ(expand_event_source_url("/{ping}/{ping}?{other}", "*", "no", "30"), "/30/30?{other}");
  EXPECT_EQ(expand_event_source_url("/plain", "*", "no", "30"), "/plain");
}

TEST(StateChangeDecode, ReadsTheChangedMapAndRefusesOtherShapes) {
  auto ok = decode_state_change(
      R"({"@type":"StateChange","changed":{"b":{"Email":"2"},"a":{"Mailbox":"1","Email":"9"}}})");
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->changed.size(), 2u);
  // The map is ordered by key, so a comes first although the text names b first.
  EXPECT_EQ(ok->changed.begin()->first, "a");
  EXPECT_EQ(ok->changed.at("a").begin()->first, "Email");
  // A missing "changed" reads as an empty map, whereas an explicit null is refused below. The last
  // bad text is a complete object followed by stray characters, which must fail as well.
  EXPECT_TRUE(decode_state_change(R"({"@type":"StateChange"})")->changed.empty());
  for (const char* bad : {"{", R"({"changed":{"a":{"Email":5}}})", R"({"changed":null})", R"({"changed":{"a":null}})",
                          R"({"changed":{}} x)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_state_change(bad).has_value());
  }
}

// Gives each test its own loop, server and client. The push task lives on io, which the test body
// drives through run_coro. Members are destroyed in reverse order, so io must stay first: the
// client holds its executor.
class PushTaskTest : public ::testing::Test {
 public:
  asio::io_context io;
  HttpServer server;
  std::shared_ptr<http::HttpClient> client = *http::HttpClient::create(io.get_executor());
  std::shared_ptr<const AuthProvider> auth = std::make_shared<BearerTokenAuth>(base::Secret("k"));

  // Options that keep the tests short: a back-off unit of 1 ms turns the first wait of 0.5 into
  // half a millisecond, and a random factor of 0 picks the lower bound each time, so the waits are
  // predictable.
  PushOptions fast() {
    PushOptions o;
    o.backoff_unit = std::chrono::duration<double>(0.001);
    o.idle_timeout = 150ms;
    o.random = [] { return 0.0; };
    return o;
  }
  PushHandle start(PushOptions o) {
    return spawn_push_task(io.get_executor(), client, *http::Url::parse(server.base_url() + "/es?ping=30"), auth,
                           std::move(o));
  }
  // The pieces go out in order, each with its own delay. Without keep_open the stream ends after
  // the last piece, which the task sees as a disconnect; with it the server stays connected and
  // silent.
  static Reply stream(std::vector<Piece> pieces, bool keep_open = false) {
    Reply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.pieces = std::move(pieces);
    r.keep_open = keep_open;
    return r;
  }
  // Runs the loop until `done` holds or a generous bound passes.
  asio::awaitable<void> wait_until(std::function<bool()> done) {
    // At most 500 rounds of 10 ms, about five seconds of sleeping. Running out of rounds is not
    // reported, so callers must check the condition again afterwards.
    for (int i = 0; i < 500 && !done(); ++i) co_await sleep_for(10ms);
  }
};

TEST_F(PushTaskTest, DeliversStateEventsInOrderAndIgnoresTheRest) {
  server.route("GET", "/es", [](const RecordedRequest&) {
    // None of the first three events may reach the receiver: a ping, a "State" whose capital
    // letter makes it another type, and a state event whose data is not JSON. The last must not
    // end the stream either. The wanted events follow, the second one cut in the middle of its
    // event line.
    return stream({{0ms, "event: ping\ndata: {}\n\nevent: State\ndata: {\"changed\":{\"x\":{\"Email\":\"0\"}}}\n\n"},
                   {0ms, "event: state\ndata: not json\n\n"},
                   {5ms, "event: state\ndata: {\"changed\":{\"a\":{\"Email\":\"1\"}}}\n\nevent: st"},
                   {5ms, "ate\ndata: {\"changed\":{\"a\":{\"Email\":\"2\"}}}\n\n"}},
                  true);
  });
  auto handle = start(fast());
  // The coroutine gets what it needs as parameters and not as captures: parameters are kept in the
  // coroutine's frame, while captures live in the lambda object and end with it.
  run_coro(io, [](PushHandle& h) -> asio::awaitable<void> {
    auto first = co_await h.events.recv();
    auto second = co_await h.events.recv();
    EXPECT_TRUE(first && second);
    // ASSERT macros use a plain return, which a coroutine does not allow, so the check is an
    // EXPECT followed by co_return.
    if (!first || !second) co_return;
    EXPECT_EQ(first->changed.at("a").at("Email"), "1");
    EXPECT_EQ(second->changed.at("a").at("Email"), "2");
    EXPECT_EQ(h.status.borrow(), PushStatus::Open);
    // abort() asks the task to stop and join() waits until it has, so it is no longer running when
    // the test goes on to its checks.
    h.task.abort();
    (void)co_await h.task.join();
  }(handle));
  auto seen = server.requests().at(0);
  EXPECT_EQ(*seen.header("Accept"), "text/event-stream");
  EXPECT_EQ(*seen.header("Authorization"), "Bearer k");
  EXPECT_EQ(seen.target, "/es?ping=30");
}

TEST_F(PushTaskTest, ReconnectsWhenTheStreamGoesSilent) {
  // A comment line makes no event, so the stream opens, delivers nothing and then stays silent
  // with the connection up.
  server.route("GET", "/es", [](const RecordedRequest&) { return stream({{0ms, ": hello\n"}}, true); });
  auto handle = start(fast());
  std::vector<PushStatus> statuses;
  run_coro(io, [](PushTaskTest* t, PushHandle& h, std::vector<PushStatus>& seen) -> asio::awaitable<void> {
    // An idle limit of 150 ms, a silent server: the task must give up on the
    // stream and connect again.
    while (seen.size() < 5) {
      // A false result means no further status will come. Leaving the loop then keeps the test
      // from waiting for five entries that cannot arrive.
      if (!co_await h.status.changed()) break;
      seen.push_back(h.status.borrow());
    }
    co_await t->wait_until([&] { return t->server.request_count() >= 2; });
    h.task.abort();
    (void)co_await h.task.join();
  }(this, handle, statuses));
  EXPECT_GE(server.request_count(), 2u);
  std::vector<PushStatus> want = {PushStatus::Connecting, PushStatus::Open, PushStatus::Disconnected,
                                  PushStatus::Connecting, PushStatus::Open};
  EXPECT_EQ(statuses, want);
}

TEST_F(PushTaskTest, BacksOffAfterEachFailedAttemptAndKeepsTrying) {
  // Shared with the handler, which the server may still call for an attempt
  // in flight after the test's body has returned.
  auto calls = std::make_shared<std::atomic<int>>(0);
  server.route("GET", "/es", [calls](const RecordedRequest&) {
    ++*calls;
    // A 401 is one more failed attempt and does not end the task. With the fast options the first
    // three waits are about 0.5, 1 and 2 ms, so the fourth request comes quickly.
    return Reply::text(401);
  });
  auto handle = start(fast());
  run_coro(io, [](PushTaskTest* t, PushHandle& h) -> asio::awaitable<void> {
    co_await t->wait_until([&] { return t->server.request_count() >= 4; });
    h.task.abort();
    (void)co_await h.task.join();
  }(this, handle));
  // One request per attempt: the installed credential never refreshes.
  EXPECT_GE(calls->load(), 4);
  EXPECT_NE(handle.status.borrow(), PushStatus::Open);  // never opened, whichever step the abort met
}

TEST_F(PushTaskTest, AsksLessOftenWhenTheServerHasPushDisabled) {
  server.route("GET", "/es", [](const RecordedRequest&) { return Reply::text(204); });
  PushOptions o = fast();
  o.disabled_retry = 300ms;  // against a back-off of 0.5 ms
  auto handle = start(std::move(o));
  run_coro(io, [](PushTaskTest* t, PushHandle& h) -> asio::awaitable<void> {
    co_await t->wait_until([&] { return t->server.request_count() >= 2; });
    // No Open: a 204 is not a stream.
    EXPECT_NE(h.status.borrow(), PushStatus::Open);
    h.task.abort();
    (void)co_await h.task.join();
  }(this, handle));
  // The count can be exact because the 300 ms pause is far longer than the 10 ms polling step: the
  // second request is noticed well before a third is due. At the ordinary back-off many more would
  // have arrived.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(PushTaskTest, ReconnectsAfterAnOversizedEvent) {
  server.route("GET", "/es", [](const RecordedRequest&) {
    return stream({{0ms, "data: " + std::string(200, 'x') + "\n\n"}}, true);
  });
  PushOptions o = fast();
  // The single data line is 206 bytes long, well over the 64 allowed. The task must connect again
  // and not end.
  o.limits = {.max_line_bytes = 64, .max_event_bytes = 64};
  auto handle = start(std::move(o));
  run_coro(io, [](PushTaskTest* t, PushHandle& h) -> asio::awaitable<void> {
    co_await t->wait_until([&] { return t->server.request_count() >= 2; });
    h.task.abort();
    (void)co_await h.task.join();
  }(this, handle));
  EXPECT_GE(server.request_count(), 2u);
}

TEST_F(PushTaskTest, EndsWhenTheReceiverIsDropped) {
  server.route("GET", "/es", [](const RecordedRequest&) {
    // The second event comes 20 ms after the first, so the stream is still active when the
    // receiver goes away.
    return stream({{0ms, "event: state\ndata: {}\n\n"}, {20ms, "event: state\ndata: {}\n\n"}}, true);
  });
  auto handle = start(fast());
  // The handle is moved into the coroutine below, so this copy is what lets the test ask
  // afterwards whether the task has finished.
  auto task = handle.task;
  // Takes the handle by value. The inner block moves the receiver into a local that dies at its
  // closing brace, which drops the receiver alone and leaves h.task usable for the join.
  run_coro(io, [](PushHandle h) -> asio::awaitable<void> {
    auto first = co_await h.events.recv();
    EXPECT_TRUE(first.has_value());
    { StateChangeReceiver gone = std::move(h.events); }
    auto outcome = co_await h.task.join();
    EXPECT_TRUE(outcome.has_value());  // ended by itself, not aborted
  }(std::move(handle)));
  EXPECT_TRUE(task.finished());
}

TEST_F(PushTaskTest, TheBackOffStartsAgainOnlyAfterAStreamThatStayedOpen) {
  server.route("GET", "/es", [](const RecordedRequest&) { return stream({{0ms, ": hello\n\n"}}); });
  struct Case {
    const char* name;
    std::chrono::milliseconds stable_after;
    // The space after each number matters: without it "attempt=1" would also match attempt=10 and
    // above.
    std::vector<std::string> attempts;
  } cases[] = {
      // Each stream closes at once: the waits keep growing.
      {"streams that close at once", 60'000ms, {"attempt=1 ", "attempt=2 ", "attempt=3 ", "attempt=4 "}},
      {"streams that count as stable", 0ms, {"attempt=1 ", "attempt=1 ", "attempt=1 ", "attempt=1 "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    static constexpr std::string_view kWait = "eventsource: reconnecting after a wait";
    // Set up before the task starts, so that the first wait is among the captured lines.
    vantle::test::LogCapture logs("vantle_jmap=debug");
    PushOptions o = fast();
    // With 60 s no stream here lasts long enough to count as stable, so the attempt number climbs
    // from 1 to 4. With 0 ms each one counts, and the number falls back to 1 every time.
    o.stable_after = c.stable_after;
    auto handle = start(std::move(o));
    run_coro(io, [](PushTaskTest* t, PushHandle& h, const vantle::test::LogCapture& seen) -> asio::awaitable<void> {
      co_await t->wait_until([&] { return seen.count(kWait) >= 4; });
      h.task.abort();
      (void)co_await h.task.join();
    }(this, handle, logs));
    std::vector<std::string> lines = logs.lines();
    std::erase_if(lines, [&](const std::string& l) { return l.find(kWait) == std::string::npos; });
    // wait_until may have given up early, so the count is checked before the loop indexes the
    // lines.
    ASSERT_GE(lines.size(), 4u);
    for (std::size_t i = 0; i < c.attempts.size(); ++i)
      EXPECT_NE(lines[i].find(c.attempts[i]), std::string::npos) << lines[i];
  }
}

TEST_F(PushTaskTest, AReceiverAssignedOverEndsTheTaskItListenedToAndTakesTheOthersEvents) {
  server.route("GET", "/es", [](const RecordedRequest&) {
    return stream({{0ms, "event: state\ndata: {}\n\n"}, {20ms, "event: state\ndata: {}\n\n"}}, true);
  });
  auto replaced = start(fast());
  auto kept = start(fast());
  auto replaced_task = replaced.task;
  run_coro(io, [](PushHandle& a, PushHandle& b) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await a.events.recv()).has_value());
    EXPECT_TRUE((co_await b.events.recv()).has_value());
    // Assigning over a.events drops the receiver it held, which ends a's task. From here on
    // a.events is the listening end of b's task, whose first event has already been taken, so the
    // next one received is the event sent 20 ms later.
    a.events = std::move(b.events);
    auto outcome = co_await a.task.join();
    EXPECT_TRUE(outcome.has_value());  // ended by itself, not aborted
    // The assigned receiver hears the other task's stream.
    EXPECT_TRUE((co_await a.events.recv()).has_value());
    // Only the receiver moved; b.task still controls b's task and has to stop it.
    b.task.abort();
    (void)co_await b.task.join();
  }(replaced, kept));
  EXPECT_TRUE(replaced_task.finished());
}

}  // namespace
}  // namespace vantle::jmap
