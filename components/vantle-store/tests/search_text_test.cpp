// How the search reads text: its folding and its words, beside SQLite's own
// tokenizer where that one already folded.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include <vantle/test/store.hpp>
#include "search_text.hpp"

namespace vantle::store {
namespace {

using test::exec;
using test::raw_connection;
using test::TempDir;

std::string words_of(std::string_view text) {
  std::string out;
  cut_words(text, [&](std::string_view w, std::size_t, std::size_t) {
    if (!out.empty()) out += ' ';
    out += w;
  });
  return out;
}

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(SearchText, WordsAreFoldedAndCutAlikeInEveryScript) {
  struct Case {
    const char* text;
    const char* words;
  };
  const Case cases[] = {
      {"Hello, World! 3.14", "hello world 3 14"},
      {"José Müller", "jose muller"},
      {"GRÜSSE Grüße ẞ", "grusse grusse ss"},
      {"ΣΊΣΥΦΟΣ σίσυφος", "σισυφοσ σισυφοσ"},
      {"İstanbul ISTANBUL ıstanbul", "istanbul istanbul istanbul"},
      {"Ｔｏｋｙｏ ﬁle", "tokyo file"},     // full-width forms and ligatures
      {"½", "1 2"},                         // folding makes a separator: 1⁄2
      {"東京出張の件", "東京 出張 の 件"},  // as ICU's word breaker cuts it
      {"iPhone購入", "iphone 購入"},
      {"ばか", "ばか"},    // the voicing mark is part of the letter
      {"ｶﾞｽ", "ガス"},     // half-width kana as full-width
      {"हिन्दी", "हिन्दी"},  // so are Indic vowel signs and the virama
      {"회의 일정", "회의 일정"},
      {"🎉 👍🏽 ❤️", ""},                  // emoji make no word
      {"Ver\u00ADsiche\u00ADrung", "versicherung"},  // soft hyphens stay within the word
      {"می\u200Cخواهم", "میخواهم"},                  // so does a zero-width non-joiner
      {"a\u200Db\u2060c", "abc"},                    // a joiner, a word joiner
      {"a\u200Bb", "a b"},                           // a zero-width space parts words
      {"\u00ADab\u00AD cd", "ab cd"},                // around a word, nothing of it
      {"كِتَابٌ كتـــاب أحمد", "كتاب كتاب أحمد"},       // harakat and tatweel go, hamza stays
      {"שָׁלוֹם", "שלום"},                              // niqqud goes
      {"क़लम काग़ज़", "कलम कागज"},                      // the nukta goes
      {"Đà Łódź ØRE Œuvre Æther ǿ", "da lodz ore oeuvre aether o"},
      {"a\xff"
       "b",
       "a b"},  // a byte that does not decode parts words
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(words_of(c.text), c.words);
  }
  EXPECT_EQ(search_fold("José Müller <JOSE@Example.com>"), "jose muller <jose@example.com>");
  EXPECT_EQ(search_fold("Grüße Team"), "grusse team");
}

// Every Latin letter that SQLite's own tokenizer (unicode61, accents
// removed, as the index was built before) folds to plain ASCII is folded to
// the same letters here, so a word found before is found still.
TEST(SearchText, LatinLettersFoldAsTheIndexFoldedThemBefore) {
  TempDir dir;
  auto c = raw_connection(dir.db());
  exec(c,
       "CREATE VIRTUAL TABLE temp.ref USING fts5(t, tokenize='unicode61 remove_diacritics 2');"
       "CREATE VIRTUAL TABLE temp.ref_vocab USING fts5vocab(temp, ref, instance);");
  std::map<std::int64_t, std::string> letters;
  const std::pair<char32_t, char32_t> ranges[] = {{0xC0, 0x24F}, {0x1E00, 0x1EFF}};
  for (auto [first, last] : ranges) {
    for (char32_t cp = first; cp <= last; ++cp) {
      auto st = c.prepare("INSERT INTO temp.ref (rowid, t) VALUES (:id, :t)");
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->bind(":id", static_cast<std::int64_t>(cp)).bind(":t", utf8(cp)).run());
      letters[cp] = utf8(cp);
    }
  }
  auto st = c.prepare("SELECT doc, term FROM temp.ref_vocab");
  ASSERT_TRUE(st);
  auto rows = st->all<std::int64_t, std::string>();
  ASSERT_TRUE(rows);
  int compared = 0;
  for (const auto& [cp, term] : *rows) {
    if (!std::all_of(term.begin(), term.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) continue;
    SCOPED_TRACE(fmt::format("U+{:04X}", static_cast<std::uint32_t>(cp)));
    EXPECT_EQ(words_of(letters[cp]), term);
    ++compared;
  }
  EXPECT_GT(compared, 300);
}

}  // namespace
}  // namespace vantle::store
