// The address and draft rules the commands and the agent tools share:
// plain addresses and forbidden controls, recipients as typed, account
// addresses, and the draft limits (also on the composer's save).
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include <vantle/core/addresses.hpp>
#include <vantle/core/draft_rules.hpp>
#include <vantle/json/record.hpp>
#include <vantle/json/text.hpp>

#include <vantle/test/core_fixture.hpp>

namespace vantle::core::test {
namespace {

using jmap::EmailAddress;

// The name comes last and may be left out, although EmailAddress itself is filled name first; a
// call with one argument gives an address without a name.
EmailAddress addr(std::string email, std::optional<std::string> name = std::nullopt) {
  return {std::move(name), std::move(email)};
}

TEST(MailRules, ForbiddenControls) {
  // `kept` is the text after the forbidden characters are taken out; a row where both strings are
  // equal says that nothing in it is forbidden.
  struct Case {
    std::string text, kept;
  };
  // The NUL row passes its length, 5, because a plain literal would end at the NUL. The C1 row is
  // split in two literals since a hex escape takes every hex digit after it: "\x85c1" would be
  // read as one escape. U+2027 stays, as the direct neighbour of the forbidden U+2028, and a byte
  // that is no UTF-8 goes like a control.
  const Case cases[] = {
      {"plain", "plain"},
      {"tab\tstays", "tab\tstays"},
      {"line\r\nbreak", "linebreak"},
      {std::string("nul\0x", 5), "nulx"},
      {"del\x7F", "del"},
      {"nel\xC2\x85"
       "c1\xC2\x9F",
       "nelc1"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "lsps"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x80\xA7", "\xC3\xA9t\xC3\xA9 \xE2\x80\xA7"},
      {"bad\xFFutf", "badutf"},
  };
  for (const Case& c : cases) {
    // One column serves both functions: a text must be reported exactly when stripping would
    // change it, so the two cannot drift apart.
    EXPECT_EQ(has_forbidden_control(c.text), c.text != c.kept) << c.text;
    EXPECT_EQ(without_forbidden_controls(c.text), c.kept) << c.text;
  }
}

struct RecipientCase {
  std::string name, text;
  // A row sets exactly one of `address` and `error`; the test stops at a row that sets both or
  // neither.
  std::optional<EmailAddress> address;
  std::optional<std::string> error;
};
constexpr auto json_record(std::type_identity<RecipientCase>) {
  using C = RecipientCase;
  using json::field;
  return json::record("RecipientCase", field("name", &C::name), field("text", &C::text), field("address", &C::address),
                      field("error", &C::error));
}
struct PlainCase {
  std::string name, address;
  bool plain = false;
};
constexpr auto json_record(std::type_identity<PlainCase>) {
  using C = PlainCase;
  using json::field;
  return json::record("PlainCase", field("name", &C::name), field("address", &C::address), field("plain", &C::plain));
}
struct AddressTable {
  std::vector<RecipientCase> recipients;
  // These rows have the shape of `recipients` and go through the same loop, but stay a list of
  // their own so that each has its own minimum size.
  std::vector<RecipientCase> encoded_words;
  std::vector<PlainCase> addresses;
};
constexpr auto json_record(std::type_identity<AddressTable>) {
  using T = AddressTable;
  using json::field;
  return json::record("AddressTable", field("recipients", &T::recipients), field("encodedWords", &T::encoded_words),
                      field("addresses", &T::addresses));
}

// Reads the table afresh for each test. GoogleTest's ASSERT macros need a function returning void,
// so failures here are EXPECTs and the caller gets an empty table, which its size checks then
// refuse.
AddressTable address_table() {
  std::ifstream in(std::string(VANTLE_CORE_TEST_DATA) + "/address_cases.json");
  EXPECT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  auto table = json::deserialize_record_from_text<AddressTable>(text.str());
  EXPECT_TRUE(table) << table.error().message();
  return table ? std::move(*table) : AddressTable{};
}

// The table lives beside the tests; the page's recipient field runs it too,
// so what a person pastes and what an agent passes follow one set of rules.
// Its encoded words are what Python's e-mail parser reads (address_table.py).
TEST(MailRules, RecipientsAsTypedFromTheSharedTable) {
  const AddressTable table = address_table();
  // Without a minimum size, an empty or cut-down table would pass with hardly a row checked.
  ASSERT_GE(table.recipients.size(), 40u);
  ASSERT_GE(table.encoded_words.size(), 20u);
  for (const auto* rows : {&table.recipients, &table.encoded_words}) {
    for (const RecipientCase& c : *rows) {
      SCOPED_TRACE(c.name + ": " + c.text);
      // A malformed row ends the test, since it has no clear expectation; a wrong parse below only
      // marks its own row as failed.
      ASSERT_NE(c.address.has_value(), c.error.has_value());
      // Every row is checked, whichever fails.
      auto r = parse_recipient(c.text);
      if (c.address) {
        EXPECT_TRUE(r) << r.error();
        // EXPECT_TRUE does not stop the test, so the result is tested again before it is
        // dereferenced.
        if (r) {
          EXPECT_EQ(*r, *c.address) << (r->name ? *r->name : "(no name)") << " <" << r->email << ">";
        }
      } else {
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_EQ(r.error(), *c.error);
        }
      }
    }
  }
}

// The same rule decides at save what the page lets become a pill.
TEST(MailRules, PlainAddressesFromTheSharedTable) {
  const AddressTable table = address_table();
  ASSERT_GE(table.addresses.size(), 30u);
  for (const PlainCase& c : table.addresses)
    EXPECT_EQ(is_plain_address(c.address), c.plain) << c.name << ": " << c.address;
}

TEST(MailRules, AccountAddresses) {
  EXPECT_EQ(account_address("Me <me@example.test>"), addr("me@example.test", "Me"));
  EXPECT_EQ(account_address(" me@example.test "), addr("me@example.test"));
  // A text without an address is no error: it comes back whole as the e-mail, with no name.
  EXPECT_EQ(account_address("Team"), addr("Team"));
  std::vector<store::Account> accounts{{"A", "Me <ME@example.test>", true, false},
                                       {"B", "me.too@example.test", false, false},
                                       {"T", "Team", false, false}};
  EXPECT_EQ(own_addresses(accounts), (std::set<std::string>{"me@example.test", "me.too@example.test"}));
}

TEST(MailRules, DraftLimits) {
  auto draft = [] {
    store::DraftPayload d;
    // This one recipient counts towards the limit: 99 more in cc make 100 and pass, 100 more in
    // bcc make 101 and are refused.
    d.to = {addr("x@example.test", "X")};
    d.subject = "Hi";
    d.text_body = "Hello";
    return d;
  };
  struct Case {
    std::string name;
    std::function<void(store::DraftPayload&)> change;
    std::string error;  // empty: accepted
  };
  // Each limit is tried at its last accepted value and one past it: 998 and 999 bytes of subject,
  // 1048576 and 1048577 bytes of body.
  const Case cases[] = {
      {"as it is", [](auto&) {}, ""},
      {"a 998-byte subject", [](auto& d) { d.subject = std::string(998, 's'); }, ""},
      {"a 999-byte subject", [](auto& d) { d.subject = std::string(999, 's'); }, "subject: longer than 998 bytes"},
      {"a subject with a line break", [](auto& d) { d.subject = "Hi\r\nBcc: all"; },
       "subject: holds a control character"},
      {"a subject with U+2028", [](auto& d) { d.subject = "Hi\xE2\x80\xA8"; }, "subject: holds a control character"},
      {"a 1 MiB body", [](auto& d) { d.text_body = std::string(1024 * 1024, 'b'); }, ""},
      {"a body over 1 MiB", [](auto& d) { d.text_body = std::string(1024 * 1024 + 1, 'b'); },
       "textBody: longer than 1 MiB"},
      {"100 recipients", [](auto& d) { d.cc.assign(99, addr("c@example.test")); }, ""},
      {"101 recipients", [](auto& d) { d.bcc.assign(100, addr("c@example.test")); },
       "to/cc/bcc: more than 100 recipients"},
      {"an address that is no plain one", [](auto& d) { d.cc = {addr("x@y, z@w")}; }, "cc: not a plain e-mail address"},
      {"a name with a control", [](auto& d) { d.bcc = {addr("b@example.test", "B\xC2\x85")}; },
       "bcc: a name holds a control character"},
      {"an address fault comes first",
       [](auto& d) {
         // Both fields are at fault here, and the expected error names only the address, which
         // fixes the order of the checks.
         d.to = {addr("x")};
         d.subject = "\n";
       },
       "to: not a plain e-mail address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new valid draft, so a change made by one row cannot reach the next.
    store::DraftPayload d = draft();
    c.change(d);
    auto r = check_draft(d);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // DraftFieldNames changes only the label in the message: the same fault reads "textBody" by
  // default and "body_text" here.
  store::DraftPayload long_body = draft();
  long_body.text_body.assign(1024 * 1024 + 1, 'b');
  EXPECT_EQ(check_draft(long_body, DraftFieldNames{.text_body = "body_text"}).error().message(),
            "body_text: longer than 1 MiB");

  // The first mention wins, in the order to, cc, bcc, and case is ignored: "B@x" in to removes
  // "b@x" from cc, and "a@x" removes "A@X" from bcc. The lists are edited in place, and what stays
  // keeps its spelling.
  std::vector<EmailAddress> to{addr("a@x"), addr("B@x")}, cc{addr("b@x"), addr("c@x")}, bcc{addr("A@X"), addr("d@x")};
  drop_repeated_recipients(to, cc, bcc);
  EXPECT_EQ(to, (std::vector<EmailAddress>{addr("a@x"), addr("B@x")}));
  EXPECT_EQ(cc, (std::vector<EmailAddress>{addr("c@x")}));
  EXPECT_EQ(bcc, (std::vector<EmailAddress>{addr("d@x")}));
}

// The composer's save keeps the same limits as an agent's draft.
class MailRulesSave : public CoreFixture {};

TEST_F(MailRulesSave, TheComposersDraftKeepsTheLimits) {
  ASSERT_TRUE(await(store->upsert_account(store::Account{"a1", "a1", true, false})));
  auto save = [&](std::string text) { return await(core->save_draft(*json::parse(text))); };
  const std::string big = std::string(1024 * 1024 + 1, 'b');
  // The second member is only the start of the message: "cannot read the draft: " is followed by a
  // detail that the test does not pin down.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"accountId":"a1","subject":"Hi\u2028Bcc: all"})", "subject: holds a control character"},
      {R"({"accountId":"a1","textBody":")" + big + R"("})", "textBody: longer than 1 MiB"},
      {R"({"accountId":"a1","to":[{"name":null,"email":"x@y, z@w"}]})", "to: not a plain e-mail address"},
      {R"({"accountId":"a1","cc":[{"name":"Evil\r\nBcc: all","email":"x@example.test"}]})",
       "cc: a name holds a control character"},
      {R"({"accountId":"a1","to":7})", "cannot read the draft: "},
      // The draft push and the send read a null as no text, and refuse it.
      {R"({"accountId":"a1","subject":null})", "cannot read the draft: "},
  };
  for (const auto& [text, error] : refused) {
    SCOPED_TRACE(error);
    auto r = save(text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(error)) << r.error().message();
  }
  // A refused save must leave no draft behind to be pushed. This has to come before the accepted
  // save below, which is not one of the refusals it checks.
  EXPECT_TRUE(await(store->dirty_drafts("a1")).value().empty());
  // Absent members are an empty draft; other members pass as they come.
  auto kept = save(R"({"accountId":"a1","to":[{"name":"X","email":"x@example.test"}],"extra":{"a":1}})");
  ASSERT_TRUE(kept) << kept.error();
}

}  // namespace
}  // namespace vantle::core::test
