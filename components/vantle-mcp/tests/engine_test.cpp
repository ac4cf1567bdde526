// The agent endpoint driven as a function: the HTTP checks table, the
// JSON-RPC framing table, the method table and the scope gate, over a fake
// agent server.
#include <vantle/mcp/engine.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vantle/base/version.hpp>
#include <vantle/json/text.hpp>
#include <vantle/json/writer.hpp>

#include <vantle/test/json_texts.hpp>

#include "fake_agent.hpp"

namespace vantle::mcp {
namespace {

using json::Value;

// Sixty-four characters in all, 32 of 'a' and 32 of '0'. The compare tests below cut it at 63 and
// double it to 128, so a change of its length must be carried into them.
const std::string kEngineToken = std::string(32, 'a') + std::string(32, '0');
// The health answer names this build's version.
const std::string kHealthBody = R"({"ok":true,"server":"vantle-mcp","version":")" + std::string(base::kVersion) + R"("})";

// The scopes stand in the order read, modify, send, so {true, true, false} turns off sending
// alone. By default all three are on and the bearer token is required, which leaves a test to name
// only what it wants closed.
Engine make_engine(McpScopes scopes = {true, true, true}, bool require_token = true) {
  return Engine(EngineSettings{kEngineToken, require_token, scopes, testing::fake_agent});
}

// A set of headers that passes the HTTP checks as it stands. The tests start from a copy and alter
// one thing with the helpers below, so a reply other than 200 can be laid to that one change.
HeaderList post_headers() {
  return {{"Host", "127.0.0.1:8737"},
          {"Authorization", "Bearer " + kEngineToken},
          {"Content-Type", "application/json"},
          {"Accept", "application/json, text/event-stream"}};
}

// Runs one POST to /mcp to its end and returns the reply, with no socket or event loop in the
// test. Leave out the headers to send the right token; the tests of anonymous callers pass their
// own list.
HttpReply post(const Engine& e, std::string body, HeaderList headers = post_headers()) {
  return e.handle_now(HttpRequest{"POST", "/mcp", std::move(headers), std::move(body)});
}

// A body that does not parse is recorded as a failure with its text, and a default value comes
// back, so the caller's find() calls still have something to work on and the test goes on.
Value body_of(const HttpReply& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : Value();
}

// The expected texts in this file are compared with this output character by character, and they
// hold the keys of objects in alphabetical order. Write new ones the same way.
std::string compact(const Value& v) { return *json::write(v); }

// A request's result or error as text.
std::string rpc(const Engine& e, std::string_view method, std::string_view params = "{}") {
  // Method and params are spliced in as they are, without escaping, so params must already be
  // valid JSON and the method must hold no quote or backslash.
  auto r = post(e, std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + std::string(method) + R"(","params":)" +
                       std::string(params) + "}");
  Value v = body_of(r);
  // A result comes back bare and an error behind the word "error", so the first characters tell
  // the two apart; the prompt test below relies on a served answer starting with '{'. A body with
  // neither member is returned whole.
  if (const Value* res = v.find("result")) return compact(*res);
  if (const Value* err = v.find("error")) return "error " + compact(*err);
  return r.body;
}

// The names a tools/list or prompts/list answer lists, each followed by a
// space.
std::string names_listed(const Engine& e, std::string_view what) {
  // The word serves twice, as the start of the method and as the key of the list in its result:
  // "tools" calls tools/list and then reads "tools". The names keep the order of the answer, so
  // comparing the string checks the order too.
  std::string listed;
  Value v = *json::parse(rpc(e, std::string(what) + "/list"));
  for (const auto& item : *v.find(what)->if_array()) listed += *item.find("name")->if_string() + " ";
  return listed;
}

// Leaves exactly one header spelled this way, placed at the end of the list. The comparison minds
// case, so an entry named "host" would stay beside a new "Host".
HeaderList with(HeaderList h, std::string name, std::string value) {
  // The erase has to come before the moves below, because the lambda reads name by reference and
  // would otherwise compare against a moved-from string.
  std::erase_if(h, [&](auto& p) { return p.first == name; });
  h.emplace_back(std::move(name), std::move(value));
  return h;
}
// With one more header, after those of the same name.
HeaderList plus(HeaderList h, std::string name, std::string value) {
  // Nothing is removed here, unlike in with(), which is how the rows on doubled headers get two
  // entries whose names differ only in case.
  h.emplace_back(std::move(name), std::move(value));
  return h;
}
HeaderList without(HeaderList h, std::string_view name) {
  // Matches the exact spelling and drops all entries that have it; a name that is not there leaves
  // the list as it was.
  std::erase_if(h, [&](auto& p) { return p.first == name; });
  return h;
}

// Sends one valid ping under many methods, targets and header sets, and looks only at what the
// HTTP layer decides. Rows that break two rules at once fix the order of the checks, which a
// change to the engine must keep: the token is judged before Origin, before the path and before
// the host of an absolute-form target.
TEST(EngineHttp, RequestChecks) {
  Engine e = make_engine();
  // The body is a good request in all rows, so a status other than 200 comes from the method, the
  // target or the headers and not from the JSON.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // One row of the table. body_start is compared as a prefix, so an empty one accepts any body and
  // the row then checks the status alone.
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    HeaderList headers;
    unsigned status;
    std::string body_start;
  };
  HeaderList ok = post_headers();
  const Case cases[] = {
      {"right token", "POST", "/mcp", ok, 200, ""},
      {"no header", "POST", "/mcp", without(ok, "Authorization"), 401, "missing or invalid bearer token"},
      {"lower-case scheme", "POST", "/mcp", with(ok, "Authorization", "bearer " + kEngineToken), 401, ""},
      {"two spaces", "POST", "/mcp", with(ok, "Authorization", "Bearer  " + kEngineToken), 401, ""},
      {"trailing space", "POST", "/mcp", with(ok, "Authorization", "Bearer " + kEngineToken + " "), 401, ""},
      {"scheme alone", "POST", "/mcp", with(ok, "Authorization", "Bearer"), 401, ""},
      {"empty token", "POST", "/mcp", with(ok, "Authorization", "Bearer "), 401, ""},
      {"short prefix of the token", "POST", "/mcp", with(ok, "Authorization", "Bearer " + kEngineToken.substr(0, 10)),
       401, ""},
      {"non-ascii byte", "POST", "/mcp", with(ok, "Authorization", "Bearer " + kEngineToken + "\xC3\xA9"), 401, ""},
      {"two authorization headers", "POST", "/mcp",
       [&] {
         // The second header carries the right token as well and differs only in the case of its
         // name, so the 400 is for there being two and not for a wrong value.
         auto h = ok;
         h.emplace_back("authorization", "Bearer " + kEngineToken);
         return h;
       }(),
       400, ""},
      {"401 before 403", "POST", "/mcp",
       with(with(ok, "Authorization", "Bearer wrong"), "Origin", "http://evil.example"), 401, ""},
      {"unknown path without token", "GET", "/other", {{"Host", "localhost"}}, 401, ""},
      {"unknown path with token", "GET", "/other", ok, 404, ""},
      {"path beneath /mcp", "POST", "/mcp/sub?x=1", ok, 200, ""},
      {"similar path", "POST", "/mcpx", ok, 404, ""},
      {"host localhost upper case with port", "POST", "/mcp", with(ok, "Host", "LOCALHOST:9999"), 200, ""},
      {"host ::1", "POST", "/mcp", with(ok, "Host", "[::1]:8737"), 200, ""},
      {"host evil", "POST", "/mcp", with(ok, "Host", "evil.example"), 403, "Forbidden: Host header is not allowed"},
      {"host localhost.evil.com", "POST", "/mcp", with(ok, "Host", "localhost.evil.com"), 403, ""},
      {"host missing", "POST", "/mcp", without(ok, "Host"), 400, "Bad Request: missing Host header"},
      {"host bad utf-8", "POST", "/mcp", with(ok, "Host", "\xFF"), 400, "Bad Request: Invalid Host header encoding"},
      {"host unparsable", "POST", "/mcp", with(ok, "Host", "local host:x"), 400, "Bad Request: Invalid Host header"},
      {"origin localhost any port", "POST", "/mcp", with(ok, "Origin", "http://localhost:5173"), 200, ""},
      {"origin 127.0.0.1", "POST", "/mcp", with(ok, "Origin", "http://127.0.0.1"), 200, ""},
      {"origin https", "POST", "/mcp", with(ok, "Origin", "https://localhost"), 403,
       "Forbidden: Origin header is not allowed"},
      {"origin localhost.evil.com", "POST", "/mcp", with(ok, "Origin", "http://localhost.evil.com"), 403, ""},
      {"origin null", "POST", "/mcp", with(ok, "Origin", "null"), 403, ""},
      {"origin unparsable", "POST", "/mcp", with(ok, "Origin", "localhost"), 400, "Bad Request: Invalid Origin header"},
      {"get /mcp", "GET", "/mcp", ok, 405, "Method Not Allowed"},
      {"delete /mcp", "DELETE", "/mcp", ok, 405, ""},
      {"accept text/html only", "POST", "/mcp", with(ok, "Accept", "text/html"), 406, ""},
      {"accept wildcard", "POST", "/mcp", with(ok, "Accept", "*/*"), 200, ""},
      {"content type text/plain", "POST", "/mcp", with(ok, "Content-Type", "text/plain"), 415, ""},
      {"content type form", "POST", "/mcp", with(ok, "Content-Type", "application/x-www-form-urlencoded"), 415, ""},
      {"content type missing", "POST", "/mcp", without(ok, "Content-Type"), 415, ""},
      {"content type with charset", "POST", "/mcp", with(ok, "Content-Type", "Application/JSON; charset=utf-8"), 200,
       ""},
      {"unsupported version header", "POST", "/mcp", with(ok, "MCP-Protocol-Version", "2026-07-28"), 400, ""},
      {"supported version header", "POST", "/mcp", with(ok, "MCP-Protocol-Version", "2025-06-18"), 200, ""},
      {"two hosts", "POST", "/mcp", plus(ok, "host", "localhost"), 400, "Bad Request: Invalid Host header"},
      {"two origins", "POST", "/mcp", plus(with(ok, "Origin", "http://localhost"), "origin", "http://localhost"), 400,
       "Bad Request: Invalid Origin header"},
      {"json accepted by the second accept header", "POST", "/mcp",
       plus(with(ok, "Accept", "text/html"), "ACCEPT", "application/*"), 200, ""},
      {"json accepted by no accept header", "POST", "/mcp",
       plus(with(ok, "Accept", "text/html"), "accept", "text/plain, image/*"), 406, ""},
      {"no accept header", "POST", "/mcp", without(ok, "Accept"), 200, ""},
      {"two content types", "POST", "/mcp", plus(ok, "content-type", "application/json"), 415, ""},
      {"two version headers", "POST", "/mcp",
       plus(with(ok, "MCP-Protocol-Version", "2025-06-18"), "mcp-protocol-version", "2025-06-18"), 400, ""},
      {"names in any case",
       "POST",
       "/mcp",
       {{"HOST", "127.0.0.1"},
        {"AUTHORIZATION", "Bearer " + kEngineToken},
        {"content-TYPE", "application/json"},
        {"Mcp-Protocol-Version", "2025-06-18"}},
       200,
       ""},
      {"names in any case, a bad version",
       "POST",
       "/mcp",
       {{"HOST", "127.0.0.1"},
        {"AUTHORIZATION", "Bearer " + kEngineToken},
        {"content-TYPE", "application/json"},
        {"MCP-PROTOCOL-VERSION", "1999-01-01"}},
       400,
       "Bad Request: Unsupported protocol version"},
      {"health without token",
       "GET",
       "/health",
       {{"Host", "127.0.0.1:8737"}},
       200,
       kHealthBody},
      {"health under another host name",
       "GET",
       "/health",
       {{"Host", "evil"}},
       403,
       "Forbidden: Host header is not allowed"},
      {"health without a host", "GET", "/health", {}, 400, "Bad Request: missing Host header"},
      {"health with an odd origin", "GET", "/health", {{"Host", "localhost"}, {"Origin", "null"}}, 200, ""},
      {"health post", "POST", "/health", {{"Host", "localhost"}}, 405, ""},
      {"absolute-form target", "POST", "http://127.0.0.1:8737/mcp", ok, 200, ""},
      {"absolute-form target, scheme in capitals, a query", "POST", "HTTP://localhost:8737/mcp?x=1", ok, 200, ""},
      {"absolute-form target of another host", "POST", "http://evil.example/mcp", ok, 403,
       "Forbidden: Host header is not allowed"},
      {"absolute-form target with user info", "POST", "http://u@127.0.0.1/mcp", ok, 400,
       "Bad Request: Invalid Host header"},
      {"absolute-form target without a path", "POST", "http://127.0.0.1:8737", ok, 404, ""},
      {"absolute-form target of another host without token", "POST", "http://evil.example/mcp",
       without(ok, "Authorization"), 401, ""},
      {"absolute-form health", "GET", "http://localhost:8737/health", {{"Host", "localhost:8737"}}, 200, ""},
      {"absolute-form health of another host", "GET", "http://evil.example/health", {{"Host", "localhost"}}, 403, ""},
  };
  // The row's name goes into the trace, since all rows fail at the same source lines and could not
  // be told apart otherwise.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ping body goes along with GET and DELETE too; those rows are settled by path, host and
    // method before a body would matter.
    HttpReply r = e.handle_now(HttpRequest{c.method, c.target, c.headers, ping});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << r.body;
    // Holds for all rows, also those whose Origin is accepted: the engine never grants a browser
    // page cross-origin reading of its replies.
    EXPECT_EQ(r.header("access-control-allow-origin"), nullptr);
    // A missing header, a wrong scheme, a stray blank and a wrong token must all give the same
    // text, so the reply does not tell a caller which part was wrong. The length is checked as
    // well, which catches an edit of the shared constant that the comparison with itself would let
    // through.
    if (r.status == 401) {
      EXPECT_EQ(r.body, bearer_rejection_text);
      EXPECT_EQ(r.body.size(), 93u);
      // This one is an ASSERT because the next line dereferences the pointer.
      ASSERT_NE(r.header("www-authenticate"), nullptr);
      EXPECT_EQ(*r.header("www-authenticate"), "Bearer");
    }
    // Only the rows on /mcp are held to this; a POST to /health also gives 405, but there POST is
    // not a method to offer.
    if (r.status == 405 && c.target == "/mcp") {
      EXPECT_EQ(*r.header("allow"), "POST");
    }
  }
  // HEAD on /health is answered like GET, and the reply object still holds the body at this level.
  HttpReply head = e.handle_now(HttpRequest{"HEAD", "/health", {{"Host", "localhost"}}, ""});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, kHealthBody);
}

// One byte past the limit is enough. The body is nothing but blanks, which as JSON would be a 400,
// so the 413 shows that the size is looked at before the text is parsed.
TEST(EngineHttp, OversizedBodyIsRefused) {
  Engine e = make_engine();
  EXPECT_EQ(post(e, std::string(max_body_bytes + 1, ' ')).status, 413u);
}

// With require_token off a request without a token is let in but may only read. Changing tools,
// the prompts and the grant given to the handler all depend on whether the token was shown, and a
// wrong token counts as none instead of giving 401.
TEST(EngineHttp, WithoutTheRequirementTheTokenStillGuardsModifyAndSend) {
  // All three scopes are on, so a refusal in the first half of this test can only come from the
  // missing token.
  Engine e = make_engine({true, true, true}, false);
  HeaderList anonymous = without(post_headers(), "Authorization");
  // Returns the raw body, since these checks look for a piece of text that may sit in a result or
  // in an error. The arguments are spliced in and must be valid JSON.
  auto call = [&](HeaderList h, std::string_view tool, std::string_view args) {
    auto r = post(e,
                  std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") +
                      std::string(tool) + R"(","arguments":)" + std::string(args) + "}}",
                  std::move(h));
    return r.body;
  };
  std::string read_args = R"({"account_id":"A","mailbox_id":"M"})";
  std::string mark_args = R"({"account_id":"A","email_ids":["e"]})";
  // Finding the thread in the answer shows that the call reached the tool, not merely that it was
  // not refused.
  EXPECT_NE(call(anonymous, "list_threads", read_args).find("M-thread"), std::string::npos);
  EXPECT_NE(call(anonymous, "mark_messages", mark_args).find("need the access token"), std::string::npos);
  EXPECT_NE(
      call(with(anonymous, "Authorization", "Bearer nope"), "mark_messages", mark_args).find("need the access token"),
      std::string::npos);
  // The tool's own JSON travels as a string inside the reply, so its quotes arrive with a
  // backslash before them and the needle must have them too. The 1 is the count of ids in
  // mark_args.
  EXPECT_NE(call(post_headers(), "mark_messages", mark_args).find("\\\"updated\\\": 1"), std::string::npos);
  // The list hides what an anonymous caller may not use, and so do the
  // prompts, whose texts have the agent file and draft.
  auto list = post(e, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", anonymous).body;
  // Both directions are needed: an empty list would also lack mark_messages, so the reading tool
  // has to be seen in it.
  EXPECT_NE(list.find("list_threads"), std::string::npos);
  EXPECT_EQ(list.find("mark_messages"), std::string::npos);
  // The hidden prompts give an empty list and not an error, and the whole body is compared so that
  // nothing else slips in.
  EXPECT_EQ(post(e, R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})", anonymous).body,
            R"({"id":1,"jsonrpc":"2.0","result":{"prompts":[]}})");
  EXPECT_NE(post(e, R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})").body.find("triage_inbox"),
            std::string::npos);
  // The handler of each request is made for what its caller may use.
  std::vector<Grant> grants;
  // The factory records the grant it is handed and then builds the usual fake. It holds grants by
  // reference, which is why that vector is declared before the engine.
  Engine recording(EngineSettings{kEngineToken, false, {true, true, false}, [&](const Grant& g) {
                                    grants.push_back(g);
                                    return testing::fake_agent(g);
                                  }});
  post(recording, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", anonymous);
  post(recording, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // One grant for each of the two requests, in the order they were sent. It is an ASSERT because
  // the lines below index into the vector.
  ASSERT_EQ(grants.size(), 2u);
  // A grant holds the scopes as configured and, after them, whether the token was shown. The
  // scopes are not narrowed in the grant itself; usable() does that.
  EXPECT_EQ(grants[0], (Grant{{true, true, false}, false}));
  // Worked through: configured are read and modify, the token is absent, so modify falls away and
  // read stays. Send was off from the start.
  EXPECT_EQ(grants[0].usable(), (McpScopes{true, false, false}));
  EXPECT_EQ(grants[1], (Grant{{true, true, false}, true}));
  // Host and Origin still apply.
  EXPECT_EQ(post(e, "{}", with(anonymous, "Origin", "http://evil.example")).status, 403u);
}

// One body and the reply it must get. The mark '~' cannot be mistaken for the start of a real
// reply, since those begin with '{' or '[' or are empty.
struct FramingCase {
  std::string name;
  std::string body;
  unsigned status;
  std::string expected;  // the whole reply body, or a part of it after '~'
};

// Covers what is decided about a body before and around the methods: syntax, doubled keys, depth,
// the shape of a message, ids, notifications and batches. Most rows use ping, whose empty result
// leaves only the framing to be seen.
TEST(EngineFraming, Table) {
  Engine e = make_engine();
  // One level past the limit of 64, with no object around it: a bare array counts its levels from
  // 1.
  std::string deep = std::string(65, '[') + std::string(65, ']');
  // Exactly 64 levels: the message is the first, params the second, and the 62 arrays make up the
  // rest.
  std::string deep_params = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + std::string(62, '[') +
                            std::string(62, ']') + "}}";
  // Joins n copies of the same ping, with a comma before all but the first. The ids are all 1, and
  // the batch of 32 is still served, so ids need not differ within a batch.
  auto batch = [](int n) {
    std::string b = "[";
    for (int i = 0; i < n; ++i) b += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    return b + "]";
  };
  std::string batch32 = batch(32), batch33 = batch(33);
  // `n` levels of objects, the outermost the message, the innermost holding `inner`.
  auto nested_objects = [](int n, std::string_view inner = "1") {
    // For n = 64 the message is one level, the loop adds 62 and the line after it adds the
    // innermost, which makes 64. An object given as `inner` sits one level deeper still, so n = 63
    // puts it on the 64th. n must be at least 2.
    std::string b = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)";
    for (int i = 2; i < n; ++i) b += R"({"a":)";
    b += "{\"a\":" + std::string(inner) + "}";
    // Closes what the loop above opened; both loops must run the same number of times or the text
    // is no longer JSON. The last brace, of the message, is added on return.
    for (int i = 2; i < n; ++i) b += "}";
    return b + "}";
  };
  std::string too_deep_arrays = std::string(65, '[') + std::string(65, ']');
  // Far enough past the limit that the parser gives up by itself, with its own message instead of
  // the one about 64 levels.
  std::string past_the_parser = std::string(128, '[') + std::string(128, ']');
  std::string many_keys = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{)";
  // Writes k0 to k39, each with a comma after it, because one more key always follows. That last
  // key repeats k3, 37 entries after the first, in an object of 41 entries.
  for (int i = 0; i < 40; ++i) many_keys += "\"k" + std::to_string(i) + "\":1,";
  many_keys += R"("k3":2}}})";
  // Where a body has several faults, a syntax fault wins wherever it stands; otherwise the one
  // that comes first in the text is reported, so a doubled key before a part too deep gives the
  // doubled key, and the other way round. Keys are compared after unescaping. The message names
  // the nearest key around the fault, through arrays as well: in "y":[{"z":1,"z":2}] it is `z` in
  // `y`. In a mixed batch a notification leaves no entry, while a bare 5 leaves an error with a
  // null id.
  const FramingCase cases[] = {
      {"not json", "{oops", 400, "~\"code\":-32700"},
      {"empty body", "", 400, "~\"code\":-32700"},
      {"trailing garbage", R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", 400, "~-32700"},
      {"invalid utf-8", "{\"jsonrpc\":\"2.0\",\"id\":\"\xC3\x28\",\"method\":\"ping\"}", 400, "~-32700"},
      {"duplicate method", R"({"jsonrpc":"2.0","id":1,"method":"ping","method":"tools/list"})", 400,
       "~duplicate key `method`"},
      {"duplicate id in a batch", R"([{"jsonrpc":"2.0","id":1,"id":2,"method":"ping"}])", 400, "~duplicate key `id`"},
      {"duplicate escaped key", R"({"jsonrpc":"2.0","id":1,"method":"ping","m\u0065thod":"x"})", 400, "~duplicate"},
      {"duplicate inside params", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":1,"a":2}})", 400,
       "~duplicate key `a` in `params`"},
      {"tool name twice",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_accounts","name":"list_threads"}})", 400,
       "~duplicate key `name` in `params`"},
      {"argument twice",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_threads","arguments":{"account_id":"A","mailbox_id":"M","account_id":"B"}}})",
       400, "~duplicate key `account_id` in `arguments`"},
      {"argument twice in a batch",
       R"([{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{"x":1,"y":[{"z":1,"z":2}]}}}])", 400,
       "~duplicate key `z` in `y`"},
      {"many keys, one twice", many_keys, 400, "~duplicate key `k3` in `arguments`"},
      {"the same key in sibling objects is fine",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":{"k":1},"b":{"k":2},"_meta":{"a":1}}})", 200,
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"too deep", deep, 400, "~nesting deeper than 64"},
      {"deep but within the limit", deep_params, 200, "~\"result\":{}"},
      {"64 levels of objects", nested_objects(64), 200, "~\"result\":{}"},
      {"65 levels of objects", nested_objects(65), 400, "~nesting deeper than 64"},
      {"a key twice at the 64th level", nested_objects(63, R"({"k":1,"k":2})"), 400, "~duplicate key `k` in `a`"},
      {"a key twice at the 65th level", nested_objects(64, R"({"k":1,"k":2})"), 400, "~nesting deeper than 64"},
      {"too deep for the parser itself", past_the_parser, 400, "~recursion limit exceeded"},
      {"a key twice, then a syntax fault", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping")", 400,
       "~EOF while parsing an object"},
      {"a key twice before a part too deep",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":1,"a":2,"b":)" + too_deep_arrays + "}}", 400,
       "~duplicate key `a` in `params`"},
      {"a part too deep before a key twice",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"b":)" + too_deep_arrays + R"(,"a":1,"a":2}})", 400,
       "~nesting deeper than 64"},
      {"a key twice, once escaped as unicode",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"\xC3\xA9\":1,\"\\u00e9\":2}}", 400,
       "~duplicate key `\xC3\xA9` in `params`"},
      {"keys alike but for case or a blank",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":1,"A":2,"a ":3}})", 200, "~\"result\":{}"},
      {"a key twice in the second message of a batch",
       R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping","method":"ping"}])", 400,
       "~duplicate key `method` in a message"},
      {"a key twice in params, before one in the arguments that close first",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"a":1,"a":2,"arguments":{"x":1,"x":2}}})", 400,
       "~duplicate key `a` in `params`"},
      {"a key twice in an array in an array",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"list":[[{"z":1,"z":2}]]}})", 400,
       "~duplicate key `z` in `list`"},
      {"wrong jsonrpc", R"({"jsonrpc":"1.0","id":7,"method":"ping"})", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""},"id":7,"jsonrpc":"2.0"})"},
      {"missing jsonrpc", R"({"id":7,"method":"ping"})", 400, "~-32600"},
      {"not an object", "42", 400, "~-32600"},
      {"id string echoed", R"({"jsonrpc":"2.0","id":"a\"b","method":"ping"})", 200,
       R"({"id":"a\"b","jsonrpc":"2.0","result":{}})"},
      {"id zero", R"({"jsonrpc":"2.0","id":0,"method":"ping"})", 200, R"({"id":0,"jsonrpc":"2.0","result":{}})"},
      {"id negative", R"({"jsonrpc":"2.0","id":-5,"method":"ping"})", 200, R"({"id":-5,"jsonrpc":"2.0","result":{}})"},
      {"id large", R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})", 200,
       R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      {"id string that looks numeric stays a string", R"({"jsonrpc":"2.0","id":"1","method":"ping"})", 200,
       R"({"id":"1","jsonrpc":"2.0","result":{}})"},
      {"id null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 400, "~\"id\":null"},
      {"id fraction", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", 400, "~-32600"},
      {"id object", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", 400, "~-32600"},
      {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":5})", 400, "~-32600"},
      {"params an array", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})", 400, "~-32600"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {"notification of an unknown method", R"({"jsonrpc":"2.0","method":"nope"})", 202, ""},
      {"client response", R"({"jsonrpc":"2.0","id":3,"result":{}})", 202, ""},
      {"batch of notifications", R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","method":"b"}])", 202, ""},
      {"batch mixed", R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","id":2,"method":"ping"},5])", 200,
       R"~([{"id":2,"jsonrpc":"2.0","result":{}},{"error":{"code":-32600,"message":"Invalid Request: a message must be an object"},"id":null,"jsonrpc":"2.0"}])~"},
      {"empty batch", "[]", 400, "~-32600"},
      {"batch of 32", batch32, 200, "~\"result\""},
      {"batch of 33", batch33, 400, "~at most 32"},
      {"initialize in a batch",
       R"([{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}])", 200,
       "~initialize cannot be part of a batch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = post(e, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A marked row needs its text only somewhere in the body, which suits messages that carry more
    // detail than the row cares about. Without the mark the body must match whole, so the empty
    // text of the 202 rows demands an empty body.
    if (c.expected.starts_with('~')) {
      EXPECT_NE(r.body.find(c.expected.substr(1)), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, c.expected);
    }
    // Nothing is sent back for notifications and client responses, so there must be no content
    // type either.
    if (r.status == 202) {
      EXPECT_EQ(r.header("content-type"), nullptr);
    }
    if (r.status == 200) {
      EXPECT_EQ(*r.header("content-type"), "application/json");
    }
  }
}

// A known version is echoed, and anything else is answered with the newest one, not refused. That
// differs from the MCP-Protocol-Version header, where the same 2026-07-28 gives 400 in the table
// above.
TEST(EngineMethods, InitializeNegotiatesOnlyVersionsWeSpeak) {
  Engine e = make_engine({true, true, false});
  for (std::string v : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"}) {
    EXPECT_NE(rpc(e, "initialize", R"({"protocolVersion":")" + v + "\"}").find("\"protocolVersion\":\"" + v + "\""),
              std::string::npos);
  }
  // A later version, an earlier one and none at all take the same way out.
  for (std::string p : {R"({"protocolVersion":"2026-07-28"})", R"({"protocolVersion":"1999-01-01"})", "{}"}) {
    EXPECT_NE(rpc(e, "initialize", p).find("\"protocolVersion\":\"2025-11-25\""), std::string::npos) << p;
  }
  // The whole answer is fixed here. The capabilities name prompts and tools alone, although
  // resources/list is answered too, and the server calls itself vantle here but vantle-mcp in the
  // health answer.
  EXPECT_EQ(
      rpc(e, "initialize", R"({"protocolVersion":"2025-06-18"})"),
      R"({"capabilities":{"prompts":{},"tools":{}},"instructions":"Fake instructions.","protocolVersion":"2025-06-18","serverInfo":{"name":"vantle","version":")" +
          std::string(base::kVersion) + R"("}})");
}

// Goes through the methods that need no tool, then the faults of prompts/get, and last the link
// between scopes and prompts.
TEST(EngineMethods, MethodTable) {
  Engine e = make_engine();
  // The listing methods with nothing to offer answer with an empty list, so a client that asks
  // anyway meets no error. A method that is not served gives -32601 with the method's name as the
  // whole message, whether it is one of the protocol's or made up.
  const std::pair<std::string, std::string> cases[] = {
      {"ping", "{}"},
      {"completion/complete", R"({"completion":{"values":[]}})"},
      {"resources/list", R"({"resources":[]})"},
      {"resources/templates/list", R"({"resourceTemplates":[]})"},
      {"logging/setLevel", R"(error {"code":-32601,"message":"logging/setLevel"})"},
      {"resources/read", R"(error {"code":-32601,"message":"resources/read"})"},
      {"resources/subscribe", R"(error {"code":-32601,"message":"resources/subscribe"})"},
      {"tasks/get", R"(error {"code":-32601,"message":"tasks/get"})"},
      {"tasks/cancel", R"(error {"code":-32601,"message":"tasks/cancel"})"},
      {"Some/Thing", R"(error {"code":-32601,"message":"Some/Thing"})"},
      {"prompts/list",
       R"({"prompts":[{"arguments":[{"description":"Account id to triage (omit to cover every account).","name":"account_id","required":false}],"description":"Draft replies.","name":"draft_replies"},{"arguments":[{"description":"Account id to triage (omit to cover every account).","name":"account_id","required":false}],"description":"Triage.","name":"triage_inbox"}]})"},
  };
  for (const auto& [method, expected] : cases) EXPECT_EQ(rpc(e, method), expected) << method;
  // The error lists the prompts that do exist, so a caller can pick a right name without another
  // request.
  EXPECT_EQ(
      rpc(e, "prompts/get", R"({"name":"nope"})"),
      R"(error {"code":-32602,"data":{"available_prompts":["draft_replies","triage_inbox"]},"message":"prompt 'nope' not found"})");
  // The account id must turn up in the prompt's text, and the next check leaves it out, which is
  // allowed since the argument is listed as not required.
  EXPECT_NE(rpc(e, "prompts/get", R"({"name":"triage_inbox","arguments":{"account_id":"A7"}})").find("A7"),
            std::string::npos);
  EXPECT_NE(rpc(e, "prompts/get", R"({"name":"triage_inbox"})").find("all"), std::string::npos);
  // Faults in a prompt's arguments are JSON-RPC errors, whereas the same kind of fault in a tool's
  // arguments comes back as a flagged result, as the tool table shows.
  EXPECT_EQ(rpc(e, "prompts/get", R"({"name":"triage_inbox","arguments":{"account_id":5}})"),
            R"(error {"code":-32602,"message":"Failed to parse parameters: account_id must be a text"})");
  EXPECT_EQ(rpc(e, "prompts/get", R"({"name":"triage_inbox","arguments":{"accountId":"A7"}})"),
            "error {\"code\":-32602,\"message\":\"Failed to parse parameters: unknown parameter accountId \xE2\x80\x94 "
            "did you mean account_id?\"}");
  // A prompt is served to a caller that may use every family whose tools
  // its text has the agent call: triage reads and files, drafting reads
  // and drafts.
  struct PromptCase {
    McpScopes scopes;
    std::string listed;
  };
  // Reading is needed by both prompts, so with modify and send on but read off neither is listed.
  // Read with modify gives triage_inbox, and read with send gives draft_replies.
  const PromptCase prompt_cases[] = {
      {{true, true, true}, "draft_replies triage_inbox "},
      {{true, true, false}, "triage_inbox "},
      {{true, false, true}, "draft_replies "},
      {{false, true, true}, ""},
      {{false, false, false}, ""},
  };
  for (const auto& c : prompt_cases) {
    Engine gated = make_engine(c.scopes);
    const std::string listed = names_listed(gated, "prompts");
    EXPECT_EQ(listed, c.listed);
    for (std::string name : {"triage_inbox", "draft_replies"}) {
      // rpc() puts "error " before a refusal, so a leading brace means that the prompt was served.
      bool served = rpc(gated, "prompts/get", R"({"name":")" + name + "\"}").starts_with("{");
      // The list and the direct request must agree in both directions: a prompt left out of the
      // list may not be had by asking for it by name.
      EXPECT_EQ(served, listed.find(name) != std::string::npos) << name << " " << c.listed;
    }
  }
  // With all scopes off the list is empty but still a normal result.
  EXPECT_EQ(rpc(make_engine({false, false, false}), "tools/list"), R"({"tools":[]})");
}

// Takes the whole params object, with name and arguments inside it, not the arguments alone.
std::string call(const Engine& e, std::string_view params) { return rpc(e, "tools/call", params); }

// Follows a tools/call through its stages. A request that names no usable tool ends as a JSON-RPC
// error; one that reaches a tool with bad arguments ends as a result with isError set. New rows
// should keep to that division.
TEST(EngineTools, ScopeGateAndRoutes) {
  // Three engines, because the gate is set when an engine is made. They are named locals, since
  // the rows below hold pointers to them.
  Engine all = make_engine({true, true, true});
  Engine defaults = make_engine({true, true, false});
  Engine none = make_engine({false, false, false});
  // A member without braces around it, to be set after the name inside a params object; the row
  // adds the closing brace.
  const std::string threads = R"("arguments":{"account_id":"A","mailbox_id":"M"})";
  struct Case {
    const Engine* engine;
    std::string params;
    std::string expected;  // prefix
  };
  // Several rows carry a second fault to fix the order. get_thread without arguments and
  // send_email with the number 5 as arguments both get the scope error, so the gate comes before
  // the arguments are read; an unknown tool with a task member gets the task error, so that comes
  // before the name is looked up. Names match by case. For limit, 1 to 100 is taken and 5.0 counts
  // as 5, but the text "25" is refused, and a missing one shows as null.
  const Case cases[] = {
      {&all, R"({"name":"list_threads",)" + threads + "}",
       R"({"content":[{"text":"{\n  \"account\": \"A\",\n  \"items\": [\n    \"M-thread\"\n  ],\n  \"limit\": null\n}","type":"text"}],"isError":false,"structuredContent":{"account":"A","items":["M-thread"],"limit":null}})"},
      {&none, R"({"name":"get_thread"})",
       R"(error {"code":-32602,"message":"the read scope is disabled in vantle Settings -> Agent access"})"},
      {&defaults, R"({"name":"send_email","arguments":5})",
       R"(error {"code":-32602,"message":"the send scope is disabled in vantle Settings -> Agent access"})"},
      {&all, R"({"name":"List_threads"})", R"(error {"code":-32602,"message":"unknown tool: List_threads"})"},
      {&all, R"({"name":""})", R"(error {"code":-32602,"message":"unknown tool: "})"},
      {&all, R"({"name":"nope","task":{"ttl":1}})",
       R"(error {"code":-32603,"message":"Task processing not implemented"})"},
      {&all, R"({"name":"retry_send","arguments":{"outbox_id":"1"}})",
       R"(error {"code":-32602,"message":"tool not found"})"},
      // What the model can mend comes back as a flagged result, in words
      // that say what to change.
      {&all, R"({"name":"list_threads"})",
       R"j({"content":[{"text":"account_id is required (a text)","type":"text"}],"isError":true})j"},
      {&all, R"({"name":"list_threads","arguments":{"account_id":"A","mailbox_id":"M","limit":"25"}})",
       R"({"content":[{"text":"limit must be a whole number from 1 to 100","type":"text"}],"isError":true})"},
      {&all, R"({"name":"list_threads","arguments":{"account_id":"A","mailbox_id":"M","limit":-1}})",
       R"({"content":[{"text":"limit must be a whole number from 1 to 100","type":"text"}],"isError":true})"},
      {&all, R"({"name":"list_threads","arguments":{"account_id":"A","mailbox_id":"M","limit":0}})",
       R"({"content":[{"text":"limit must be a whole number from 1 to 100","type":"text"}],"isError":true})"},
      {&all, R"({"name":"list_threads","arguments":{"account_id":"A","mailbox_id":"M","limit":1000}})",
       R"({"content":[{"text":"limit must be a whole number from 1 to 100","type":"text"}],"isError":true})"},
      {&all, R"({"name":"list_threads","arguments":{"account_id":"A","mailbox_id":"M","limit":100}})",
       R"({"content":[{"text":"{\n  \"account\": \"A\",\n  \"items\": [\n    \"M-thread\"\n  ],\n  \"limit\": 100\n}")"},
      {&all, R"({"name":"list_threads","arguments":[1]})",
       R"({"content":[{"text":"arguments must be an object holding the tool's parameters by name","type":"text"}],"isError":true})"},
      {&all, R"({"name":"mark_messages","arguments":{"account_id":"A","email_ids":[]}})",
       R"({"content":[{"text":"email_ids must hold from 1 to 1000 ids; it holds 0","type":"text"}],"isError":true})"},
      // The tool's own refusal, its details kept as the structured content.
      {&all, R"({"name":"get_thread","arguments":{"account_id":"A","thread_id":"T"}})",
       R"({"content":[{"text":"thread not found","type":"text"}],"isError":true,"structuredContent":{"threadId":"T"}})"},
      // A key the tool's schema does not name is refused, never dropped.
      {&all, R"({"name":"list_accounts","arguments":{"anything":1}})",
       R"({"content":[{"text":"unknown parameter anything — list_accounts takes no parameters","type":"text"}],"isError":true})"},
      {&all, R"({"name":"list_accounts","arguments":{}})",
       R"({"content":[{"text":"[\n  {\n    \"id\": \"A1\"\n  }\n]","type":"text"}],"isError":false,"structuredContent":{"items":[{"id":"A1"}]}})"},
      {&all, R"({"name":"list_threads","arguments":{"account_id":"A","mailbox_id":"M","mailboxId":"N"}})",
       R"({"content":[{"text":"unknown parameter mailboxId — did you mean mailbox_id?","type":"text"}],"isError":true})"},
      {&all, R"({"name":"list_threads","arguments":{"account_id":"A","mailbox_id":"M","limit":5.0}})",
       R"({"content":[{"text":"{\n  \"account\": \"A\",\n  \"items\": [\n    \"M-thread\"\n  ],\n  \"limit\": 5\n}")"},
      {&defaults, R"({"name":"mark_messages","arguments":{"account_id":"A","email_ids":["1","2"],"read":null}})",
       R"({"content":[{"text":"{\n  \"updated\": 2\n}","type":"text"}],"isError":false,"structuredContent":{"updated":2}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    std::string got = call(*c.engine, c.params);
    // Compared as a prefix, so rows with long answers may stop early, as the one with limit 100
    // does after the text.
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
}

TEST(EngineTools, ListIsSortedAndFiltered) {
  // Keeps the order in which the engine lists the tools, since sorting is half of what is tested.
  auto names = [](const Engine& e) {
    std::string out;
    Value v = *json::parse(rpc(e, "tools/list"));
    for (const auto& t : *v.find("tools")->if_array()) out += *t.find("name")->if_string() + " ";
    return out;
  };
  // Read with the two lines after it: without send the last two names go, and with send alone only
  // those two remain.
  EXPECT_EQ(names(make_engine({true, true, true})),
            "get_thread list_accounts list_threads mark_messages retry_send send_email ");
  EXPECT_EQ(names(make_engine({true, true, false})), "get_thread list_accounts list_threads mark_messages ");
  EXPECT_EQ(names(make_engine({false, false, true})), "retry_send send_email ");
  // Kept in a named variable because first and accounts below are references into it and would
  // dangle if the parsed value were a temporary.
  Value v = *json::parse(rpc(make_engine(), "tools/list"));
  const Value& first = (*v.find("tools")->if_array())[0];
  // The sorting puts get_thread first. Its schema forbids further properties, in line with the
  // refusal of unknown arguments in the table above.
  EXPECT_EQ(
      compact(first),
      R"({"annotations":{"readOnlyHint":true},"description":"Get a thread.","inputSchema":{"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,"properties":{"account_id":{"description":"Account id the thread belongs to.","type":"string"},"thread_id":{"description":"Thread id (from message envelopes, thread lists, or search).","type":"string"}},"required":["account_id","thread_id"],"type":"object"},"name":"get_thread"})");
  // A tool without parameters still gets an object schema that forbids any, here without the
  // "$schema" and "required" members.
  const Value& accounts = (*v.find("tools")->if_array())[1];
  EXPECT_EQ(compact(*accounts.find("inputSchema")),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");
}

// Counts how often the factory runs, so that state kept between requests, or a handler used twice,
// would show.
TEST(EngineHttp, EveryPostGetsAFreshHandler) {
  int built = 0;
  // The scopes are left at their defaults, as neither initialize nor ping names a tool or a
  // prompt.
  Engine e(EngineSettings{kEngineToken, true, {}, [&](const Grant& s) {
                            ++built;
                            return testing::fake_agent(s);
                          }});
  post(e, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  // Nothing of the first request's initialize carries over.
  EXPECT_EQ(rpc(e, "ping"), "{}");
  // Two posts, two handlers: one for initialize and one for the ping.
  EXPECT_EQ(built, 2);
}

// A tool result's text item is its value indented, written from the compact
// text straight as a JSON string, and the result object around it is what
// the tree would give.
TEST(ToolResultText, TheResultObjectIsWhatTheTreeWouldGive) {
  // The texts come from a shared list of samples. For each, the result is built once as a tree and
  // once by the direct writer, and the two must agree byte for byte.
  for (const std::string& text : vantle::test::indented_writer_texts()) {
    SCOPED_TRACE(text);
    auto v = json::parse(text);
    // An ASSERT, since the lines below dereference the parsed value; a sample that does not parse
    // ends the whole test.
    ASSERT_TRUE(v);
    std::vector<json::Member> item{{"text", Value(*json::write_indented(*v))}, {"type", "text"}};
    json::Array content;
    content.push_back(json::Object::from_members(std::move(item)));
    std::vector<json::Member> m{{"content", std::move(content)}, {"isError", false}};
    // The structured content has to be an object. An object goes in as it is, an array is wrapped,
    // so [1,2] becomes {"items":[1,2]}, and a number, text, boolean or null gets no such member.
    if (v->is_object()) m.push_back({"structuredContent", *v});
    if (v->is_array()) m.push_back({"structuredContent", json::Object::from_members({{"items", *v}})});
    std::string written;
    write_tool_result(written, tool_result(*v));
    EXPECT_EQ(written, *json::write(json::Object::from_members(std::move(m))));
  }
  std::string error;
  write_tool_result(error, tool_error_result("no \"such\" tool"));
  // The quotes in the message must be escaped, and an error made from a text alone has no
  // structured content.
  EXPECT_EQ(error, R"({"content":[{"text":"no \"such\" tool","type":"text"}],"isError":true})");
  // A byte that is not valid UTF-8 cannot be put into JSON, so the result becomes an error here
  // instead of failing later, when the reply is written.
  EXPECT_TRUE(tool_result(Value(std::string("bad \xFF byte"))).is_error());
}

// Checks the answers for equal and unequal pairs; how long the comparison takes is not measured
// here.
TEST(BearerCompare, ConstantTimeEquality) {
  EXPECT_TRUE(tokens_equal("abc", "abc"));
  EXPECT_FALSE(tokens_equal("abc", "abd"));
  EXPECT_FALSE(tokens_equal("abc", "abc "));
  EXPECT_FALSE(tokens_equal("", "a"));
  // The length is given so that the zero byte belongs to the string. A comparison that stopped at
  // a zero byte, in the manner of C strings, would call these two equal.
  EXPECT_FALSE(tokens_equal(std::string("ab\0", 3), "ab"));
  EXPECT_TRUE(tokens_equal("", ""));
  // A difference at either end, and either side the longer one.
  const std::string token = kEngineToken;
  // The right side is a separate copy, so equality has to come from the bytes and not from both
  // being the same object.
  EXPECT_TRUE(tokens_equal(token, std::string(token)));
  // This and the next line change only the first and only the last character and keep the length
  // at 64, so no position may be skipped.
  EXPECT_FALSE(tokens_equal("x" + token.substr(1), token));
  EXPECT_FALSE(tokens_equal(token.substr(0, 63) + "x", token));
  // The longer text begins with the whole token, so comparing only up to the shorter length would
  // wrongly accept it. The next two lines try it with the sides exchanged and with the token one
  // character short.
  EXPECT_FALSE(tokens_equal(token + token, token));
  EXPECT_FALSE(tokens_equal(token, token + token));
  EXPECT_FALSE(tokens_equal(token.substr(0, 63), token));
  // The same length but all zero bytes: equal lengths alone must not be enough.
  EXPECT_FALSE(tokens_equal(token, std::string(token.size(), '\0')));
}

// A tool's family is part of its row: a row without one does not compile,
// and there is no other list of names the gate reads.
static_assert(!std::is_default_constructible_v<ToolDef>);
// The full list of arguments except the family.
static_assert(!std::is_constructible_v<ToolDef, std::string, std::string, std::shared_ptr<const json::Value>,
                                       json::Value, ToolHandler>);
// The same list with the family put in. Without this check the one above could hold for some other
// reason, such as a changed parameter type, and would then prove nothing about the family.
static_assert(std::is_constructible_v<ToolDef, std::string, ToolFamily, std::string, std::shared_ptr<const json::Value>,
                                      json::Value, ToolHandler>);

// Uses tools with made-up names, so the gate can know their family only from the row itself. A
// gate that went by a built-in list of names would fail here.
TEST(EngineTools, TheGateReadsTheFamilyOfTheRow) {
  // Names no built-in tool has, one per family.
  auto agent = [](const Grant&) {
    std::vector<ToolDef> tools;
    // One row per family, already in alphabetical order, which is also how the expected lists
    // below read.
    for (auto [name, family] : {std::pair{"peek", ToolFamily::read}, std::pair{"poke", ToolFamily::modify},
                                std::pair{"post", ToolFamily::send}}) {
      tools.push_back(ToolDef{name, family, "A tool.", nullptr, json::Object(),
                              [](std::optional<json::Object>) -> boost::asio::awaitable<ToolOutcome> {
                                // Returns an empty object whatever the arguments, so a call that
                                // passes the gate gives the fixed text in `answered`.
                                co_return tool_result(json::Object());
                              }});
    }
    return std::make_shared<const AgentServer>(std::move(tools), std::vector<PromptDef>{}, "");
  };
  auto engine = [&](McpScopes scopes) { return Engine(EngineSettings{kEngineToken, true, scopes, agent}); };
  const std::string answered = R"({"content":[{"text":"{}","type":"text"}],"isError":false,"structuredContent":{}})";
  struct Case {
    McpScopes scopes;
    std::string listed;
    std::string peek, poke, post;
  };
  // With {true, false, true} modify is off: poke leaves the list and its call names the modify
  // scope, while peek and post still answer. The last row is the reverse, with modify as the only
  // scope on.
  const Case cases[] = {
      {{true, true, true}, "peek poke post ", answered, answered, answered},
      {{true, false, true},
       "peek post ",
       answered,
       R"(error {"code":-32602,"message":"the modify scope is disabled in vantle Settings -> Agent access"})",
       answered},
      {{false, true, false},
       "poke ",
       R"(error {"code":-32602,"message":"the read scope is disabled in vantle Settings -> Agent access"})",
       answered,
       R"(error {"code":-32602,"message":"the send scope is disabled in vantle Settings -> Agent access"})"},
  };
  for (const auto& c : cases) {
    Engine e = engine(c.scopes);
    // Listing and calling are checked on the same engine, because a tool that is left out of the
    // list must also be refused when called by name.
    EXPECT_EQ(names_listed(e, "tools"), c.listed);
    EXPECT_EQ(rpc(e, "tools/call", R"({"name":"peek"})"), c.peek);
    EXPECT_EQ(rpc(e, "tools/call", R"({"name":"poke"})"), c.poke);
    EXPECT_EQ(rpc(e, "tools/call", R"({"name":"post"})"), c.post);
  }
  // A built-in name the table does not hold is unknown here.
  EXPECT_EQ(rpc(engine({true, true, true}), "tools/call", R"({"name":"list_threads"})"),
            R"(error {"code":-32602,"message":"unknown tool: list_threads"})");
}

// A stop cuts a request's work off: the rest of a batch is not begun once
// the request is cancelled, whatever the calls before it were doing.
TEST(EngineCalls, ACancelledBatchBeginsNoFurtherCall) {
  // Declared before the io_context and the coroutine that uses its slot, so that it outlives both.
  boost::asio::cancellation_signal stop;
  int calls = 0;
  auto agent = [&](const Grant&) {
    std::vector<ToolDef> tools;
    // The tool brings about the stop during its own call, which places it between the first call
    // of the batch and the second without any timer.
    tools.push_back(ToolDef{"get_sync_status", ToolFamily::read, "Counts.", nullptr, json::Object(),
                            [&](std::optional<json::Object>) -> boost::asio::awaitable<ToolOutcome> {
                              // Counted at the start, so a call that is begun and then cut off
                              // would still be seen.
                              ++calls;
                              // The stop comes from elsewhere while the call is at work.
                              auto ex = co_await boost::asio::this_coro::executor;
                              // Terminal is the kind of cancellation that a coroutine started with
                              // co_spawn accepts by default; a weaker kind would be filtered out
                              // unless the coroutine asked for it.
                              boost::asio::post(ex, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
                              // Queued after the stop, on a loop run by a single thread, so the
                              // signal has gone out by the time this call resumes and returns its
                              // result.
                              co_await boost::asio::post(ex, boost::asio::use_awaitable);
                              co_return tool_result(json::Object());
                            }});
    return std::make_shared<const AgentServer>(std::move(tools), std::vector<PromptDef>{}, "");
  };
  Engine e(EngineSettings{kEngineToken, true, {true, true, true}, agent});
  std::string batch = "[";
  // Three calls with the ids 0 to 2, all to the same tool, so the counter would reach 3 if the
  // stop had no effect.
  for (int i = 0; i < 3; ++i)
    batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"get_sync_status"}})";
  batch += "]";
  boost::asio::io_context io;
  // Stays empty unless handle() returns, which tells a request that ended with a reply from one
  // that ended by an exception.
  std::optional<HttpReply> reply;
  // The completion is detached, which drops an exception that leaves the coroutine; the check of
  // `reply` at the end is what would show it.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // By default a co_await in a cancelled coroutine throws. With that turned off the engine
        // has to notice the stop itself and come back with a reply.
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        HttpRequest request{"POST", "/mcp", post_headers(), batch};
        reply = co_await e.handle(std::move(request));
      },
      boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::detached));
  // Returns once no work is left, so both checks below see the final state.
  io.run();
  // The first call had begun before the stop and is counted; the second and third must not begin.
  EXPECT_EQ(calls, 1);
  // A stopped batch still ends in an ordinary return from handle(). What the reply holds is left
  // open here.
  ASSERT_TRUE(reply);
}

}  // namespace
}  // namespace vantle::mcp
