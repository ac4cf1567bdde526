// The send tools through the engine over a real store, the fake JMAP server
// and the fake mail service: a send cancelled in its undo window, one that
// goes out once under its idempotency key, retry and the outbox refusals,
// an offline send whose retry reuses its draft, and the replies (who they
// go to, their subject, and what received mail cannot smuggle into them).
#include <vantle/mcp/tools/agent.hpp>

#include <gtest/gtest.h>

#include <vantle/json/text.hpp>
#include <vantle/mcp/engine.hpp>

#include <vantle/test/sending_fixture.hpp>
#include "refusal.hpp"

namespace vantle::mcp::tools {
namespace {

using core::test::kAccount;
using json::Value;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// The same string is the engine's configured token and the bearer token of each request in call(),
// so the two must change together.
const std::string kSendToken = std::string(64, 'e');

// Takes the address before the name, because most cases here give no name. The struct itself is
// filled in the other order, name first, and a missing name stays an empty optional rather than an
// empty string.
jmap::EmailAddress addr(std::string email, std::optional<std::string> name = std::nullopt) {
  return {std::move(name), std::move(email)};
}

// Lets a whole JSON value be compared with one string. The expected texts are therefore written
// without spaces and with an object's members in alphabetical order, such as email before name.
std::string text_of(const Value& v) { return *json::write(v); }

// The runner waits 7 seconds, not the usual 10: the tools report its own
// window.
constexpr int kUndoSecs = 7;

// Each test drives the tools by their JSON calls and then looks at both ends: the outbox and
// drafts in the store, and what the fake mail service received. Time for the runner is
// runner_clock, which a test moves forward by hand, so no test sits through an undo window.
class AgentSending : public core::test::SendingFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first: core and runner_clock, used below, belong to it.
    SendingFixture::SetUp();
    core::SendSettings settings;
    // With the shared clock, advance(10s) puts the runner past the 7-second window at once. With a
    // clock of its own, the entries would stay scheduled for real seconds.
    settings.clock = runner_clock;
    settings.runner.tick = std::chrono::milliseconds(20);
    settings.runner.undo_window_secs = kUndoSecs;
    core->set_send_settings(std::move(settings));
  }

  // The fake server's account stored, without a live session.
  void store_account() { ASSERT_TRUE(await(store->upsert_account(store::Account{kAccount, kAccount, true, false}))); }

  // A stored e-mail of `account` with these addresses.
  void put(const std::string& account, std::string id, std::vector<jmap::EmailAddress> from,
           std::vector<jmap::EmailAddress> to, std::vector<jmap::EmailAddress> cc, std::string subject = "Plans") {
    // Thread and blob ids are derived from the e-mail id, so that two stored e-mails never share a
    // thread: "m1" gets thread "tm1" and blob "bm1". The id is copied rather than moved because
    // the next lines still read it.
    store::EmailRow e;
    e.id = id;
    e.thread_id = "t" + id;
    e.blob_id = "b" + id;
    e.subject = std::move(subject);
    e.received_at = 1700000000;
    e.from = std::move(from);
    e.to = std::move(to);
    e.cc = std::move(cc);
    std::vector<store::EmailRow> rows;
    rows.push_back(std::move(e));
    ASSERT_TRUE(await(store->upsert_emails(account, std::move(rows))));
  }

  // Runs one tool call through a new engine over the fixture's core. Whatever one call leaves for
  // the next, such as a draft or an outbox entry, is thus carried by the core and its store and
  // not by the engine. The arguments are pasted in as they are and must be a complete JSON object.
  Value call(std::string_view tool, std::string_view arguments) {
    Engine e(EngineSettings{kSendToken, true, {true, true, true}, agent_factory(core)});
    // The body is put together from text: the arguments object lands inside params, and the
    // closing "}}" ends first params and then the request.
    HttpRequest request{
        "POST",
        "/mcp",
        {{"Host", "127.0.0.1"}, {"Authorization", "Bearer " + kSendToken}, {"Content-Type", "application/json"}},
        std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") + std::string(tool) +
            R"(","arguments":)" + std::string(arguments) + "}}"};
    HttpReply r = await(e.handle(std::move(request)));
    auto v = json::parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : Value();
  }
  // The structured result, or null (with a test failure) for an error.
  Value result(std::string_view tool, std::string_view arguments) {
    // Checks that structuredContent is there and does not look at isError. An offline send is
    // refused with structured content too, since it names the draft, so the test of that case
    // reads call() directly.
    Value r = call(tool, arguments);
    const Value* sc = r.find("result") ? r.find("result")->find("structuredContent") : nullptr;
    EXPECT_NE(sc, nullptr) << tool << ": " << text_of(r);
    return sc ? *sc : Value();
  }
  // What the call's refusal says.
  std::string error(std::string_view tool, std::string_view arguments) { return refusal_text(call(tool, arguments)); }

  // Counts entries in every state: one that was sent still counts, which is how the tests below
  // see that no second entry was made.
  std::size_t outbox_size() { return await(core->get_outbox()).value().size(); }
};

// The recipient is written as a name with an address in angle brackets, which the tools split: the
// outbox entry below lists the name Bob and the address apart.
const std::string kMail =
    R"({"account_id":"alice@example.test","to":["Bob <bob@example.test>"],"subject":"Lunch","body_text":"At noon?"})";

TEST_F(AgentSending, ASendCancelledInItsUndoWindowNeverLeaves) {
  // The account that go_online signs in has to be the one kMail names, or the send would be
  // refused before anything is queued.
  go_online("send-key");
  Value sent = result("send_email", kMail);
  EXPECT_EQ(text_of(*sent.find("undoWindowSeconds")), std::to_string(kUndoSecs));
  const Value& outbox = *sent.find("outbox");
  EXPECT_EQ(*outbox.find("state")->if_string(), "scheduled");
  EXPECT_EQ(*outbox.find("subject")->if_string(), "Lunch");
  EXPECT_EQ(text_of(*outbox.find("to")), R"([{"email":"bob@example.test","name":"Bob"}])");
  const std::string id = *outbox.find("id")->if_string();

  // The id as the agent wrote it comes back, blanks and all.
  EXPECT_EQ(text_of(result("cancel_send", R"({"outbox_id":" )" + id + R"("})")), R"({"cancelled":" )" + id + R"("})");
  // Reads the stored entry as well, because the tool's answer above only repeats the id it was
  // given.
  EXPECT_EQ(entry(id)->state, store::OutboxState::cancelled);
  // A whole pass at the later time, not a pause: what it did not send then
  // it never sends.
  ASSERT_TRUE(advance_and_pass(60s));
  // The clock stands 60 seconds on, far beyond the 7-second window, so an entry still scheduled
  // would have been due in that pass.
  EXPECT_EQ(mail.delivery_count(), 0u);

  // Unknown ids and entries past the action are the caller's to mend.
  EXPECT_EQ(error("cancel_send", R"({"outbox_id":")" + id + R"("})"),
            "cannot cancel an outbox entry in state 'cancelled'");
  // A cancelled entry is final: retry_send takes a failed entry, as a later test shows, but does
  // not bring back a cancelled one.
  EXPECT_EQ(error("retry_send", R"({"outbox_id":")" + id + R"("})"),
            "cannot retry an outbox entry in state 'cancelled'");
  // A well-formed number without an entry is told apart from text that is no number. A leading
  // plus is accepted, and the message names the parsed number without it; "12a" is refused whole
  // instead of being read as 12.
  EXPECT_EQ(error("cancel_send", R"({"outbox_id":"424242"})"), "outbox entry 424242 not found");
  EXPECT_EQ(error("retry_send", R"({"outbox_id":"+424242"})"), "outbox entry 424242 not found");
  EXPECT_EQ(error("cancel_send", R"({"outbox_id":"12a"})"), "invalid outbox id `12a`");
  // Draft ids are plain strings, not numbers, so a made-up one is reported as not found rather
  // than as malformed. The escaped bytes in the expected text are an em dash in UTF-8.
  EXPECT_EQ(error("send_draft", R"({"draft_local_id":"nope"})"),
            "draft nope not found \xE2\x80\x94 save it before sending");
}

TEST_F(AgentSending, ASendGoesOutOnceUnderItsIdempotencyKey) {
  go_online("send-key");
  // Takes the two-step way, saving and then sending, so that the same draft can be sent twice
  // below.
  Value made = result("create_draft", kMail);
  const std::string draft = *made.find("draftLocalId")->if_string();
  Value first = result("send_draft", R"({"draft_local_id":")" + draft + R"("})");
  const std::string id = *first.find("outbox")->find("id")->if_string();
  // Sending the same draft again gets the entry already on its way.
  Value again = result("send_draft", R"({"draft_local_id":")" + draft + R"("})");
  // The second call has to find the waiting entry by its draft. A new entry would have its own id
  // and, ten seconds on, would deliver the mail a second time.
  EXPECT_EQ(*again.find("outbox")->find("id")->if_string(), id);
  EXPECT_EQ(error("retry_send", R"({"outbox_id":")" + id + R"("})"),
            "cannot retry an outbox entry in state 'scheduled'");

  // Ten seconds exceed the 7-second window, so the entry becomes due and the runner sends it.
  runner_clock->advance(10s);
  ASSERT_TRUE(reaches(id, store::OutboxState::sent));
  // Requests and deliveries are counted apart: a repeated request would show in the first count
  // even if it led to no second delivery.
  ASSERT_EQ(mail.requests(testing::FakeMailService::Route::send).size(), 1u);
  ASSERT_EQ(mail.delivery_count(), 1u);
  const auto delivered = mail.deliveries().front();
  // Stops the test if there is no key, because the next line dereferences the optional.
  ASSERT_TRUE(delivered.idempotency_key);
  EXPECT_EQ(delivered.idempotency_key->size(), 36u);
  EXPECT_EQ(delivered.to, std::vector<std::string>{"bob@example.test"});
  EXPECT_EQ(delivered.body_text, "At noon?");
  // Two send_draft calls left one entry, and it stays in the outbox after it is sent. That is why
  // cancel_send can still name its state below.
  EXPECT_EQ(outbox_size(), 1u);
  EXPECT_EQ(error("cancel_send", R"({"outbox_id":")" + id + R"("})"), "cannot cancel an outbox entry in state 'sent'");
}

TEST_F(AgentSending, AFailedSendIsRetriedOnRequest) {
  go_online("");  // no send key: every send fails for good
  Value sent = result("send_email", kMail);
  const std::string id = *sent.find("outbox")->find("id")->if_string();
  // The failure comes only when the runner tries to send, so the undo window has to pass here as
  // well.
  runner_clock->advance(10s);
  ASSERT_TRUE(reaches(id, store::OutboxState::failed));
  EXPECT_EQ(text_of(result("retry_send", R"({"outbox_id":")" + id + R"("})")), R"({"retried":")" + id + R"("})");
  // Tried once more, and failed the same way.
  EXPECT_TRUE(run_until([&] {
    auto e = entry(id);
    // The entry was already failed before the retry, so its state alone proves nothing; the second
    // attempt in the count shows that the retry ran.
    return e && e->state == store::OutboxState::failed && e->attempts >= 2;
  }));
}

TEST_F(AgentSending, AnOfflineSendNamesItsDraftAndARetryReusesIt) {
  // The account is known to the tools but has no session. The calls therefore pass the account
  // check and save their draft before the send itself is refused.
  store_account();
  // The e-mail that the second call below answers. It is stored under kAccount, so the account id
  // written out in that call has to be the same one.
  put(kAccount, "m1", {addr("carol@example.test", "Carol")}, {addr(kAccount)}, {});

  std::vector<std::string> drafts;
  for (auto [tool, args] :
       {std::pair<std::string, std::string>{"send_email", kMail},
        {"reply_to_email", R"({"account_id":"alice@example.test","email_id":"m1","body_text":"Yes","send":true})"}}) {
    Value r = call(tool, args);
    const Value* e = r.find("result");
    // The refusal arrives as a tool result marked isError and not as a JSON-RPC error, so "result"
    // must be present.
    ASSERT_NE(e, nullptr) << text_of(r);
    EXPECT_TRUE(*e->find("isError")->if_bool());
    // The draft is named in the text and, for a program, in the structured content.
    const std::string draft = *e->find("structuredContent")->find("draftLocalId")->if_string();
    EXPECT_EQ(refusal_text(r),
              "vantle has no account configured yet (the message is saved as draft `" + draft +
                  "`; to send it later, call send_draft with that draft_local_id instead of composing it again)");
    drafts.push_back(draft);
  }
  // Both messages outlived their refused sends as local drafts.
  ASSERT_EQ(await(store->dirty_drafts(kAccount)).value().size(), 2u);

  go_online("send-key");
  std::vector<std::string> ids;
  for (const auto& draft : drafts) {
    // Sends the saved draft by its id, as the refusal told the caller to. Composing the message
    // again would make a second draft and, in the end, a second mail.
    Value queued = result("send_draft", R"({"draft_local_id":")" + draft + R"("})");
    ids.push_back(*queued.find("outbox")->find("id")->if_string());
  }
  runner_clock->advance(10s);
  for (const auto& id : ids) ASSERT_TRUE(reaches(id, store::OutboxState::sent));
  EXPECT_EQ(mail.delivery_count(), 2u);
  EXPECT_EQ(outbox_size(), 2u);
  std::vector<std::string> subjects;
  for (const auto& d : mail.deliveries()) subjects.push_back(d.subject);
  // The order in which the two entries go out is not part of what is tested, so the subjects are
  // sorted before they are compared.
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"Lunch", "Re: Plans"}));
}

// The user's two addresses (two accounts) and a shared account that has
// none; the replies are made from the first.
class AgentReplies : public AgentSending {
 protected:
  void SetUp() override {
    AgentSending::SetUp();
    ASSERT_TRUE(await(store->upsert_account(store::Account{"A", "Me <me@example.test>", true, false})));
    ASSERT_TRUE(await(store->upsert_account(store::Account{"B", "me.too@example.test", false, false})));
    ASSERT_TRUE(await(store->upsert_account(store::Account{"T", "Team", false, false})));
  }

  // The saved reply draft's payload.
  Value draft_of(const Value& reply) {
    // Looks at the stored draft because the payload is what a later send starts from; the tool's
    // answer only reports on it. The read gives a result that holds an optional row, hence the two
    // checks, and a missing row yields a null value.
    auto row = await(store->get_draft(*reply.find("draftLocalId")->if_string()));
    EXPECT_TRUE(row && *row);
    return row && *row ? *json::parse((*row)->payload) : Value();
  }
};

// Addresses of a recipient list, comma-separated.
std::string emails(const Value& list) {
  std::string out;
  for (const auto& a : *list.if_array()) out += (out.empty() ? "" : ",") + *a.find("email")->if_string();
  return out;
}

TEST_F(AgentReplies, RecipientsLeaveOutEveryAddressOfTheUser) {
  const auto bob = addr("bob@example.test", "Bob");
  const auto carol = addr("carol@example.test");
  const auto dave = addr("dave@example.test");
  // Spelled in capitals on purpose: the user's addresses are recognised whatever their letter
  // case.
  const auto me = addr("ME@example.test");
  const auto me_too = addr("me.too@example.test");
  struct Case {
    std::string what;
    std::vector<jmap::EmailAddress> from, to, cc;
    std::string reply_to, reply_all_to, reply_all_cc;
  };
  // In the third case To loses me.too, and the second spelling of dave is a repeat; Cc loses both
  // of the user's addresses and dave, who is already in To, which leaves carol. When the user
  // wrote the original, the reply goes to its To instead, and to its Cc if To is empty. In a note
  // to self nobody else is left, so the user's own address is kept.
  const Case cases[] = {
      {"from one sender", {bob}, {me}, {carol}, "bob@example.test", "bob@example.test", "carol@example.test"},
      {"from two senders",
       {bob, carol},
       {me},
       {},
       "bob@example.test,carol@example.test",
       "bob@example.test,carol@example.test",
       ""},
      {"the user's other address in to and cc",
       {bob},
       {me_too, dave, addr("DAVE@example.test")},
       {me, addr("Me.Too@Example.test"), carol, dave},
       "bob@example.test",
       "bob@example.test,dave@example.test",
       "carol@example.test"},
      {"sent by the user", {me}, {bob, me_too}, {carol}, "bob@example.test", "bob@example.test", "carol@example.test"},
      {"sent from the user's other account", {me_too}, {dave}, {}, "dave@example.test", "dave@example.test", ""},
      {"sent by the user to cc only", {me}, {}, {carol}, "carol@example.test", "carol@example.test", ""},
      {"a note to self", {me}, {me_too}, {}, "me.too@example.test", "me.too@example.test", ""},
      {"no sender", {}, {bob}, {}, "bob@example.test", "bob@example.test", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "m" + std::to_string(n++);
    put("A", id, c.from, c.to, c.cc);
    // The plain reply passes null rather than false, which also shows that null counts as the
    // argument left out.
    for (bool all : {false, true}) {
      Value reply = result("reply_to_email", R"({"account_id":"A","email_id":")" + id +
                                                 R"(","body_text":"ok","reply_all":)" + (all ? "true" : "null") + "}");
      // result() has already recorded the failure, and a null value has no members to dereference,
      // so the test goes on to the next case.
      if (reply.is_null()) continue;
      EXPECT_EQ(emails(*reply.find("to")), all ? c.reply_all_to : c.reply_to) << "reply_all " << all;
      Value draft = draft_of(reply);
      EXPECT_EQ(emails(*draft.find("to")), emails(*reply.find("to")));
      EXPECT_EQ(emails(*draft.find("cc")), all ? c.reply_all_cc : "") << "reply_all " << all;
      EXPECT_EQ(text_of(*draft.find("bcc")), "[]");
      // The sender is the account the e-mail is stored in, account A, even for the case written
      // from the user's other address.
      EXPECT_EQ(text_of(*draft.find("from")), R"({"email":"me@example.test","name":"Me"})");
      EXPECT_EQ(*draft.find("inReplyTo")->if_string(), id);
      EXPECT_FALSE(*reply.find("sent")->if_bool());
    }
  }
  // The first spelling and display name of an address stay.
  put("A", "named", {addr("bob@example.test", "Bob B")}, {addr("BOB@example.test", "Robert")}, {});
  Value reply = result("reply_to_email", R"({"account_id":"A","email_id":"named","body_text":"ok","reply_all":true})");
  EXPECT_EQ(text_of(*reply.find("to")), R"([{"email":"bob@example.test","name":"Bob B"}])");

  // Without a sender or a To there is nobody to answer. A Cc by itself is used only when the user
  // sent the original, so Carol is not written to, with reply_all or without.
  put("A", "nobody", {}, {}, {carol});
  for (const char* all : {"false", "true"})
    EXPECT_EQ(error("reply_to_email",
                    std::string(R"({"account_id":"A","email_id":"nobody","body_text":"x","reply_all":)") + all + "}"),
              "original message has no usable reply recipients");
  EXPECT_EQ(error("reply_to_email", R"({"account_id":"A","email_id":"gone","body_text":"x"})"),
            "not found \xE2\x80\x94 no such account/mailbox/thread/message id (ids are account-scoped)");
}

TEST_F(AgentReplies, SubjectsAndReceivedTextCannotInjectHeaders) {
  struct Case {
    std::string received, reply;
  };
  // Characters are dropped before the prefix is looked for: "\r\nre: Plans" becomes "re: Plans"
  // and gets no second prefix, while a leading space does hide one. A tab stays. In the last case
  // the received subject has 996 + 2 = 998 bytes; with "Re: " it would be 1002, so it is cut to
  // 998, which is the prefix and 994 letters.
  const Case subjects[] = {
      {"Plans", "Re: Plans"},
      {"Re: Plans", "Re: Plans"},
      {"RE:Plans", "RE:Plans"},
      {"Fwd: Plans", "Re: Fwd: Plans"},
      {"", "Re: "},
      {" Re: Plans", "Re:  Re: Plans"},
      {"Plans\r\nBcc: all@evil.test", "Re: PlansBcc: all@evil.test"},
      {"\r\nre: Plans\x7F", "re: Plans"},
      {"Tab\there", "Re: Tab\there"},
      {"Plans\xE2\x80\xA8"
       "Bcc: all@evil.test\xE2\x80\xA9",
       "Re: PlansBcc: all@evil.test"},
      {"Plans\xC2\x85\xC2\x9B", "Re: Plans"},
      {"Caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x8E\x89", "Re: Caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x8E\x89"},
      {std::string(996, 's') + "\xC3\xA9", "Re: " + std::string(994, 's')},
  };
  int n = 0;
  for (const Case& c : subjects) {
    const std::string id = "s" + std::to_string(n++);
    put("A", id, {addr("bob@example.test")}, {}, {}, c.received);
    Value reply = result("reply_to_email", R"({"account_id":"A","email_id":")" + id + R"(","body_text":"ok"})");
    if (reply.is_null()) continue;
    EXPECT_EQ(*reply.find("subject")->if_string(), c.reply) << c.received;
    EXPECT_EQ(*draft_of(reply).find("subject")->if_string(), c.reply);
  }

  // A name with line breaks loses them; an address that is no plain
  // address is never written to.
  put("A", "evil", {addr("bob@example.test", "Bob\r\nBcc: all@evil.test\xE2\x80\xA8")},
      {addr("carol@example.test\r\nBcc: all@evil.test"), addr("dave@example.test", "Zo\xC3\xAB")}, {addr("x@y, z@w")});
  Value reply = result("reply_to_email", R"({"account_id":"A","email_id":"evil","body_text":"ok","reply_all":true})");
  EXPECT_EQ(text_of(*reply.find("to")),
            R"([{"email":"bob@example.test","name":"BobBcc: all@evil.test"},{"email":"dave@example.test","name":"Zo)"
            "\xC3\xAB"
            R"("}])");
  // The one Cc entry packs two addresses into a single string. It is dropped whole and not split
  // in two.
  EXPECT_EQ(text_of(*draft_of(reply).find("cc")), "[]");
  // Here the unusable address is the only candidate, so dropping it leaves no recipient and the
  // reply is refused.
  put("A", "only-evil", {addr("bob@example.test>\nBcc: x@y")}, {}, {});
  EXPECT_EQ(error("reply_to_email", R"({"account_id":"A","email_id":"only-evil","body_text":"x"})"),
            "original message has no usable reply recipients");
  // One byte over the limit, the shortest body that is refused.
  EXPECT_EQ(error("reply_to_email",
                  R"({"account_id":"A","email_id":"evil","body_text":")" + std::string(1024 * 1024 + 1, 'b') + R"("})"),
            "body_text: longer than 1 MiB");
  std::vector<jmap::EmailAddress> crowd;
  // The 101 addresses go into To next to bob, 102 recipients in all. The cap therefore also holds
  // for lists taken from received mail, not just for those the caller types.
  for (int i = 0; i < 101; ++i) crowd.push_back(addr("p" + std::to_string(i) + "@example.test"));
  put("A", "crowd", {addr("bob@example.test")}, crowd, {});
  EXPECT_EQ(error("reply_to_email", R"({"account_id":"A","email_id":"crowd","body_text":"x","reply_all":true})"),
            "to/cc/bcc: more than 100 recipients");
  // Refusals leave no draft behind.
  EXPECT_EQ(await(store->dirty_drafts("A")).value().size(), std::size(subjects) + 1);
}

TEST_F(AgentReplies, ASentReplyIsQueuedWithItsDraft) {
  // Sending needs the fake server's account: reply there.
  go_online("send-key");
  put(kAccount, "q1", {addr("bob@example.test", "Bob")}, {addr(kAccount)}, {});
  Value reply = result("reply_to_email",
                       R"({"account_id":"alice@example.test","email_id":"q1","body_text":"Yes","send":true})");
  ASSERT_FALSE(reply.is_null());
  EXPECT_EQ(text_of(*reply.find("undoWindowSeconds")), std::to_string(kUndoSecs));
  EXPECT_EQ(*reply.find("outbox")->find("state")->if_string(), "scheduled");
  EXPECT_EQ(*reply.find("subject")->if_string(), "Re: Plans");
  // A queued reply has an outbox entry in its answer and no "sent" member; a reply that was only
  // drafted says sent false.
  EXPECT_EQ(reply.find("sent"), nullptr);
  const std::string id = *reply.find("outbox")->find("id")->if_string();
  runner_clock->advance(10s);
  ASSERT_TRUE(reaches(id, store::OutboxState::sent));
  ASSERT_EQ(mail.delivery_count(), 1u);
  EXPECT_EQ(mail.deliveries().front().to, std::vector<std::string>{"bob@example.test"});
  EXPECT_EQ(mail.deliveries().front().subject, "Re: Plans");
}

}  // namespace
}  // namespace vantle::mcp::tools
