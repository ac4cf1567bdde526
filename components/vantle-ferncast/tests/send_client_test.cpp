// The REST send client against the fake mail service over loopback HTTP:
// the body on the wire, the headers, refusals that never reach the network,
// and what each kind of reply becomes.
#include <vantle/ferncast/send_client.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <vantle/testing/fake_mail_service.hpp>

#include <vantle/test/run_coro.hpp>

namespace vantle::ferncast {
namespace {

using send::EmailAddress;
using send::SendApiError;
using send::SendRequest;
using testing::FakeMailService;
using testing::Reply;
using Route = FakeMailService::Route;

// Every request built by request() carries this key. It has to be text that IdempotencyKey::parse
// accepts, because request() dereferences the result without looking at it.
constexpr std::string_view kKey = "9b2f4c1e-7a3d-4e5f-8a6b-0c1d2e3f4a5b";

// The smallest complete draft, which the tests copy and then edit. It sets an account id and
// display names on purpose: neither appears in the expected bodies below, so the baseline also
// shows that they stay off the wire.
SendRequest request() {
  SendRequest r;
  r.account_id = "acct";
  r.from = {"Alice", "alice@example.test"};
  r.to = {{"Bob", "bob@example.test"}};
  r.subject = "Lunch";
  r.text_body = "At noon?";
  r.idempotency_key = *send::IdempotencyKey::parse(kKey);
  return r;
}

// Holds the event loop and the fake service that the networked tests share. GoogleTest builds a
// new fixture for each TEST_F, so request counts, deliveries and queue ids start afresh and a test
// can expect exact numbers. A test usually scripts a reply, calls send(), then checks both the
// result and what the service recorded.
class SendClientTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  FakeMailService service;

  // The key text has to stay the same as the secret passed in client(), since the service is told
  // about this one only.
  SendClientTest() { service.add_api_key("send-key", "send"); }

  // An empty base means the fake service's own address. Tests pass a base only to vary it, with
  // trailing slashes or with the address of a server that is gone.
  std::shared_ptr<FernCastSendClient> client(SendClientOptions options = {}, std::string base = {}) {
    if (base.empty()) base = service.base_url();
    auto c = FernCastSendClient::create(io.get_executor(), base, base::Secret("send-key"), std::move(options));
    // ASSERT_TRUE would not compile here: it returns without a value, and this function has to
    // return a pointer.
    EXPECT_TRUE(c);
    return *c;
  }

  // Turns the client's coroutine into an ordinary blocking call by running it on the fixture's io
  // context, so tests can look at the receipt or error directly.
  std::expected<send::SendReceipt, SendApiError> send(const std::shared_ptr<FernCastSendClient>& c,
                                                      SendRequest r = request()) {
    // The lambda captures nothing and takes the client and request as by-value parameters. A
    // coroutine keeps its parameters in its own frame, whereas captures would live in the
    // temporary lambda object and not in the frame.
    return test::run_coro(io,
                          [](std::shared_ptr<FernCastSendClient> c,
                             SendRequest r) -> boost::asio::awaitable<std::expected<send::SendReceipt, SendApiError>> {
                            co_return co_await c->send(r);
                          }(c, std::move(r)));
  }
};

// Needs no fixture, as send_body_text is called without a client. The comparison is with the exact
// JSON text, so it fixes the key order (from, to, cc, bcc, subject, body_text, body_html) as well
// as the values. Absent cc, bcc and html leave no key behind, but an html body set to the empty
// string is still written.
TEST(SendBody, KeysInOrderBareAddressesOptionalMembersOnlyWhenThere) {
  struct Case {
    const char* name;
    // Applied to a fresh request(), so no case sees the changes of another.
    std::function<void(SendRequest&)> edit;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"minimal", [](SendRequest&) {},
       R"({"from":"alice@example.test","to":["bob@example.test"],"subject":"Lunch","body_text":"At noon?"})"},
      {"copies and html",
       [](SendRequest& r) {
         // One copy recipient without a name and one with: both have to come out as a bare
         // address.
         r.cc = {{std::nullopt, "carol@example.test"}, {"Dan", "dan@example.test"}};
         r.bcc = {{"Eve", "eve@example.test"}};
         r.html_body = "<p>At noon?</p>";
       },
       R"({"from":"alice@example.test","to":["bob@example.test"],"cc":["carol@example.test","dan@example.test"],)"
       R"("bcc":["eve@example.test"],"subject":"Lunch","body_text":"At noon?","body_html":"<p>At noon?</p>"})"},
      {"empty html is written", [](SendRequest& r) { r.html_body = ""; },
       R"({"from":"alice@example.test","to":["bob@example.test"],"subject":"Lunch","body_text":"At noon?","body_html":""})"},
      {"no to but a bcc",
       [](SendRequest& r) {
         // Unlike cc and bcc, an empty "to" is still written, as [].
         r.to.clear();
         r.bcc = {{std::nullopt, "eve@example.test"}};
       },
       R"({"from":"alice@example.test","to":[],"bcc":["eve@example.test"],"subject":"Lunch","body_text":"At noon?"})"},
      {"escapes and the rest left out",
       [](SendRequest& r) {
         // The value holds real quote, backslash and tab characters. The expected text is a raw
         // string, so there each of them is a two-character JSON escape.
         r.subject = "\"Quoted\" \\ tab\t";
         r.text_body = "line one\nline two";
         // Set here but absent from the expected body: this is "the rest left out" in the case's
         // name.
         r.in_reply_to = "<m1@example.test>";
       },
       R"({"from":"alice@example.test","to":["bob@example.test"],"subject":"\"Quoted\" \\ tab\t","body_text":"line one\nline two"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendRequest r = request();
    c.edit(r);
    // A result that holds no body compares unequal to any text, so a refusal fails here too,
    // without a separate check.
    EXPECT_EQ(send_body_text(r), c.body);
  }
}

TEST_F(SendClientTest, SendsOnePostWithBearerKeyAndIdempotencyKey) {
  // The extra slashes have to be trimmed from the base, or the path checked below would not be
  // exactly /api/v1/rest/send.
  auto c = client({}, service.base_url() + "///");
  EXPECT_EQ(c->base_url(), service.base_url());
  auto got = send(c);
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(got->queue_item_id, 1u);
  EXPECT_FALSE(got->warning);

  auto sent = service.requests(Route::send);
  // Has to be fatal: the lines below index the first element.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/v1/rest/send");
  EXPECT_EQ(*sent[0].header("Authorization"), "Bearer send-key");
  EXPECT_EQ(*sent[0].header("Idempotency-Key"), kKey);
  EXPECT_EQ(*sent[0].header("Content-Type"), "application/json");
  // Only shows that the client sends what send_body_text produces; the text itself is pinned by
  // the SendBody test.
  EXPECT_EQ(sent[0].body, *send_body_text(request()));
  ASSERT_EQ(service.delivery_count(), 1u);
  // The header check above covers the wire; this one covers the key the service stored with the
  // delivery.
  EXPECT_EQ(service.deliveries()[0].idempotency_key, kKey);
}

// The texts begin with "rejected by server" although no server was asked: local refusals take the
// same form as remote ones. A sender of one blank counts as missing. Clearing "to" leaves no
// recipient at all here, whereas the SendBody case with an empty "to" still has a bcc and gets a
// body.
TEST_F(SendClientTest, UnsendableRequestsAreRefusedBeforeAnyNetworkCall) {
  struct Case {
    const char* name;
    std::function<void(SendRequest&)> edit;
    const char* display;
  };
  const std::vector<Case> cases = {
      {"attachment",
       [](SendRequest& r) {
         r.attachments.push_back({"B1", "a.pdf", "application/pdf"});
       },
       "rejected by server: attachments_unsupported: FernCast send API v1 does not accept attachments yet"},
      {"no recipients", [](SendRequest& r) { r.to.clear(); },
       "rejected by server: invalid_request: draft has no recipients"},
      {"empty sender", [](SendRequest& r) { r.from.email = " "; },
       "rejected by server: invalid_request: draft has no sender address"},
      {"CR in subject", [](SendRequest& r) { r.subject = "Hi\r\nBcc: eve@example.test"; },
       "rejected by server: invalid_request: line breaks are not allowed in the subject"},
      {"LF in a name", [](SendRequest& r) { r.to[0].name = "Bob\nX-Evil: 1"; },
       "rejected by server: invalid_request: line breaks are not allowed in addresses or names"},
      {"LF in an address",
       [](SendRequest& r) {
         // A line feed at the very end is refused rather than trimmed, and bcc is checked like the
         // other address lists.
         r.bcc = {{std::nullopt, "eve@example.test\n"}};
       },
       "rejected by server: invalid_request: line breaks are not allowed in addresses or names"},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SendRequest r = request();
    k.edit(r);
    auto got = send(c, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), k.display);
    // The same draft would be refused again, so a retry could not help.
    EXPECT_FALSE(got.error().is_retryable());
  }
  // Checked once after the loop, so it covers all the cases together.
  EXPECT_EQ(service.http().request_count(), 0u);
}

// A 200 or 201 becomes a receipt even when its body can't be read; the trouble is then only a
// warning, since reporting an accepted message as failed could lead to a second copy. The other
// statuses in the table become errors, and the rows fix the text, whether a retry makes sense and
// how long to wait.
TEST_F(SendClientTest, EachReplyBecomesAReceiptOrAnError) {
  // Takes the reply by value and hands the changed copy back, so a header can be added inside the
  // table's initialiser.
  auto with_header = [](Reply r, std::string name, std::string value) {
    r.headers.push_back({std::move(name), std::move(value)});
    return r;
  };
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::uint64_t> queue_item;  // for a receipt
    const char* warning;                      // of a receipt without id
    // Null marks a row that expects a receipt; the loop branches on this field.
    const char* error;                        // display text of an error
    bool retryable = false;
    // Seconds to wait. Empty means that the reply gave no usable time, which differs from a wait
    // of zero.
    std::optional<std::uint64_t> retry_after = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"200", Reply::json(R"({"queueItem":{"id":42,"status":"queued"},"x":1})"), 42, nullptr, nullptr},
      {"201", Reply::json(R"({"queueItem":{"id":7}})", 201), 7, nullptr, nullptr},
      {"200 empty", Reply::text(200), std::nullopt, "malformed success body: ", nullptr},
      {"200 not json", Reply::text(200, "<html>ok</html>"), std::nullopt, "malformed success body: ", nullptr},
      {"200 without queueItem", Reply::json(R"({"ok":true})"), std::nullopt, "malformed success body: ", nullptr},
      {"200 negative id", Reply::json(R"({"queueItem":{"id":-1}})"), std::nullopt, "malformed success body: ", nullptr},
      {"200 repeated key", Reply::json(R"({"queueItem":{"id":1},"queueItem":{"id":2}})"), std::nullopt,
       "malformed success body: ", nullptr},
      {"400 error and message", Reply::json(R"({"error":"bad_to","message":"no such address"})", 400), std::nullopt,
       nullptr, "rejected by server: 400: bad_to"},
      {"400 message only", Reply::json(R"({"error":null,"message":"no such address"})", 400), std::nullopt, nullptr,
       "rejected by server: 400: no such address"},
      {"400 html", Reply::text(400, "<h1>Bad</h1>"), std::nullopt, nullptr,
       "rejected by server: 400: request rejected"},
      {"401", Reply::json(R"({"error":"expired"})", 401), std::nullopt, nullptr, "authentication failed"},
      {"403 empty", Reply::text(403), std::nullopt, nullptr,
       "rejected by server: 403: sender not permitted or key lacks send scope"},
      {"429 seconds", with_header(Reply::text(429), "Retry-After", "120"), std::nullopt, nullptr, "rate limited", true,
       120},
      {"429 capped at an hour", with_header(Reply::text(429), "Retry-After", "86400"), std::nullopt, nullptr,
       "rate limited", true, 3600},
      {"429 date", with_header(Reply::text(429), "Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT"), std::nullopt, nullptr,
       "rate limited", true, 600},
      {"429 unreadable header", with_header(Reply::text(429), "Retry-After", "soon"), std::nullopt, nullptr,
       "rate limited", true},
      {"429 without header", Reply::text(429), std::nullopt, nullptr, "rate limited", true},
      {"500", Reply::text(500, "oops"), std::nullopt, nullptr, "server error: http 500: oops", true},
      {"503 busy", Reply::text(503, "busy"), std::nullopt, nullptr, "server error: http 503: busy", true},
      {"413 permanent", Reply::text(413, "big"), std::nullopt, nullptr, "message too large", false},
      // A refusal of the request itself gets the same answer on every
      // attempt: it fails at once, in the service's words.
      {"422 json", Reply::json(R"({"error":"unknown sender identity"})", 422), std::nullopt, nullptr,
       "rejected by server: 422: unknown sender identity", false},
      {"404 text", Reply::text(404, " no such route\n"), std::nullopt, nullptr,
       "rejected by server: 404: no such route", false},
      {"410 empty", Reply::text(410), std::nullopt, nullptr, "rejected by server: 410: unexpected http 410", false},
      {"409 html", Reply::text(409, "<p>conflict</p>"), std::nullopt, nullptr,
       "rejected by server: 409: <p>conflict</p>", false},
      // A time-out and a too-early are the service's state: tried again.
      {"408", Reply::text(408, "slow"), std::nullopt, nullptr, "server error: unexpected http 408: slow", true},
      {"425", Reply::text(425, "early"), std::nullopt, nullptr, "server error: unexpected http 425: early", true},
      // Redirects are not followed, so a later attempt would get the same.
      {"302 not followed, not retried", with_header(Reply::text(302, "moved"), "Location", "/elsewhere"), std::nullopt,
       nullptr, "server error: unexpected http 302: moved", false},
      {"308 not followed, not retried", with_header(Reply::text(308, "gone"), "Location", "https://x.test/"),
       std::nullopt, nullptr, "server error: unexpected http 308: gone", false},
      {"invalid utf-8 in an error body", Reply::text(502, "bad \xff byte"), std::nullopt, nullptr,
       "server error: http 502: bad \xEF\xBF\xBD byte", true},
  };
  // Ten minutes before the date above (784111777 is 1994-11-06T08:49:37Z).
  auto c = client({.clock = std::make_shared<base::ManualClock>(784111777 - 600)});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::size_t before = service.http().request_count();
    service.script(Route::send, k.reply);
    auto got = send(c);
    // The count grows over the whole loop, so each row compares with its own starting value.
    // Exactly one more request means that the client did not retry by itself, and for the 302 to
    // /elsewhere that it did not follow the redirect to this server.
    EXPECT_EQ(service.http().request_count(), before + 1);
    if (!k.error) {
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(got->queue_item_id, k.queue_item);
      if (k.warning) {
        ASSERT_TRUE(got->warning);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the detail after the prefix is left open.
        EXPECT_EQ(got->warning->rfind(k.warning, 0), 0u) << *got->warning;
      } else {
        EXPECT_FALSE(got->warning);
      }
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), k.error);
    EXPECT_EQ(got.error().is_retryable(), k.retryable);
    EXPECT_EQ(got.error().retry_after(), k.retry_after);
  }
}

TEST_F(SendClientTest, NoReplyIsANetworkError) {
  struct Case {
    const char* name;
    Reply::Fault fault;
  };
  // The short limit is for the held reply, which ends only when the client gives up.
  auto c = client({.request_timeout = std::chrono::milliseconds(300)});
  for (const auto& k : {Case{"connection closed", Reply::Fault::close}, Case{"connection reset", Reply::Fault::reset},
                        Case{"no answer in time", Reply::Fault::hold}}) {
    SCOPED_TRACE(k.name);
    Reply r;
    r.fault = k.fault;
    service.script(Route::send, r);
    auto got = send(c);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), SendApiError::Kind::network) << got.error().debug();
    EXPECT_EQ(got.error().message().rfind("network error: ", 0), 0u);
    EXPECT_TRUE(got.error().is_retryable());
  }
  // None of the three faults left a delivery behind, which fits the errors being retryable.
  EXPECT_EQ(service.delivery_count(), 0u);

  // Nothing listening at all.
  std::string gone;
  {
    // The inner scope destroys this server before the client runs, which leaves a well-formed
    // loopback address where nothing listens any more.
    testing::HttpServer closed;
    gone = closed.base_url();
  }
  auto refused = send(client({}, gone));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SendApiError::Kind::network);
}

TEST_F(SendClientTest, AcceptedButTheReplyNeverEndsCountsAsSent) {
  // The head says 200 and part of the body comes, then nothing more: the
  // service has the message, so this must not be retried.
  Reply r = Reply::json("");
  // The JSON stops right after the first colon, so no id can be read from it.
  r.pieces = {{std::chrono::milliseconds(0), R"({"queueItem":)"}};
  r.keep_open = true;
  // With handle set the service also processes the message, as the single delivery checked at the
  // end shows, instead of only playing back the reply.
  service.script(Route::send, FakeMailService::Scripted{.reply = r, .handle = true});
  // Bounds the wait for the missing rest. The same limit without any reply head gives a retryable
  // network error in the test above; here the 200 has already arrived, so the result is a receipt.
  auto got = send(client({.request_timeout = std::chrono::milliseconds(300)}));
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_FALSE(got->queue_item_id);
  ASSERT_TRUE(got->warning);
  EXPECT_EQ(got->warning->rfind("malformed success body: ", 0), 0u);
  EXPECT_EQ(service.delivery_count(), 1u);
}

// Two limits are at work. The JSON refusal is 5012 bytes long and has to be read whole, or its
// message could not be picked out; the endless body offers 102400 bytes, which have to be enough
// for the client to stop reading. Of either text, 1024 characters and an ellipsis are kept.
TEST_F(SendClientTest, OfAnErrorBodyLittleIsReadAndLessIsKept) {
  const std::string huge(20 * 1024 * 1024, 'x');
  Reply whole = Reply::text(500, huge);
  Reply rejected = Reply::json(R"({"error":")" + std::string(5000, 'e') + R"("})", 400);
  // Far more than is read, and then the body never ends: the client must
  // not wait for the rest (before, it waited out the request's minute).
  Reply endless = Reply::text(503);
  endless.pieces = {{std::chrono::milliseconds(0), std::string(100 * 1024, 'y')}};
  endless.keep_open = true;
  struct Case {
    const char* name;
    Reply reply;
    std::string text;
  } cases[] = {
      {"20 MiB", whole, "server error: http 500: " + std::string(1024, 'x') + "\u2026"},
      {"a long message", rejected, "rejected by server: 400: " + std::string(1024, 'e') + "\u2026"},
      {"never ends", endless, "server error: http 503: " + std::string(1024, 'y') + "\u2026"},
  };
  // Keeps the default time limit, so a client that waited for the endless body would hold the test
  // up noticeably.
  auto c = client();
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    service.script(Route::send, k.reply);
    auto got = send(c);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), k.text);
  }
}

// The current time is an argument, so no clock is involved. A number too long for 64 bits counts
// as over the limit, not as unreadable. The three date spellings lie 60, 120 and 180 seconds ahead
// of now; a date already past gives 0, and one a day ahead (86400 seconds) is capped at 3600.
// Signs, fractions and other words give no value.
TEST(RetryAfter, SecondsOrDatesCappedAtTheLimit) {
  const std::int64_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* value;
    std::optional<std::uint64_t> secs;
  };
  for (const auto& c : std::vector<Case>{{"0", 0},
                                         {" 30 ", 30},
                                         {"3600", 3600},
                                         {"3601", 3600},
                                         {"99999999999999999999999", 3600},
                                         {"Sun, 06 Nov 1994 08:50:37 GMT", 60},
                                         {"Sunday, 06-Nov-94 08:51:37 GMT", 120},
                                         {"Sun Nov  6 08:52:37 1994", 180},
                                         {"Sun, 06 Nov 1994 08:40:00 GMT", 0},
                                         {"Mon, 07 Nov 1994 08:49:37 GMT", 3600},
                                         {"-5", std::nullopt},
                                         {"1.5", std::nullopt},
                                         {"", std::nullopt},
                                         {"tomorrow", std::nullopt}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_retry_after(c.value, now, 3600), c.secs);
  }
}

// A string "error" wins over "message", and null or a number counts as absent. A body that is not
// one clean JSON object gives the fallback even if a usable "error" stands in it, as with a
// repeated key, trailing text or an enclosing array.
TEST(ErrorBody, ErrorThenMessageThenFallback) {
  struct Case {
    const char* body;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{R"({"error":"e","message":"m"})", "e"},
                                         {R"({"message":"m"})", "m"},
                                         {R"({"error":null,"message":null,"other":[1]})", "fb"},
                                         {R"({"error":1})", "fb"},
                                         {R"({"error":"a","error":"b"})", "fb"},
                                         {R"({"error":"e"} trailing)", "fb"},
                                         {R"(["e"])", "fb"},
                                         {"Service Unavailable", "fb"},
                                         {"", "fb"}}) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(error_body_text(c.body, "fb"), c.text);
  }
}

}  // namespace
}  // namespace vantle::ferncast
