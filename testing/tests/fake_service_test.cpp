// The fake service files what its REST send delivers in the account's JMAP
// data, as the real service does: a copy in Sent, one in the Inbox when the
// account wrote to itself, a reply in its conversation's thread.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <vantle/http/client.hpp>
#include <vantle/json/text.hpp>
#include <vantle/testing/fake_service.hpp>

#include <vantle/test/run_coro.hpp>

namespace vantle::testing {
namespace {

const std::string kMe = "me@example.test";

// An empty role leaves the member out altogether. The role is dereferenced, so it must not be
// null.
json::Object mailbox(const char* name, const char* role) {
  json::Object box;
  box.insert_or_assign("name", name);
  if (*role) box.insert_or_assign("role", role);
  return box;
}

// An account with an Inbox ("in"), a Sent mailbox ("out") and one seeded e-mail in each. Tests
// send over HTTP and then read the JMAP data directly to see what was filed.
class FakeServiceFilingTest : public ::testing::Test {
 protected:
  FakeServiceFilingTest() : fakes(options()) {
    fakes.mail().add_api_key("send-key", "send");
    fakes.jmap().put("Mailbox", "in", mailbox("Inbox", "inbox"));
    fakes.jmap().put("Mailbox", "out", mailbox("Sent", "sent"));
    json::Object lunch;
    lunch.insert_or_assign("mailboxIds", json::Object::from_members({{"in", true}}));
    lunch.insert_or_assign("from",
                           json::Array{json::Object::from_members({{"email", json::Value("bob@example.org")}})});
    lunch.insert_or_assign("to", json::Array{json::Object::from_members({{"email", json::Value(kMe)}})});
    lunch.insert_or_assign("subject", "Lunch on Friday?");
    // The reply test expects this id in inReplyTo, which ties the sent copy to this e-mail.
    lunch.insert_or_assign("messageId", json::Array{json::Value("lunch-1@example.org")});
    lunch.insert_or_assign("receivedAt", "2026-03-01T10:00:00Z");
    lunch_id = fakes.jmap().create_email(std::move(lunch));
    json::Object earlier;
    earlier.insert_or_assign("mailboxIds", json::Object::from_members({{"out", true}}));
    // The only place the account's display name appears, beside an address in a different case.
    // The sent copy must pick the name up from here.
    earlier.insert_or_assign("from", json::Array{json::Object::from_members({{"email", json::Value("Me@example.test")},
                                                                             {"name", json::Value("Me Myself")}})});
    earlier.insert_or_assign("subject", "Earlier");
    earlier_id = fakes.jmap().create_email(std::move(earlier));
  }

  // Static because the constructor calls it to initialise fakes, before the later members exist.
  static FakeMailServiceOptions options() {
    FakeMailServiceOptions o;
    o.email = kMe;
    return o;
  }

  // Returns the HTTP status, or 0 when the exchange itself failed. The key must be the one the
  // constructor registered.
  unsigned send(const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.url = *http::Url::parse(fakes.base_url() + fakes.mail().path(FakeMailService::Route::send));
    req.body = body;
    req.headers.push_back({"Content-Type", "application/json"});
    req.authorization = base::Secret("Bearer send-key");
    auto r = test::run_coro(io, client->send(std::move(req)));
    return r ? r->status : 0;
  }

  // The e-mails filed in `mailbox`, but the seeded ones.
  std::vector<json::Object> filed(const std::string& mailbox) {
    std::vector<json::Object> out;
    fakes.jmap().for_each("Email", [&](const std::string& id, const json::Object& e) {
      // Leaves out the seeded e-mails by id. Every stored e-mail must have mailboxIds, since the
      // lookup is dereferenced unchecked.
      if (id != lunch_id && id != earlier_id && e.find("mailboxIds")->find(mailbox)) out.push_back(e);
    });
    return out;
  }

  // Only for members known to be present and to be strings; neither is checked.
  static std::string text(const json::Object& o, std::string_view key) { return *o.find(key)->if_string(); }

  boost::asio::io_context io;
  std::shared_ptr<http::HttpClient> client = *http::HttpClient::create(io.get_executor());
  FakeService fakes;
  std::string lunch_id, earlier_id;
};

TEST_F(FakeServiceFilingTest, AReplyGoesToSentInItsConversationsThreadThroughTheChangeLog) {
  const std::string before = fakes.jmap().state("Email");
  // The request names no earlier message, so the conversation has to be found from the
  // correspondent and the subject behind "Re:". Bob's address is in another case than in the
  // seeded e-mail, which must not matter.
  ASSERT_EQ(send(R"({"from":"me@example.test","to":["Bob@Example.org"],"subject":"Re: Lunch on Friday?",)"
                 R"("body_text":"Friday works.","body_html":"<p>Friday works.</p>"})"),
            200u);
  EXPECT_NE(fakes.jmap().state("Email"), before);
  const auto sent = filed("out");
  ASSERT_EQ(sent.size(), 1u);
  const json::Object& copy = sent.front();
  EXPECT_EQ(text(copy, "subject"), "Re: Lunch on Friday?");
  EXPECT_EQ(*json::write(*copy.find("keywords")), R"({"$seen":true})");
  // Named as the account's own mail names it.
  EXPECT_EQ(*json::write(*copy.find("from")), R"([{"email":"me@example.test","name":"Me Myself"}])");
  EXPECT_EQ(*json::write(*copy.find("inReplyTo")), R"(["lunch-1@example.org"])");
  const std::string thread = text(*fakes.jmap().object("Email", lunch_id), "threadId");
  EXPECT_EQ(text(copy, "threadId"), thread);
  // Two: the seeded lunch e-mail and the reply just filed.
  EXPECT_EQ(fakes.jmap().object("Thread", thread)->find("emailIds")->if_array()->size(), 2u);
  // Both bodies, under the server's part ids.
  EXPECT_EQ(copy.find("bodyValues")->if_object()->size(), 2u);
  // Bob is the only recipient, so the account gets no copy in its Inbox.
  EXPECT_TRUE(filed("in").empty());

  // A new subject to the same person starts a conversation of its own.
  ASSERT_EQ(send(R"({"from":"me@example.test","to":["bob@example.org"],"subject":"Books","body_text":"x"})"), 200u);
  ASSERT_EQ(filed("out").size(), 2u);
  // Both sent copies come back in an order the test does not rely on, so the new one is picked by
  // subject.
  for (const auto& e : filed("out")) {
    if (text(e, "subject") != "Books") continue;
    EXPECT_NE(text(e, "threadId"), thread);
  }
}

TEST_F(FakeServiceFilingTest, MailToTheAccountItselfAlsoArrivesUnreadInTheInbox) {
  // The account is addressed only in bcc and in capitals, so both the blind copies and the case of
  // the address are covered.
  ASSERT_EQ(send(R"({"from":"me@example.test","to":["bob@example.org"],"bcc":["ME@example.test"],)"
                 R"("subject":"Note to self","body_text":"Buy stamps."})"),
            200u);
  const auto sent = filed("out");
  const auto inbox = filed("in");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(inbox.size(), 1u);
  // No keywords at all means unread; the Sent copy in the test above carries $seen.
  EXPECT_EQ(*json::write(*inbox.front().find("keywords")), "{}");
  EXPECT_EQ(text(inbox.front(), "threadId"), text(sent.front(), "threadId"));
  EXPECT_EQ(text(inbox.front(), "preview"), "Buy stamps.");
  // A refused send files nothing.
  ASSERT_EQ(send(R"({"from":"other@example.test","to":["bob@example.org"],"subject":"No","body_text":"x"})"), 403u);
  // Still the one copy from the first send: the 403 came before anything was filed.
  EXPECT_EQ(filed("out").size(), 1u);
}

}  // namespace
}  // namespace vantle::testing
