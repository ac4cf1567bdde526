// Reply recipients from the table of cases that the page's replies module
// answers too (tests/data/reply_cases.json), and reply subjects.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <vantle/core/replies.hpp>
#include <vantle/json/record.hpp>

namespace vantle::core::test {
namespace {

using jmap::EmailAddress;

// What one case expects for one kind of reply. recipients() turns it into the type
// reply_recipients returns, so the test compares both lists in one check.
struct Expected {
  std::vector<EmailAddress> to, cc;
  ReplyRecipients recipients() const { return {to, cc}; }
};
struct ReplyCase {
  std::string name;
  std::vector<EmailAddress> from, to, cc;
  Expected reply, reply_all;
};

// The type_identity argument carries no data. It selects the overload by type and lets
// argument-dependent lookup find it in this namespace.
constexpr auto json_record(std::type_identity<Expected>) {
  return json::record("Expected", json::field("to", &Expected::to), json::field("cc", &Expected::cc));
}
constexpr auto json_record(std::type_identity<ReplyCase>) {
  using C = ReplyCase;
  using json::field;
  return json::record("ReplyCase", field("name", &C::name), field("from", &C::from), field("to", &C::to),
                      field("cc", &C::cc), field("reply", &C::reply), field("replyAll", &C::reply_all));
}
struct ReplyTable {
  std::vector<std::string> own;
  std::vector<ReplyCase> cases;
};
constexpr auto json_record(std::type_identity<ReplyTable>) {
  return json::record("ReplyTable", json::field("own", &ReplyTable::own), json::field("cases", &ReplyTable::cases));
}

// The table lives beside the tests; the page's replies module runs it too.
TEST(Replies, RecipientsFromTheSharedTable) {
  std::ifstream in(std::string(VANTLE_CORE_TEST_DATA) + "/reply_cases.json");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  auto table = json::deserialize_record_from_text<ReplyTable>(text.str());
  ASSERT_TRUE(table) << table.error().message();
  // An emptied or cut-down table would otherwise pass, since the loop below would check little or
  // nothing.
  ASSERT_GE(table->cases.size(), 10u);
  const std::set<std::string> own(table->own.begin(), table->own.end());
  for (const ReplyCase& c : table->cases) {
    SCOPED_TRACE(c.name);
    store::MessageEnvelope m;
    m.from = c.from;
    m.to = c.to;
    m.cc = c.cc;
    // The flag selects the kind of reply: false for reply, true for reply all. Both calls read the
    // same envelope and own addresses.
    EXPECT_EQ(reply_recipients(m, false, own), c.reply.recipients());
    EXPECT_EQ(reply_recipients(m, true, own), c.reply_all.recipients());
  }
}

TEST(Replies, Subjects) {
  // Control characters go before the prefix is looked for, so "\r\nre: Plans\x7F" gains no second
  // "Re: ". Tabs stay, and so does a leading space, which hides the prefix after it. Any letter
  // case counts as a prefix, but "Fwd:" does not. The last case has 998 bytes; "Re: " would make
  // 1002, and the expected result is 4 + 994 = 998.
  const std::pair<std::string, std::string> cases[] = {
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
       "Bcc: x\xC2\x85",
       "Re: PlansBcc: x"},
      {"Plans\xC2\x9B", "Re: Plans"},
      {"Caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x8E\x89", "Re: Caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x8E\x89"},
      {std::string(996, 's') + "\xC3\xA9", "Re: " + std::string(994, 's')},
  };
  for (const auto& [received, reply] : cases) EXPECT_EQ(reply_subject(received), reply) << received;
}

}  // namespace
}  // namespace vantle::core::test
