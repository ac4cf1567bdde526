// Request arguments as the server receives them: written from the tree, so
// every object lists its keys in byte order.
#include <gtest/gtest.h>

#include <vantle/jmap/arguments.hpp>
#include <vantle/json/text.hpp>

namespace vantle::jmap {
namespace {

// Goes through a JSON value and only then to text. A failed write is recorded with EXPECT because
// ASSERT works only in functions that return void; the fallback text keeps the caller from reading
// a value that is not there.
template <class T>
std::string text_of(const T& args) {
  auto text = json::write(json::serialize_record_to_value(args));
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(Arguments, WrittenExactly) {
  // Members left as empty braces must leave no key behind, so this case writes the account alone.
  GetArgs plain{"A", {}, {}, {}};
  GetArgs ref{"A", {}, ResultReference{"c0", "Email/query", "/ids"}, std::vector<std::string>{"id", "threadId"}};
  // A limit of 0 is a value and gets written, while an unset limit drops its key. The writer
  // therefore has to test for presence, not for zero.
  ChangesArgs zero{"A", "s1", 0u};
  ChangesArgs none{"A", "s1", {}};
  EmailQueryArgs query;
  query.account_id = "A";
  query.position = -5;
  query.calculate_total = false;
  query.sort = std::vector<Comparator>{{"receivedAt", false, {}}};
  query.filter.emplace();
  query.filter->in_mailbox = "inbox";
  query.filter->has_attachment = true;
  EmailGetArgs get;
  get.account_id = "A";
  get.fetch_text_body_values = false;
  get.fetch_html_body_values = true;
  get.fetch_all_body_values = false;
  // Members are filled by position: account, ifInState, create, update, destroy. An empty map or
  // list among the last three is left out of the text.
  SetArgs destroy{"A", {}, {}, {}, {"m1"}};
  SetArgs nothing{"A", "s9", {}, {}, {}};
  // The JSON null has to reach the text, since in a JMAP patch null removes the entry the path
  // points to. Dropping it like an unset member would lose the change.
  SetArgs patch{
      "A", {}, {}, {{"m1", {{keyword_patch_path("$seen"), json::Value()}, {mailbox_patch_path("a/b"), true}}}}, {}};
  // Several kinds of emptiness meet here: a recipient list set to empty becomes [], an unset
  // address name becomes null, and unset members of a body part vanish. mailboxIds appears as {}
  // although nothing fills it.
  EmailCreate create;
  create.to = std::vector<EmailAddress>{};
  create.from = std::vector<EmailAddress>{{std::nullopt, "me@example.test"}, {"Zo\xc3\xab", "z@example.test"}};
  create.text_body = {{"1", {}, "text/plain", {}, {}}};
  create.body_values = {{"1", {"hello"}}};
  SetArgs creating{"A", {}, {{"k1", create}}, {}, {}};
  CalendarEventQueryArgs events{
      "A", CalendarEventFilter{"2026-01-01T00:00:00Z", {}, std::vector<std::string>{"c1"}}, {}, {}, 50u, {}, {}, {}};
  ContactCardQueryArgs cards{"A", ContactCardFilter{"ab1", {}}, {}, 0, {}, true, "card9", 1};

  struct Case {
    const char* name;
    std::string text;
    const char* expect;
  };
  const Case cases[] = {
      {"get with account only", text_of(plain), R"({"accountId":"A"})"},
      {"get by reference", text_of(ref),
       R"({"#ids":{"name":"Email/query","path":"/ids","resultOf":"c0"},"accountId":"A","properties":["id","threadId"]})"},
      {"maxChanges zero", text_of(zero), R"({"accountId":"A","maxChanges":0,"sinceState":"s1"})"},
      {"maxChanges absent", text_of(none), R"({"accountId":"A","sinceState":"s1"})"},
      {"query", text_of(query),
       R"({"accountId":"A","calculateTotal":false,"filter":{"hasAttachment":true,"inMailbox":"inbox"},"position":-5,"sort":[{"isAscending":false,"property":"receivedAt"}]})"},
      {"email get flags", text_of(get),
       R"({"accountId":"A","fetchAllBodyValues":false,"fetchHTMLBodyValues":true,"fetchTextBodyValues":false})"},
      {"destroy only", text_of(destroy), R"({"accountId":"A","destroy":["m1"]})"},
      {"nothing to do", text_of(nothing), R"({"accountId":"A","ifInState":"s9"})"},
      {"patch with null", text_of(patch),
       R"({"accountId":"A","update":{"m1":{"keywords/$seen":null,"mailboxIds/a~1b":true}}})"},
      {"create", text_of(creating),
       R"({"accountId":"A","create":{"k1":{"bodyValues":{"1":{"value":"hello"}},"from":[{"email":"me@example.test","name":null},{"email":"z@example.test","name":"Zoë"}],"mailboxIds":{},"textBody":[{"partId":"1","type":"text/plain"}],"to":[]}}})"},
      {"event query", text_of(events),
       R"({"accountId":"A","filter":{"after":"2026-01-01T00:00:00Z","inCalendars":["c1"]},"limit":50})"},
      {"card query", text_of(cards),
       R"({"accountId":"A","anchor":"card9","anchorOffset":1,"calculateTotal":true,"filter":{"inAddressBook":"ab1"},"position":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expect);
  }
}

TEST(Arguments, PatchPathsEscapeTildeThenSlash) {
  // Escaping the slash first would turn a/b into a~1b and then into a~01b, which no longer decodes
  // to a/b.
  EXPECT_EQ(keyword_patch_path("a/b~c"), "keywords/a~1b~0c");
  EXPECT_EQ(mailbox_patch_path("x/y"), "mailboxIds/x~1y");
  EXPECT_EQ(keyword_patch_path("~1"), "keywords/~01");
}

}  // namespace
}  // namespace vantle::jmap
