// The agent server over the mail core: the published tool table and
// instructions, the core-error mapping, and the read routes against a real
// store through the engine, a table of calls for each tool.
#include <vantle/mcp/tools/agent.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include <vantle/core/search_parser.hpp>
#include <vantle/json/text.hpp>
#include <vantle/mcp/engine.hpp>

#include <vantle/test/core_fixture.hpp>
#include "refusal.hpp"

namespace vantle::mcp::tools {
namespace {

using json::Value;
using sync::test::kAccount;

// Sixty-four characters, used both as the engine's token and in the header that call_request
// writes.
const std::string kToken = std::string(32, 'd') + std::string(32, '3');

// Builds the HTTP request by hand, so a test can still change it, as the instructions test does
// when it takes the token out. The params are pasted in unescaped and must be valid JSON.
HttpRequest call_request(std::string_view method, std::string_view params) {
  return HttpRequest{
      "POST",
      "/mcp",
      {{"Host", "127.0.0.1"}, {"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}},
      std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + std::string(method) + R"(","params":)" +
          std::string(params) + "}"};
}

// Uses the synchronous entry point, which serves the listings, the instructions and the prompts.
// Calls that run a tool go through handle() and are awaited, as in AgentRoutes.
Value rpc_now(const Engine& e, std::string_view method, std::string_view params = "{}") {
  auto r = e.handle_now(call_request(method, params));
  auto v = json::parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : Value();
}

// Each name is followed by a space, the last one too, so the expected lists end in a space and an
// empty listing gives an empty string.
std::string tool_names(const Value& listing) {
  std::string out;
  for (const auto& t : *listing.find("result")->find("tools")->if_array()) out += *t.find("name")->if_string() + " ";
  return out;
}

// The core is null: the tests that use this engine ask for tables and texts and never run a tool.
Engine listing_engine(McpScopes scopes) { return Engine(EngineSettings{kToken, true, scopes, agent_factory(nullptr)}); }

TEST(AgentTable, ListsTheEnabledFamiliesSorted) {
  // The three scopes are read, modify and send, in that order. Without send, the tools that draft,
  // send, reply, cancel or retry disappear, while get_outbox stays listed.
  EXPECT_EQ(tool_names(rpc_now(listing_engine({true, true, false}), "tools/list")),
            "get_message get_outbox get_sync_status get_thread list_accounts list_calendar_events list_contacts "
            "list_mailboxes list_messages list_threads mark_messages move_threads search set_spam trash_threads "
            "undo_move ");
  EXPECT_EQ(tool_names(rpc_now(listing_engine({true, true, true}), "tools/list")),
            "cancel_send create_draft get_message get_outbox get_sync_status get_thread list_accounts "
            "list_calendar_events list_contacts list_mailboxes list_messages list_threads mark_messages move_threads "
            "reply_to_email retry_send search send_draft send_email set_spam trash_threads undo_move ");
  EXPECT_EQ(tool_names(rpc_now(listing_engine({false, false, false}), "tools/list")), "");

  // Kept in a variable because find below returns references into it.
  Value all = rpc_now(listing_engine({true, true, true}), "tools/list");
  auto find = [&](std::string_view name) -> const Value& {
    for (const auto& t : *all.find("result")->find("tools")->if_array())
      if (*t.find("name")->if_string() == name) return t;
    // A name that is not listed needs something to refer to that outlives the call, hence the
    // static null value.
    static Value none;
    return none;
  };
  // Hints are compared as whole objects, so an extra hint fails as well: moving is marked as not
  // destructive but, unlike marking, not as idempotent.
  EXPECT_EQ(*json::write(*find("move_threads").find("annotations")), R"({"destructiveHint":false})");
  EXPECT_EQ(*json::write(*find("search").find("annotations")), R"({"readOnlyHint":true})");
  EXPECT_EQ(*json::write(*find("mark_messages").find("annotations")),
            R"({"destructiveHint":false,"idempotentHint":true})");
  // These tools take no arguments, and their schema says so by forbidding additional properties. A
  // call that passes one anyway is refused, as the list_accounts case further down shows.
  for (auto name : {"list_accounts", "get_outbox", "get_sync_status"})
    EXPECT_EQ(*json::write(*find(name).find("inputSchema")),
              R"({"additionalProperties":false,"properties":{},"type":"object"})")
        << name;
  // Compares the length of the description, so rewording it in the tool table means changing the
  // text here too.
  EXPECT_EQ(find("cancel_send")
                .find("inputSchema")
                ->find("properties")
                ->find("outbox_id")
                ->find("description")
                ->if_string()
                ->size(),
            std::string_view("Outbox entry id from `send_email`/`send_draft`/`get_outbox`.").size());
  // Tools that take the same arguments must publish equal schemas: cancel_send with retry_send,
  // and create_draft with send_email.
  EXPECT_EQ(*find("cancel_send").find("inputSchema"), *find("retry_send").find("inputSchema"));
  EXPECT_EQ(*find("create_draft").find("inputSchema"), *find("send_email").find("inputSchema"));
}

TEST(AgentTable, InstructionsEndWithWhatTheCallerMayNotUse) {
  // A grant is the enabled scopes together with whether the caller sent the token.
  std::string all = instructions_for({{true, true, true}, true});
  const std::string all_line = "All tool families (read, modify, send) are enabled.";
  // Has to stop the test on failure, because the subtraction below counts on the text ending in
  // this line.
  ASSERT_TRUE(all.ends_with(all_line));
  // The length of the part that every caller gets before its closing line. When that shared text
  // is edited, this number and the one in substr below change together.
  EXPECT_EQ(all.size() - all_line.size(), 1632u);
  struct Case {
    Grant grant;
    std::string line;
  };
  // What the user switched off and what the token would unlock are told in separate sentences, and
  // a family appears in just one of them: in the fourth case send is disabled and modify needs the
  // token. In the last case modify and send are both disabled, so nothing is left for the token to
  // unlock and its sentence is gone. Read is served without the token.
  const Case cases[] = {
      {{{true, true, false}, true},
       "\n\nDisabled by the user in vantle Settings -> Agent access: send (drafts/outbox). Those tools are hidden and "
       "will be rejected."},
      {{{false, false, false}, true},
       "access: read, modify (flags/moves/spam/trash), send (drafts/outbox). Those tools are hidden and will be "
       "rejected."},
      // A caller without the token (where it is not required) is told what
      // it gets, not that every family is enabled.
      {{{true, true, true}, false},
       "\n\nServed only to callers that send the access token, which this one did not: modify "
       "(flags/moves/spam/trash), send (drafts/outbox). Those tools are hidden and will be rejected."},
      {{{true, true, false}, false},
       "\n\nDisabled by the user in vantle Settings -> Agent access: send (drafts/outbox). Served only to callers "
       "that send the access token, which this one did not: modify (flags/moves/spam/trash). Those tools are hidden "
       "and will be rejected."},
      {{{true, false, false}, false},
       "access: modify (flags/moves/spam/trash), send (drafts/outbox). Those tools are hidden and will be rejected."},
  };
  for (const Case& c : cases) {
    std::string text = instructions_for(c.grant);
    // On a failure, prints the text from the end of the shared part on, where the cases differ.
    EXPECT_TRUE(text.ends_with(c.line)) << text.substr(1632);
  }
  // Ties the function to the protocol: a caller must receive exactly this text in the answer to
  // initialize.
  Value init = rpc_now(listing_engine({true, true, false}), "initialize", R"({"protocolVersion":"2025-06-18"})");
  EXPECT_EQ(*init.find("result")->find("instructions")->if_string(), instructions_for({{true, true, false}, true}));
  // Without the requirement, the caller without the token is told what it gets.
  Engine open(EngineSettings{kToken, false, {true, true, true}, agent_factory(nullptr)});
  // Starts as the usual request and loses its Authorization header in the next line, so the
  // missing token is the one thing that sets this caller apart.
  HttpRequest anonymous = call_request("initialize", R"({"protocolVersion":"2025-06-18"})");
  std::erase_if(anonymous.headers, [](const auto& h) { return h.first == "Authorization"; });
  Value anon = *json::parse(open.handle_now(anonymous).body);
  EXPECT_EQ(*anon.find("result")->find("instructions")->if_string(), instructions_for({{true, true, true}, false}));
  // The same engine gives a caller with the token the full text, so the wording follows each
  // request and not just the engine's settings.
  EXPECT_EQ(*rpc_now(open, "initialize", R"({"protocolVersion":"2025-06-18"})")
                 .find("result")
                 ->find("instructions")
                 ->if_string(),
            instructions_for({{true, true, true}, true}));
}

// The code tells the agent whether a changed call could help. Bad input, missing rights, an
// unknown id or an impossible outbox action are invalid_params; a locked keychain and an entry
// that keeps changing are internal_error.
TEST(AgentTable, CoreErrorMapping) {
  using core::CoreError;
  struct Case {
    CoreError error;
    int code;
    std::string message;
  };
  // The core's own wording is passed on. Only the forbidden case gets a prefix, which explains
  // that the rights of a shared mailbox are the cause.
  const Case cases[] = {
      {CoreError::invalid_input("bad cursor"), invalid_params, "bad cursor"},
      {CoreError::forbidden("cannot move \"Team\": no permission in this shared mailbox"), invalid_params,
       "forbidden by mailbox rights (shared mailbox): cannot move \"Team\": no permission in this shared mailbox"},
      {CoreError::no_account(), invalid_params, "vantle has no account configured yet"},
      {CoreError::not_found(), invalid_params,
       "not found \xE2\x80\x94 no such account/mailbox/thread/message id (ids are account-scoped)"},
      {CoreError::keychain("locked"), internal_error, CoreError::keychain("locked").message()},
      {CoreError(send::OutboxError::not_found(42)), invalid_params, "outbox entry 42 not found"},
      {CoreError(send::OutboxError::illegal_transition("cancel", store::OutboxState::sending)), invalid_params,
       "cannot cancel an outbox entry in state 'sending'"},
      {CoreError(send::OutboxError::conflict(42)), internal_error,
       "outbox entry 42 kept changing concurrently; reload and retry"},
  };
  for (const auto& c : cases) {
    RpcError e = map_core_error(c.error);
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.message, c.message);
    // Nothing beyond the code and the message is handed to the caller.
    EXPECT_FALSE(e.data);
  }
}

TEST(AgentTable, Prompts) {
  Engine e = listing_engine({true, true, true});
  Value list = rpc_now(e, "prompts/list");
  // Pins the whole listing, so a change to a description, to the order of the prompts or to an
  // optional argument shows up here.
  EXPECT_EQ(
      *json::write(*list.find("result")),
      R"({"prompts":[{"arguments":[{"description":"Account id to draft replies for (omit to cover every account).","name":"account_id","required":false}],"description":"Draft (never send) replies to mail that awaits an answer.","name":"draft_replies"},{"arguments":[{"description":"Account id to triage (omit to cover every account).","name":"account_id","required":false}],"description":"Guided spam/importance triage of unread mail.","name":"triage_inbox"}]})");
  // Returns the prompt's text or, if the engine refused, the word "error" and the whole reply. One
  // helper thus serves the checks of good calls and of refused ones.
  auto text_of = [&](std::string_view params) {
    Value v = rpc_now(e, "prompts/get", params);
    const Value* r = v.find("result");
    if (!r) return "error " + *json::write(v);
    return *(*r->find("messages")->if_array())[0].find("content")->find("text")->if_string();
  };
  // Without an account_id the prompt speaks of every account; with one, as in the A9 case below,
  // it names that account alone.
  std::string triage = text_of(R"({"name":"triage_inbox"})");
  EXPECT_TRUE(triage.starts_with(
      "Triage my inbox using the vantle tools.\n\nTriage every account from list_accounts.\n\n1. Find"));
  EXPECT_TRUE(triage.ends_with("while triaging."));
  EXPECT_TRUE(text_of(R"({"name":"draft_replies","arguments":{"account_id":"A9"}})")
                  .starts_with("Prepare reply drafts for mail that needs an answer, using the vantle tools.\n\nWork on "
                               "account `A9` only.\n\n1. "));
  // An argument the prompt does not know is refused by name, so a misspelled account_id cannot
  // silently turn into a prompt about every account.
  EXPECT_NE(text_of(R"({"name":"draft_replies","arguments":{"account_id":"A9","x":1}})")
                .find("Failed to parse parameters: unknown parameter x"),
            std::string::npos);
  EXPECT_NE(text_of(R"({"name":"draft_replies"})").find("reply_to_email (send=false \xE2\x80\x94 do NOT send)"),
            std::string::npos);
  EXPECT_TRUE(text_of(R"({"name":"triage_inbox","arguments":{"account_id":5}})").find("Failed to parse parameters: ") !=
              std::string::npos);
  // An empty string counts as a given id and is put into the text as it is. Only leaving the
  // argument out widens the prompt to every account.
  EXPECT_NE(text_of(R"({"name":"triage_inbox","arguments":{"account_id":""}})").find("Triage account `` only."),
            std::string::npos);
  // Triage files with the modify tools, drafting drafts with the send ones:
  // each is offered only where those may be used.
  auto listed = [](const Engine& engine) {
    std::string out;
    const Value list = rpc_now(engine, "prompts/list");
    for (const auto& p : *list.find("result")->find("prompts")->if_array()) out += *p.find("name")->if_string() + " ";
    return out;
  };
  // Both prompts also need read: with read off none is listed, although modify and send are on.
  EXPECT_EQ(listed(listing_engine({true, true, false})), "triage_inbox ");
  EXPECT_EQ(listed(listing_engine({true, false, true})), "draft_replies ");
  EXPECT_EQ(listed(listing_engine({false, true, true})), "");
}

// The base of the tests that run tools against a real store. Until a test starts the fake server
// and signs in, the core is offline, which many of the refusals below depend on.
class AgentRoutes : public core::test::CoreFixture {
 protected:
  // Read anew at every call, so a test can switch families off before it calls.
  McpScopes scopes{true, true, true};
  // Builds a new engine for each request. An undo text handed out by one call is accepted by a
  // later one, so what opens it must not live in the engine.
  Value rpc(std::string_view method, std::string_view params) {
    Engine e(EngineSettings{kToken, true, scopes, agent_factory(core)});
    HttpReply r = await(e.handle(call_request(method, params)));
    auto v = json::parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : Value();
  }
  // Wraps the tool's name and arguments in the params of tools/call. The arguments must be a
  // complete JSON object, and the last brace closes params.
  Value call(std::string_view tool, std::string_view arguments) {
    return rpc("tools/call",
               std::string(R"({"name":")") + std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}");
  }
  // What the call's refusal says.
  std::string error_of(std::string_view tool, std::string_view args) { return refusal_text(call(tool, args)); }
};

// Account A's local copy: an inbox of 60 threads of one message each, e0 to
// e59 in t0 to t59.
class SeededRoutes : public AgentRoutes {
 protected:
  // Writes straight to the store, without a server or a session. Reads therefore find their data
  // while anything that needs the live session is still refused.
  void SetUp() override {
    AgentRoutes::SetUp();
    ASSERT_TRUE(await(store->upsert_account(store::Account{"A", "Me <me@example.test>", true, false})));
    store::SyncBatch batch;
    jmap::Mailbox m;
    m.account_id = "A";
    m.id = "inbox";
    m.name = "Inbox";
    // The one mailbox with a role. Tools that look for a trash or junk mailbox find none until a
    // test adds it.
    m.role = jmap::MailboxRole::Inbox;
    batch.mailboxes.push_back(std::move(m));
    ASSERT_TRUE(await(store->apply_batch("A", std::move(batch))));
    std::vector<store::EmailRow> rows;
    for (int i = 0; i < 60; ++i) {
      store::EmailRow e;
      e.id = "e" + std::to_string(i);
      e.thread_id = "t" + std::to_string(i);
      e.blob_id = "b" + std::to_string(i);
      e.subject = "Subject " + std::to_string(i);
      // Each message is one second newer than the one before, so no two tie when the pages are
      // cut.
      e.received_at = 1700000000 + i;
      e.from = {jmap::EmailAddress{std::nullopt, "bob@example.test"}};
      e.mailbox_ids = {"inbox"};
      rows.push_back(std::move(e));
    }
    ASSERT_TRUE(await(store->upsert_emails("A", std::move(rows))));
  }
};

TEST_F(AgentRoutes, TheReadsOfAnEmptyCopyAnswerWithNothing) {
  struct Case {
    std::string tool;
    std::string args;
    std::string structured;  // the structuredContent's JSON text
  };
  // The empty answers are compared whole: a list that holds nothing is still a list, with
  // truncated set to false, and not null or an error.
  for (const Case& c : {Case{"list_contacts", "{}", R"({"items":[],"truncated":false})"},
                        Case{"get_outbox", "{}", R"({"items":[],"truncated":false})"}}) {
    Value r = call(c.tool, c.args);
    ASSERT_NE(r.find("result"), nullptr) << c.tool << ": " << *json::write(r);
    EXPECT_EQ(*json::write(*r.find("result")->find("structuredContent")), c.structured) << c.tool;
  }
  // The text part holds the bare array, while the structured part wraps it in an object under
  // "items".
  EXPECT_EQ(*json::write(*call("list_accounts", "{}").find("result")),
            R"({"content":[{"text":"[]","type":"text"}],"isError":false,"structuredContent":{"items":[]}})");
  EXPECT_EQ(error_of("list_accounts", R"({"ignored":1})"),
            "unknown parameter ignored \xE2\x80\x94 list_accounts takes no parameters");
  // No server was started in this test, so the status has to report the connection as offline.
  Value status = call("get_sync_status", "{}");
  EXPECT_EQ(*status.find("result")->find("structuredContent")->find("connection")->if_string(), "offline");
  // Left-out required arguments come back as a tool result marked isError, which the calling model
  // gets to read, not as a protocol error.
  Value missing = call("get_thread", "{}");
  EXPECT_TRUE(*missing.find("result")->find("isError")->if_bool());
}

TEST_F(SeededRoutes, ListThreadsPagesThroughTheMailboxAndGetThreadRefusesAnUnknownId) {
  std::vector<std::size_t> sizes;
  std::string cursor_arg;
  // Follows the cursors as a client would: the first call has none, and each later one passes on
  // what the page before gave out. Three pages are expected; the limit of four ends the loop even
  // if the cursors never ran out, and the sizes below would then differ.
  for (int page = 0; page < 4; ++page) {
    Value r = call("list_threads", R"({"account_id":"A","mailbox_id":"inbox")" + cursor_arg + "}");
    const Value* sc = r.find("result")->find("structuredContent");
    ASSERT_NE(sc, nullptr) << *json::write(r);
    sizes.push_back(sc->find("items")->if_array()->size());
    // nextCursor is present on every page and null on the last, so its absence is a failure and
    // not the end of the list.
    const Value* next = sc->find("nextCursor");
    ASSERT_NE(next, nullptr);
    if (next->is_null()) break;
    // Written back as JSON, which puts the quotes around the cursor and escapes what needs it.
    cursor_arg = R"(,"cursor":)" + *json::write(*next);
  }
  // The 60 seeded threads come in pages of 25 when no limit is given: 25 + 25 + 10.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 25, 10}));
  // A cursor no page gave out is refused by every listing, never read as
  // the first page.
  for (const char* tool : {"list_threads", "list_messages"})
    EXPECT_EQ(error_of(tool, R"({"account_id":"A","mailbox_id":"inbox","cursor":"page-2"})"),
              "cursor: not a cursor a page of this list gave out")
        << tool;
  EXPECT_EQ(error_of("search", R"({"query":"subject","cursor":"page-2"})"),
            "cursor: not a cursor a page of this list gave out");

  // The account exists here, so the refusal is about the thread id.
  EXPECT_EQ(refusal_text(call("get_thread", R"({"account_id":"A","thread_id":"nope"})")),
            "not found \xE2\x80\x94 no such account/mailbox/thread/message id (ids are account-scoped)");
}

// An account list_accounts does not give is one answer, whatever the tool:
// each would otherwise tell it its own way (an empty page, ids "not in the
// local copy", no Trash, "not found").
TEST_F(SeededRoutes, AnUnknownAccountIsOneAnswerForEveryTool) {
  const std::string unknown = "unknown account_id \xE2\x80\x94 see list_accounts";
  // The calls name ids that do exist in account A, such as t1, e1 and inbox, so the account is the
  // only thing wrong with most of them. The undo text would be refused on its own as well, which
  // shows that the account is checked before it.
  const std::pair<const char*, const char*> calls[] = {
      {"list_mailboxes", R"({"account_id":"B"})"},
      {"list_threads", R"({"account_id":"B","mailbox_id":"inbox"})"},
      {"list_messages", R"({"account_id":"B","mailbox_id":"inbox"})"},
      {"get_thread", R"({"account_id":"B","thread_id":"t1"})"},
      {"get_message", R"({"account_id":"B","email_id":"e1"})"},
      {"search", R"({"query":"subject","account_id":"B"})"},
      {"mark_messages", R"({"account_id":"B","email_ids":["e1"],"read":true})"},
      {"move_threads", R"({"account_id":"B","thread_ids":["t1"],"to_mailbox_id":"inbox"})"},
      {"trash_threads", R"({"account_id":"B","thread_ids":["t1"]})"},
      {"set_spam", R"({"account_id":"B","thread_ids":["t1"],"spam":true})"},
      {"undo_move", R"({"account_id":"B","undo":"{\"emails\":[]}"})"},
      {"create_draft", R"({"account_id":"B","to":["x@example.test"],"subject":"s","body_text":"b"})"},
      {"reply_to_email", R"({"account_id":"B","email_id":"e1","body_text":"b"})"},
  };
  for (const auto& [tool, args] : calls) EXPECT_EQ(error_of(tool, args), unknown) << tool;
  // The known account is read as before.
  Value r = call("list_threads", R"({"account_id":"A","mailbox_id":"inbox","limit":1})");
  // Guards against a check that refuses every account alike.
  ASSERT_NE(r.find("result")->find("structuredContent"), nullptr) << *json::write(r);
}

// The search says which terms looked like syntax but were searched as plain
// words, and which operators there are, as the search page does.
TEST_F(SeededRoutes, SearchSaysWhatItReadAsPlainWords) {
  // One query and the terms that the answer must report as read literally.
  struct Case {
    std::string query;
    std::string plain;  // readAsPlainWords as JSON
  };
  // In the second query from:bob is a working operator and is not reported. A minus sign, NOT, a
  // field that is no operator and a date that is only a year are, in the order they were typed. In
  // the last one only OR is reported, since "Subject" and "7" are ordinary words.
  const Case cases[] = {
      {"subject", "[]"},
      {"-invoice NOT subject:7 after:2024 x:y from:bob", R"(["-invoice","NOT","subject:7","after:2024","x:y"])"},
      {"Subject OR 7", R"(["OR"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The query goes through the JSON writer rather than between bare quotes, so a case may hold
    // any character.
    Value r = call("search", R"({"query":)" + *json::write(Value(c.query)) + "}");
    const Value* sc = r.find("result")->find("structuredContent");
    ASSERT_NE(sc, nullptr) << *json::write(r);
    EXPECT_EQ(*json::write(*sc->find("readAsPlainWords")), c.plain);
    // Compared with the core's constant and not with a copy of its text, so the tool and the core
    // cannot come to list different operators.
    EXPECT_EQ(*sc->find("operators")->if_string(), core::search_operators);
    EXPECT_TRUE(sc->find("items")->if_array());
    EXPECT_NE(sc->find("nextCursor"), nullptr);
  }
}

TEST_F(SeededRoutes, GetMessageReadsAStoredBodyAndNeedsTheSessionForAnother) {
  // A stored envelope without a stored body, offline: the body cannot be fetched.
  EXPECT_EQ(error_of("get_message", R"({"account_id":"A","email_id":"e3"})"), "vantle has no account configured yet");
  store::BodyRow body;
  body.text = "plain words";
  body.html_sanitized = "<p>rich</p>";
  // From here on everything asked for is local, so both rounds of the loop are answered offline.
  ASSERT_TRUE(await(store->store_body("A", "e3", std::move(body))));
  for (bool html : {false, true}) {
    Value msg = call("get_message", std::string(R"({"account_id":"A","email_id":"e3","include_html":)") +
                                        (html ? "true" : "null") + "}");
    const Value* sc = msg.find("result")->find("structuredContent");
    ASSERT_NE(sc, nullptr) << *json::write(msg);
    EXPECT_EQ(*sc->find("body")->find("text")->if_string(), "plain words");
    // The member is there in either case: null unless the caller asked for the HTML, so the agent
    // does not get markup it did not request.
    EXPECT_EQ(sc->find("body")->find("htmlSanitized")->is_null(), !html);
    EXPECT_EQ(*sc->find("envelope")->find("id")->if_string(), "e3");
  }
}

TEST_F(AgentRoutes, ListCalendarEventsTakesARangeOfAtMostAYear) {
  // An empty error stands for a call that must succeed, which the loop below turns into the check
  // of an empty listing.
  struct Case {
    std::string args;
    std::string error;  // the start of the message; empty: an empty listing
  };
  // From 2026-01-01 to 2027-01-03 is 365 + 2 = 367 days, one more than allowed. Equal dates are
  // refused because the end has to come after the start, and with no dates at all the tool picks a
  // range of its own.
  for (const Case& c : {Case{R"({"start":"2026-01-01","end":"2026-01-08"})", ""},
                        Case{R"({"start":"2026-01-08","end":"2026-01-08"})", "end must be after start"},
                        Case{R"({"start":"2026-01-01","end":"2027-01-03"})", "the range may span at most 366 days"},
                        Case{R"({"start":"soon","end":"later"})", "cannot parse 'soon'"}, Case{"{}", ""}}) {
    Value r = call("list_calendar_events", c.args);
    if (c.error.empty()) {
      ASSERT_NE(r.find("result"), nullptr) << *json::write(r);
      EXPECT_EQ(*json::write(*r.find("result")->find("structuredContent")), R"({"items":[],"truncated":false})");
    } else {
      // Compares the beginning only, which leaves the rest of the date parser's message free to
      // change.
      EXPECT_TRUE(refusal_text(r).starts_with(c.error)) << *json::write(r);
    }
  }
}

// One answer for every text that is not a genuine undo of this account, whether it is malformed, a
// plain list of ids or a made-up seal. The caller is told what to pass instead and not which check
// failed.
constexpr const char* kNotAnUndo =
    "undo is not the undo of a move_threads or trash_threads call of this account since vantle started; pass that "
    "call's undo text unchanged";

// A tool call and the exact text of its refusal, shared by the two tables of the next test.
struct ToolError {
  std::string tool;
  std::string args;
  std::string error;
};

TEST_F(SeededRoutes, TheChangingToolsRefuseWhatTheyCannotDo) {
  // Run while account A has nothing but its inbox. One known id is enough for a call to go on:
  // ["e1","x"] reaches the core and fails there for want of a session, while ["x","y"] is refused
  // by the tool. The role cases name t1, which exists, so the missing mailbox is what stops them.
  const ToolError without_roles[] = {
      {"mark_messages", R"({"account_id":"A","email_ids":["e1"]})",
       "nothing to do \xE2\x80\x94 pass read and/or flagged"},
      {"mark_messages", R"({"account_id":"A","email_ids":[],"read":true})",
       "email_ids must hold from 1 to 1000 ids; it holds 0"},
      {"mark_messages", R"({"account_id":"A","email_ids":["x","y"],"read":true})",
       "none of email_ids is in the local copy; take the ids from list_threads, list_messages, get_thread or search of "
       "this account"},
      // Known ids reach the core, which needs the live session to queue them.
      {"mark_messages", R"({"account_id":"A","email_ids":["e1","x"],"read":true})",
       "vantle has no account configured yet"},
      {"move_threads", R"({"account_id":"A","thread_ids":["nope"],"to_mailbox_id":"inbox"})",
       "none of thread_ids is in the local copy; take the ids from list_threads, list_messages, get_thread or search "
       "of this account"},
      {"move_threads", R"({"account_id":"A","thread_ids":[],"to_mailbox_id":"inbox"})",
       "thread_ids must hold from 1 to 1000 ids; it holds 0"},
      {"trash_threads", R"({"account_id":"A","thread_ids":["t1"]})", "this account has no trash-role mailbox"},
      {"set_spam", R"({"account_id":"A","thread_ids":["t1"],"spam":true})", "this account has no junk-role mailbox"},
      // An undo is what a move handed out, sealed: one written by the
      // caller moves nothing, whatever it names.
      {"undo_move", R"({"account_id":"A","undo":"{\"emails\":[]}"})", kNotAnUndo},
      {"undo_move", R"({"account_id":"A","undo":"[1]"})", kNotAnUndo},
      {"undo_move", R"({"account_id":"A","undo":"{\"emails\":[{\"emailId\":\"e1\",\"mailboxIds\":[\"inbox\"]}]}"})",
       kNotAnUndo},
      {"undo_move", R"({"account_id":"A","undo":"undo1.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})", kNotAnUndo},
  };
  for (const auto& c : without_roles) EXPECT_EQ(error_of(c.tool, c.args), c.error) << c.tool << " " << c.args;

  // Adds a junk mailbox, so that set_spam gets past the refusal seen above and its other checks
  // can be reached.
  store::SyncBatch more;
  jmap::Mailbox junk;
  junk.account_id = "A";
  junk.id = "junk";
  junk.name = "Junk";
  junk.role = jmap::MailboxRole::Junk;
  more.mailboxes.push_back(junk);
  // A shared mailbox where the user may not remove mail, holding t2's message.
  jmap::Mailbox team;
  team.account_id = "A";
  team.id = "team";
  team.name = "Team";
  // Takes away this one right and leaves the mailbox's other rights at their defaults.
  team.my_rights.may_remove_items = false;
  more.mailboxes.push_back(team);
  ASSERT_TRUE(await(store->apply_batch("A", std::move(more))));
  // Stores e2 again under its old id, so that t2's message is now in both the inbox and Team.
  store::EmailRow e;
  e.id = "e2";
  e.thread_id = "t2";
  e.blob_id = "b2";
  e.subject = "Subject 2";
  e.received_at = 1700000002;
  e.mailbox_ids = {"inbox", "team"};
  std::vector<store::EmailRow> rows;
  rows.push_back(std::move(e));
  ASSERT_TRUE(await(store->upsert_emails("A", std::move(rows))));
  // Known ids reach the core, whose rights check (the SDK tests run it
  // online) needs the live session.
  const ToolError with_junk[] = {
      {"set_spam", R"({"account_id":"A","thread_ids":["t1"],"spam":true,"from_mailbox_id":"zz"})",
       "unknown mailbox zz in from_mailbox_id; take a mailbox id of this account from list_mailboxes"},
      {"set_spam", R"({"account_id":"A","thread_ids":["nope"],"spam":true})",
       "none of thread_ids is in the local copy; take the ids from list_threads, list_messages, get_thread or search "
       "of this account"},
      {"set_spam", R"({"account_id":"A","thread_ids":["t2"],"spam":true,"from_mailbox_id":"inbox"})",
       "vantle has no account configured yet"},
  };
  // The unknown source mailbox is refused by name although t1 is valid, so a mistyped id is not
  // quietly ignored. The last case has a good thread and a good source and gets as far as the
  // core.
  for (const auto& c : with_junk) EXPECT_EQ(error_of(c.tool, c.args), c.error) << c.tool << " " << c.args;
}

// Online against the fake server: Inbox, Archive, Trash, Junk, Drafts and a
// shared Team the user may only read; t1 and t2 in the inbox, t3 only in
// Drafts, t4 only in Team.
class OnlineRoutes : public AgentRoutes {
 protected:
  // Everything is put on the server before signing in, so the first sync already finds it. The
  // wait at the end is needed because the sync runs on its own: a call made sooner could miss
  // e-mails that have not reached the store.
  void SetUp() override {
    AgentRoutes::SetUp();
    start_server();
    int order = 0;
    // The display name is the id with a capital first letter, so "drafts" becomes "Drafts". The
    // reasons the tools give, such as "only in Drafts", contain that name and not the id.
    for (const auto& [id, role] : std::vector<std::pair<std::string, std::string>>{
             {"inbox", "inbox"}, {"archive", "archive"}, {"trash", "trash"}, {"junk", "junk"}, {"drafts", "drafts"}})
      mailbox(id, std::string(1, static_cast<char>(std::toupper(id[0]))) + id.substr(1), ++order, role, true);
    // No role and no right to change anything: t4's mail can be read here but not moved.
    mailbox("team", "Team", ++order, std::nullopt, false);
    mail("e1", "t1", "inbox");
    mail("e2", "t2", "inbox");
    mail("e3", "t3", "drafts");
    mail("e4", "t4", "team");
    sign_in();
    ASSERT_TRUE(run_until([&] { return stored_state(sync::ObjectType::Email).has_value(); }));
  }
  // Reading is always allowed; the last flag sets the other rights together, which is enough to
  // tell the user's own mailboxes from the shared one.
  void mailbox(const std::string& id, const std::string& name, int order, std::optional<std::string> role, bool may) {
    const std::string all = may ? "true" : "false";
    auto m = sync::test::object_of(R"({"name":")" + name + R"(","sortOrder":)" + std::to_string(order) +
                                   R"(,"myRights":{"mayReadItems":true,"mayAddItems":)" + all +
                                   R"(,"mayRemoveItems":)" + all + R"(,"maySetSeen":)" + all + R"(,"maySetKeywords":)" +
                                   all + "}}");
    // A mailbox without a role lacks the member altogether.
    if (role) m.insert_or_assign("role", *role);
    server->put("Mailbox", id, std::move(m));
  }
  // Puts an e-mail and the thread that lists it, since the two must name each other. Each thread
  // here holds one e-mail, so one thread moved also counts as one e-mail moved.
  void mail(const std::string& id, const std::string& thread, const std::string& box) {
    server->put(
        "Email", id,
        sync::test::object_of(R"({"blobId":"B)" + id + R"(","threadId":")" + thread + R"(","mailboxIds":{")" + box +
                              R"(":true},"keywords":{},"size":10,"receivedAt":"2026-03-01T10:00:00Z",)"
                              R"("subject":"S )" +
                              id + R"("})"));
    json::Object t;
    t.insert_or_assign("emailIds", Value(json::Array{Value(id)}));
    server->put("Thread", thread, std::move(t));
  }
  // The tool's structured answer, or its refusal's text as a string.
  Value answer(std::string_view tool, std::string_view args) {
    // A refusal comes back as a JSON string and a success as an object, so one comparison covers
    // both and a call that fails unexpectedly shows its message.
    Value r = call(tool, args);
    const Value* result = r.find("result");
    if (!result || !result->find("structuredContent")) return Value(refusal_text(r));
    return *result->find("structuredContent");
  }
  static std::string text(const Value& v) { return *json::write(v); }
  // The member, null when the answer has none.
  static Value at(const Value& answer, std::string_view key) {
    // A missing member and a null one look the same here. Tests that need to tell them apart
    // search the answer themselves.
    const Value* v = answer.find(key);
    return v ? *v : Value();
  }
  // Gives an empty string if the answer holds no undo. Passing that on to undo_move then ends in a
  // refusal instead of a null dereference.
  static std::string undo_of(const Value& answer) {
    const Value undo = at(answer, "undo");
    return undo.if_string() ? *undo.if_string() : std::string();
  }
  // Sends the undo text back unchanged, written as a JSON string so that its characters survive,
  // and returns the whole answer as text.
  std::string undo_call(const std::string& account, const std::string& undo) {
    return text(answer("undo_move", R"({"account_id":")" + account + R"(","undo":)" + text(Value(undo)) + "}"));
  }
};

// A count of threads named would report work that did not happen: the
// answers count the e-mails changed and name each thread left as it was.
TEST_F(OnlineRoutes, TheChangingToolsCountWhatChangedAndSayWhyNothingDid) {
  // Three threads with three fates: t1 moves, t3 lies only in Drafts and is left there with the
  // reason, and x is not in the local copy. The count is therefore 1 and not 3.
  const Value moved = answer(
      "move_threads", R"({"account_id":")" + kAccount + R"(","thread_ids":["t1","t3","x"],"to_mailbox_id":"archive"})");
  EXPECT_EQ(at(moved, "moved"), Value(1));
  EXPECT_EQ(text(at(moved, "skipped")), R"(["x"])");
  EXPECT_EQ(text(at(moved, "unchanged")), R"([{"reason":"only in Drafts","threadId":"t3"}])");
  // Nothing to move: an undo that undoes nothing, and says so.
  const Value idle = answer("move_threads",
                            R"({"account_id":")" + kAccount + R"(","thread_ids":["t3"],"to_mailbox_id":"archive"})");
  // The move succeeds with a count of 0 and still hands out an undo, so a caller may always pass
  // it on without checking the count first.
  EXPECT_EQ(at(idle, "moved"), Value(0));
  EXPECT_EQ(undo_call(kAccount, undo_of(idle)),
            R"({"note":"the move changed nothing, so there is nothing to undo","restored":0,"skipped":[]})");
  // Filed as spam from the inbox: nothing of t4 is there.
  const Value spam = answer("set_spam", R"({"account_id":")" + kAccount + R"(","thread_ids":["t4","t2"],"spam":true})");
  // No source mailbox was named, so the inbox is used. t4 is only in Team and stays with that
  // reason, while t2 is filed as spam and makes up the count of 1.
  EXPECT_EQ(text(spam),
            R"({"skipped":[],"spam":true,"unchanged":[{"reason":"not in Inbox","threadId":"t4"}],"updated":1})");

  // The undo restores what it moved, once.
  EXPECT_EQ(undo_call(kAccount, undo_of(moved)), R"({"restored":1,"skipped":[]})");
  // Using the undo a second time is no error: it finds the message back in its place, restores
  // nothing and reports that as skipped.
  EXPECT_EQ(undo_call(kAccount, undo_of(moved)),
            R"({"restored":0,"skipped":[{"messages":1,"reason":"already where it was"}]})");
  // An account that is not there is answered as in every tool; that the
  // undo opens for its own account only is the seal's own test.
  EXPECT_EQ(undo_call("someone-else", undo_of(moved)), text(Value("unknown account_id — see list_accounts")));
}

// With read off, the modify family's answers tell no more than the ids the
// caller passed and counts: the undo names no e-mail and no mailbox.
TEST_F(OnlineRoutes, WithReadOffTheUndoOfATrashNamesNothing) {
  // Set before the first call, because each call builds its engine from this member. Modify alone
  // stays on.
  scopes = McpScopes{false, true, false};
  const Value trashed = answer("trash_threads", R"({"account_id":")" + kAccount + R"(","thread_ids":["t1","t2"]})");
  // The count is still told: it is about the caller's own ids and reveals nothing of the mail.
  EXPECT_EQ(at(trashed, "trashed"), Value(2));
  const std::string undo = undo_of(trashed);
  // Sealed: nothing but the seal's base64 letters, so no list of ids can
  // stand in it as text (a bare "e1" can, by chance, among random letters).
  EXPECT_TRUE(std::ranges::all_of(undo, [](char c) {
    // The cast is needed because isalnum is undefined for a negative char, which a stray non-ASCII
    // byte would be.
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view(".+/=-_").contains(c);
  })) << undo;
  // The id of the mailbox the mail came from and the member names an unsealed undo would show.
  // Each is too long to turn up by chance, unlike "e1".
  for (const char* named : {"inbox", "emailId", "mailboxIds"})
    EXPECT_EQ(undo.find(named), std::string::npos) << named << " in " << undo;
  // The sealed text still does its work: both e-mails go back although nothing in it could be
  // read.
  EXPECT_EQ(undo_call(kAccount, undo), R"({"restored":2,"skipped":[]})");
}

TEST_F(AgentRoutes, CreateDraftChecksItsSubjectAndAddressesAndKeepsWhatIsQuoted) {
  // The common start of most cases. It ends in a comma, so each case adds its recipients and the
  // closing brace.
  const std::string draft = R"({"account_id":"A","subject":"Hi","body_text":"Hello",)";
  // Checked before the account is stored. The same start is accepted later, so only the missing
  // account is at fault here.
  EXPECT_EQ(error_of("create_draft", draft + R"("to":["x@example.test"]})"),
            "unknown account_id \xE2\x80\x94 see list_accounts");
  ASSERT_TRUE(await(store->upsert_account(store::Account{"A", "Me <me@example.test>", true, false})));
  struct DraftCase {
    std::string args;
    std::string error;
  };
  const DraftCase cases[] = {
      {R"({"account_id":"A","subject":"Hi\r\nBcc: all@evil.test","body_text":"b","to":["x@example.test"]})",
       "subject: holds a control character"},
      {R"({"account_id":"A","subject":"Hi","body_text":"b","to":["Evil\r\nBcc: all <x@example.test>"]})",
       "to: a name holds a control character"},
      {draft + "\"to\":[\"Evil\u2028Bcc: all <x@example.test>\"]}", "to: a name holds a control character"},
      {draft + "\"to\":[\"Evil\u0085Bcc: all <x@example.test>\"]}", "to: a name holds a control character"},
      {draft + "\"to\":[\"Ev\u2029il <x@example.test>\"]}", "to: a name holds a control character"},
      {R"({"account_id":"A","subject":"Hi\u2028Bcc: all","body_text":"b","to":["x@example.test"]})",
       "subject: holds a control character"},
      {R"({"account_id":"A","subject":"Hi\u009b","body_text":"b","to":["x@example.test"]})",
       "subject: holds a control character"},
      {draft + R"("to":["Bob <evil@example.org> <bob@example.org>"]})", "to: a name holds address text"},
      {draft + R"("to":["Bob <bob@example.org> and more"]})", "to: text after the closing >"},
      {draft + R"("to":["evil@example.org <bob@example.org>"]})", "to: a name holds address text"},
      {draft + R"("to":["\"evil@example.org\" <bob@example.org>"]})", "to: a name holds address text"},
      {draft + R"("to":["Bob> <bob@example.org>"]})", "to: a name holds address text; put it in double quotes"},
      {draft + R"("to":[],"cc":["Bob <bob@example.org"]})", "cc: a < without its closing >"},
      {draft + R"("to":["\"Bob <bob@example.org>"]})", "to: a quoted name without its closing quote"},
      {draft + R"("to":["\"Bob\" bob@example.org"]})", "to: not a plain e-mail address"},
      {draft + R"("to":["\"Bob\" x <bob@example.org>"]})", "to: a quoted name must be followed by <address>"},
      {draft + R"("to":["x@example.test, y@example.test"]})", "to: not a plain e-mail address"},
      {draft + R"("to":["x"]})", "to: not a plain e-mail address"},
      {draft + R"("to":[],"cc":["a@@b"]})", "cc: not a plain e-mail address"},
      // The rule the page's recipient field follows (address_cases.json).
      {draft + R"("to":["ada@example"]})", "to: not a plain e-mail address"},
      {draft + R"("to":["\"ada..lovelace\"@example.com"]})", "to: not a plain e-mail address"},
      {draft + R"("to":[" ",""]})", "at least one recipient is required across to/cc/bcc"},
      {R"({"account_id":"A","subject":")" + std::string(999, 's') + R"(","body_text":"b","to":["x@example.test"]})",
       "subject: longer than 998 bytes"},
  };
  // Account A is stored by now, so each refusal comes from the subject or the addresses.
  for (const auto& c : cases) EXPECT_EQ(error_of("create_draft", c.args), c.error) << c.args;
  // Letters beyond ASCII are no controls.
  Value cafe = call("create_draft", R"({"account_id":"A","subject":"Caf\u00e9 \u2615 \ud83c\udf89","body_text":"b",)"
                                    R"("to":["Zo\u00eb \u00c5str\u00f6m <zoe@example.test>"]})");
  // Stops the test before the answer is taken apart, and prints the refusal if there was one.
  ASSERT_NE(cafe.find("result"), nullptr) << *json::write(cafe);
  auto cafe_row = await(
      store->get_draft(*cafe.find("result")->find("structuredContent")->find("draftLocalId")->if_string()));
  ASSERT_TRUE(cafe_row && *cafe_row);
  auto cafe_payload = json::parse((*cafe_row)->payload);
  EXPECT_EQ(*cafe_payload->find("subject")->if_string(), "Caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x8E\x89");
  EXPECT_EQ(*(*cafe_payload->find("to")->if_array())[0].find("name")->if_string(), "Zo\xC3\xAB \xC3\x85str\xC3\xB6m");
  // A mailto link is the address it names.
  Value linked = call("create_draft", draft + R"("to":["Ada <mailto:ada@example.test?subject=x>"]})");
  ASSERT_NE(linked.find("result"), nullptr) << *json::write(linked);
  auto linked_row = await(
      store->get_draft(*linked.find("result")->find("structuredContent")->find("draftLocalId")->if_string()));
  ASSERT_TRUE(linked_row && *linked_row);
  // Both the mailto: in front and the query after the address are gone, so the link cannot set a
  // subject or anything else on the draft.
  EXPECT_EQ(*json::write(*json::parse((*linked_row)->payload)->find("to")),
            R"([{"email":"ada@example.test","name":"Ada"}])");
  Value made = call("create_draft", draft + R"("to":["Ann <ann@example.test>"],"cc":["ANN@example.test"],)" +
                                        R"("bcc":["\"Bob <the builder> \\\"B\\\"\" <bob@example.org>"]})");
  const Value* sc = made.find("result") ? made.find("result")->find("structuredContent") : nullptr;
  ASSERT_NE(sc, nullptr) << *json::write(made);
  EXPECT_FALSE(sc->find("draftLocalId")->if_string()->empty());
  EXPECT_EQ(*json::write(*sc->find("from")), R"({"email":"me@example.test","name":"Me"})");
  // A quoted name may hold anything but controls and at signs; the quotes are not part of it.
  auto row = await(store->get_draft(*sc->find("draftLocalId")->if_string()));
  ASSERT_TRUE(row && *row);
  // Quoting is undone in two steps: the JSON parser takes off its escapes, and the address parser
  // then removes the outer quotes and the backslashes before the inner ones. The brackets in the
  // name are kept because they stood inside quotes.
  EXPECT_EQ(*json::write(*json::parse((*row)->payload)->find("bcc")),
            R"([{"email":"bob@example.org","name":"Bob <the builder> \"B\""}])");
}

// Addresses and names lose every Unicode space around them (no-break, em
// and ideographic spaces as well as ASCII blanks), so none reaches the
// address check or the draft; a space inside an address is still refused.
TEST_F(AgentRoutes, AddressesAreTrimmedOfUnicodeSpaces) {
  // A no-break space, an em space and an ideographic space, each of several bytes in UTF-8, so a
  // trim that knows only ASCII blanks would leave them all in place.
  const std::string nbsp = "\u00a0", em = "\u2003", ideo = "\u3000";
  // The account's own name and address are padded too, because the draft's sender is parsed from
  // them and must come out as clean as a typed recipient.
  ASSERT_TRUE(await(store->upsert_account(
      store::Account{"A", "\xE3\x80\x80Me\xC2\xA0<\xE2\x80\x83me@example.test\xC2\xA0>", true, false})));
  const std::string draft = R"({"account_id":"A","subject":"Hi","body_text":"Hello",)";
  // Puts the spaces after a bare address, around a name and inside the angle brackets. The Bcc
  // entry is nothing but spaces and has to vanish instead of failing the address check.
  Value made = call("create_draft", draft + R"("to":[")" + nbsp + "x@example.test" + em + ideo + R"("],)" +
                                        R"("cc":["Ann)" + ideo + "<" + ideo + "ann@example.test" + nbsp + ">" + em +
                                        R"("],"bcc":[")" + em + ideo + nbsp + R"("]})");
  const Value* sc = made.find("result") ? made.find("result")->find("structuredContent") : nullptr;
  ASSERT_NE(sc, nullptr) << *json::write(made);
  ASSERT_NE(sc->find("draftLocalId"), nullptr) << *json::write(made);
  EXPECT_EQ(*json::write(*sc->find("from")), R"({"email":"me@example.test","name":"Me"})");
  auto row = await(store->get_draft(*sc->find("draftLocalId")->if_string()));
  ASSERT_TRUE(row && *row);
  auto payload = json::parse((*row)->payload);
  ASSERT_TRUE(payload);
  // A bare address has a null name and not an empty one.
  EXPECT_EQ(*json::write(*payload->find("to")), R"([{"email":"x@example.test","name":null}])");
  EXPECT_EQ(*json::write(*payload->find("cc")), R"([{"email":"ann@example.test","name":"Ann"}])");
  EXPECT_EQ(*json::write(*payload->find("bcc")), "[]");

  // Trimming stops at the ends: a space in the middle is not closed up, because that would turn
  // what was typed into a different address.
  for (const std::string& inside : {nbsp, em, ideo}) {
    Value r = call("create_draft", draft + R"("to":["x)" + inside + R"(y@example.test"]})");
    EXPECT_EQ(refusal_text(r), "to: not a plain e-mail address") << inside;
  }
}

// An e-mail with only an HTML version: the agent reads its text, never the
// markup, and the HTML only when it asks for it.
TEST_F(AgentRoutes, AnHtmlOnlyMessageIsReadAsText) {
  start_server();
  // Text and HTML bodies both point to the same text/html part, which is how a message without a
  // plain version looks. Any text the agent gets must therefore be derived from the markup.
  server->put("Email", "h1", sync::test::object_of(R"({
      "blobId": "blob-h1", "threadId": "t-h1", "mailboxIds": {"inbox": true},
      "receivedAt": "2026-03-01T10:00:00Z", "subject": "Offer", "size": 100,
      "from": [{"name": "Shop", "email": "shop@example.test"}],
      "textBody": [{"partId": "1", "blobId": "p1", "type": "text/html", "size": 90}],
      "htmlBody": [{"partId": "1", "blobId": "p1", "type": "text/html", "size": 90}],
      "bodyValues": {"1": {"value": "<style>p{x:y}</style><p>Dear <b>you</b>,</p><p><a href=\"https://shop.example/win\">Claim</a><img src=\"https://tracker.example/p.gif\"></p>"}}
    })"));
  sign_in();
  // The message has to be in the local copy before get_message can find it, and the sync fills
  // that copy in its own time.
  ASSERT_TRUE(run_until([&] { return stored_state(sync::ObjectType::Email).has_value(); }));
  for (bool html : {false, true}) {
    Value msg = call("get_message",
                     std::string(R"({"account_id":"alice@example.test","email_id":"h1","include_html":)") +
                         (html ? "true" : "false") + "}");
    const Value* sc = msg.find("result") ? msg.find("result")->find("structuredContent") : nullptr;
    ASSERT_NE(sc, nullptr) << *json::write(msg);
    const Value& body = *sc->find("body");
    // The style block leaves nothing behind, the two paragraphs are parted by an empty line, and
    // the link keeps its target in angle brackets after its words, so the agent can see where it
    // leads.
    EXPECT_EQ(*body.find("text")->if_string(), "Dear you,\n\nClaim <https://shop.example/win>");
    // Reported in both rounds: the message has a remote image whether or not the caller asked for
    // the HTML.
    EXPECT_TRUE(*body.find("hasBlockedRemoteContent")->if_bool());
    if (html) {
      const std::string& cleaned = *body.find("htmlSanitized")->if_string();
      EXPECT_NE(cleaned.find("<b>you</b>"), std::string::npos) << cleaned;
      // Looks for the image's src with a space in front, so an attribute whose name merely ends in
      // src would not match. Harmless markup, such as the bold text above, has to stay.
      EXPECT_EQ(cleaned.find(" src=\"https://tracker"), std::string::npos) << cleaned;
    } else {
      EXPECT_TRUE(body.find("htmlSanitized")->is_null());
    }
  }
}

// Id lists: at most 1,000 ids a call, whatever tool; repeats count once,
// however many, and ids the local copy lacks come back as skipped.
TEST_F(AgentRoutes, IdListsAreCappedAndEachIdCountsOnce) {
  start_server();
  server->put("Email", "m1", sync::test::object_of(R"({
      "blobId": "blob-m1", "threadId": "t-m1", "mailboxIds": {"inbox": true},
      "receivedAt": "2026-03-01T10:00:00Z", "subject": "One", "size": 10,
      "from": [{"name": "Bob", "email": "bob@example.test"}]
    })"));
  sign_in();
  ASSERT_TRUE(run_until([&] { return stored_state(sync::ObjectType::Email).has_value(); }));
  // Builds a JSON array of n ids and asks name for each by its index. The ids are put between
  // quotes without escaping, so they must be plain: two of the ids below give ["x0","x1"].
  auto list = [](std::size_t n, auto name) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += std::string(i ? "," : "") + "\"" + name(i) + "\"";
    return out + "]";
  };
  // Opens the arguments object and leaves it open. The rest of each case brings the closing brace.
  const std::string account = R"({"account_id":"alice@example.test",)";
  // The name of the id list differs between the tools and is part of the refusal, so it is given
  // apart from the remaining arguments.
  struct Case {
    std::string tool;
    std::string field;
    std::string rest;
  };
  for (const Case& c : {Case{"mark_messages", "email_ids", R"(,"read":true})"},
                        Case{"move_threads", "thread_ids", R"(,"to_mailbox_id":"inbox"})"},
                        Case{"trash_threads", "thread_ids", "}"}, Case{"set_spam", "thread_ids", R"(,"spam":true})"}}) {
    SCOPED_TRACE(c.tool);
    // None of the 1001 ids exists, yet the answer is about their number: the cap is applied before
    // the ids are looked up.
    Value r = call(c.tool, account + "\"" + c.field +
                               "\":" + list(1001, [](std::size_t i) { return "x" + std::to_string(i); }) + c.rest);
    EXPECT_EQ(refusal_text(r), c.field + " must hold from 1 to 1000 ids; it holds 1001");
  }
  // A thousand ids, two of them distinct.
  Value marked = call("mark_messages", account + R"("email_ids":)" + list(1000, [](std::size_t i) {
                                         // Odd positions give m1 and even ones nope, 500 of each,
                                         // so the list is exactly at the cap and still accepted.
                                         return i % 2 ? "m1" : "nope";
                                       }) + R"(,"read":true})");
  const Value* sc = marked.find("result") ? marked.find("result")->find("structuredContent") : nullptr;
  ASSERT_NE(sc, nullptr) << *json::write(marked);
  // Repeats are folded on both sides: m1 counts as one update, and nope is listed once among the
  // skipped.
  EXPECT_EQ(*json::write(*sc), R"({"skipped":["nope"],"updated":1})");
  // Checks the stored e-mail itself, so the count in the answer stands for a change that reached
  // the local copy.
  auto row = await(store->get_message("alice@example.test", "m1"));
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->is_seen);
}

}  // namespace
}  // namespace vantle::mcp::tools
