// The search query parser as one table of typed lines and their parses.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <vantle/core/search_parser.hpp>

namespace vantle::core {
namespace {

using store::ParsedQuery;
using store::SearchTerm;
using store::SearchTermKind;

SearchTerm word(std::string text) { return {SearchTermKind::Word, std::move(text)}; }
SearchTerm phrase(std::string text) { return {SearchTermKind::Phrase, std::move(text)}; }

// A query built up field by field.
struct Q {
  ParsedQuery q;
  Q& terms(std::vector<SearchTerm> t) { return q.terms = std::move(t), *this; }
  Q& from(std::vector<std::string> v) { return q.from = std::move(v), *this; }
  Q& to(std::vector<std::string> v) { return q.to = std::move(v), *this; }
  Q& in(std::string v) { return q.in = std::move(v), *this; }
  Q& unread() { return q.unread = true, *this; }
  Q& flagged() { return q.flagged = true, *this; }
  Q& attachment() { return q.has_attachment = true, *this; }
  operator ParsedQuery() const { return q; }
};

TEST(SearchParser, TypedLinesAndTheirQueries) {
  struct Case {
    const char* name;
    std::string text;
    ParsedQuery want;
  };
  auto q = [](std::vector<SearchTerm> terms) { return Q().terms(std::move(terms)); };
  const Case cases[] = {
      {"empty", "", {}},
      {"blanks only", " \t\n ", {}},
      {"words in order", "weekly  report", q({word("weekly"), word("report")})},
      {"Unicode blanks split", "a\u00a0b\u2003c\u3000d\u2028e\u0085f",
       q({word("a"), word("b"), word("c"), word("d"), word("e"), word("f")})},
      {"leading and trailing blanks", "\u3000 report \u00a0", q({word("report")})},
      {"phrase", R"("weekly report")", q({phrase("weekly report")})},
      {"phrase keeps inner blanks as typed", "\"  weekly\u00a0report \"", q({phrase("  weekly\u00a0report ")})},
      {"unclosed quote takes the rest", R"(budget "weekly report from:anna)",
       q({word("budget"), phrase("weekly report from:anna")})},
      {"lone quote", "\"", {}},
      {"quotes around blanks", "\"   \"", {}},
      {"word with inner quotes stays whole", R"(foo"bar baz")", q({word(R"(foo"bar baz")")})},
      {"from and a word", "from:anna subject-word", Q().terms({word("subject-word")}).from({"anna"})},
      {"quoted values", R"("weekly report" from:"Anna Smith" to:"bob")",
       Q().terms({phrase("weekly report")}).from({"Anna Smith"}).to({"bob"})},
      {"keys ignore ASCII case, values keep theirs", "FROM:Anna To:Bob In:Archive",
       Q().from({"Anna"}).to({"Bob"}).in("Archive")},
      {"the last in wins", "in:Archive in:Trash", Q().in("Trash")},
      {"flags", "is:UNREAD IS:flagged has:Attachment", Q().unread().flagged().attachment()},
      {"unknown flag values are words", "is:starred has:attachments", q({word("is:starred"), word("has:attachments")})},
      {"unknown key is a word", "label:work", q({word("label:work")})},
      {"colon at the end or the start", "subject: :foo is:", q({word("subject:"), word(":foo"), word("is:")})},
      {"only the first colon splits", "from:a:b", Q().from({"a:b"})},
      {"a value of a lone quote is a word", R"(from:")", q({word(R"(from:")")})},
      {"an empty quoted value is a word", R"(to:"")", q({word(R"(to:"")")})},
      {"non-ASCII keys are not folded", "FRÖM:x", q({word("FRÖM:x")})},
      {"bytes that do not decode are kept", std::string("caf\xe9 x"), q({word("caf\xe9"), word("x")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedQuery got = parse_search_query(c.text);
    EXPECT_EQ(got, c.want);
  }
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
