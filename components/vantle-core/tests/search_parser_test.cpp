// The search query parser: the shared table of typed lines and their parses.
#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <vantle/core/search_parser.hpp>
#include <vantle/json/record.hpp>

namespace vantle::core {
namespace {

using store::ParsedQuery;
using store::SearchTerm;
using store::SearchTermKind;

SearchTerm word(std::string text) { return {SearchTermKind::Word, std::move(text)}; }
SearchTerm phrase(std::string text) { return {SearchTermKind::Phrase, std::move(text)}; }

// The table of typed lines lives beside the tests; the page's search box and
// its fixture back end read it too.
struct Parse {
  std::vector<std::vector<std::string>> terms;
  std::vector<std::string> from, to;
  std::optional<std::string> in;
  bool unread = false, flagged = false, has_attachment = false;
};
struct Box {
  std::string sent;
};
struct SearchCase {
  std::string name, typed;
  Parse parse;
  std::optional<Box> box;
};
struct SearchTable {
  std::vector<SearchCase> cases;
};
constexpr auto json_record(std::type_identity<Parse>) {
  using json::defaulted;
  using json::field;
  return json::record("Parse", field("terms", &Parse::terms, defaulted), field("from", &Parse::from, defaulted),
                      field("to", &Parse::to, defaulted), field("in", &Parse::in),
                      field("unread", &Parse::unread, defaulted), field("flagged", &Parse::flagged, defaulted),
                      field("hasAttachment", &Parse::has_attachment, defaulted));
}
constexpr auto json_record(std::type_identity<Box>) { return json::record("Box", json::field("sent", &Box::sent)); }
constexpr auto json_record(std::type_identity<SearchCase>) {
  using C = SearchCase;
  using json::field;
  return json::record("SearchCase", field("name", &C::name), field("typed", &C::typed), field("parse", &C::parse),
                      field("box", &C::box));
}
constexpr auto json_record(std::type_identity<SearchTable>) {
  return json::record("SearchTable", json::field("cases", &SearchTable::cases));
}

ParsedQuery wanted(const Parse& p) {
  ParsedQuery q;
  for (const auto& t : p.terms) {
    EXPECT_EQ(t.size(), 2u);
    if (t.size() != 2) continue;
    EXPECT_TRUE(t[0] == "word" || t[0] == "phrase") << t[0];
    q.terms.push_back(t[0] == "phrase" ? phrase(t[1]) : word(t[1]));
  }
  q.from = p.from;
  q.to = p.to;
  q.in = p.in;
  q.unread = p.unread;
  q.flagged = p.flagged;
  q.has_attachment = p.has_attachment;
  return q;
}

// The same query with its filters in one order, as the box may send them.
ParsedQuery sorted(ParsedQuery q) {
  std::sort(q.from.begin(), q.from.end());
  std::sort(q.to.begin(), q.to.end());
  return q;
}

TEST(SearchParser, TypedLinesFromTheSharedTable) {
  std::ifstream in(std::string(VANTLE_CORE_TEST_DATA) + "/search_cases.json");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  auto table = json::deserialize_record_from_text<SearchTable>(text.str());
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_GE(table->cases.size(), 30u);
  for (const SearchCase& c : table->cases) {
    SCOPED_TRACE(c.name);
    const ParsedQuery got = parse_search_query(c.typed);
    EXPECT_EQ(got, wanted(c.parse));
    // What the search box sends for the line means what the line means.
    if (c.box) {
      EXPECT_EQ(sorted(parse_search_query(c.box->sent)), sorted(got)) << c.box->sent;
    }
  }
}

// Text that is not UTF-8 cannot stand in the shared table.
TEST(SearchParser, BytesThatDoNotDecodeAreKept) {
  ParsedQuery want;
  want.terms = {word("caf\xe9"), word("x")};
  EXPECT_EQ(parse_search_query(std::string("caf\xe9 x")), want);
}

TEST(SearchParser, EmptinessCountsFlagsAndFilters) {
  EXPECT_TRUE(parse_search_query(" \" \" ").empty());
  EXPECT_FALSE(parse_search_query("is:unread has:attachment").empty());
  EXPECT_FALSE(parse_search_query("in:inbox").empty());
}

// What the search page names as read plainly: syntax of other search boxes,
// searched as words. The parse itself stays as it is (the table above).
TEST(SearchParser, NamesTheWordsThatLookLikeSyntaxItDoesNotKnow) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"-invoice", {"-invoice"}},
      {"report OR summary AND NOT draft", {"OR", "AND", "NOT"}},
      {"or and not", {}},
      {"before:2024-01-01 subject:hello body:x", {"before:2024-01-01", "subject:hello", "body:x"}},
      {"is:read is:unread has:attachments has:attachment", {"is:read", "has:attachments"}},
      {"Subject: is:", {"Subject:", "is:"}},
      {"from:ada to:bob in:inbox is:flagged", {}},
      {"re:meeting 10:30 :foo http://x", {"re:meeting", "http://x"}},
      {"- well-known e-mail", {}},
      {R"("-not a phrase" -x)", {"-x"}},
      {"FRÖM:x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(words_read_plainly(c.text), c.want);
  }
}

// The operators the help names are the ones the parser reads: each (a value
// after a bare key) leaves no word behind.
TEST(SearchParser, TheOperatorsTheHelpNamesAreTheOnesItReads) {
  std::string_view rest = search_operators;
  int n = 0;
  while (!rest.empty()) {
    const std::size_t end = rest.find(' ');
    std::string op(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (op.back() == ':') op += "x";
    SCOPED_TRACE(op);
    EXPECT_TRUE(parse_search_query(op).terms.empty());
    ++n;
  }
  EXPECT_EQ(n, 6);
}

}  // namespace
}  // namespace vantle::core
