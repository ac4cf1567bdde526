// How the search reads text, the same for every side of it: the words of
// the index and of a query, and the names and addresses a sender or
// recipient filter compares with.
//
// Folding: NFKC with full Unicode case folding (ß and ẞ as ss, final sigma
// as sigma, full-width letters as their plain form, default-ignorable
// characters such as the soft hyphen and the zero-width joiners dropped),
// then the marks of the combining diacritical blocks removed (é as e, Greek
// tonos and dialytika, the dot of İ), and dotless ı as i, so that Turkish
// text is found whether it was typed with Turkish letters or without. The
// marks readers of Hebrew and Arabic leave out (vowel points, cantillation,
// harakat; Arabic's tatweel too) and the nukta of the Indic scripts go as
// well, as ICU's collation ignores them at its primary strength; maddah
// and hamza stay (أ is a letter of its own). đ, ł, ø are read as d, l, o and
// the ligatures œ, æ as oe, ae. The voicing marks of kana, the vowel signs
// and the virama of Indic scripts are parts of their letters and stay.
//
// Words: runs of letters, marks, digits and private-use characters, as the
// index always cut them, through the characters ICU's word breaks never
// part from the one before them (word-break classes Format, Extend and ZWJ:
// a soft hyphen or a zero-width non-joiner within a word); a run of a
// script written without blanks (Han, kana, Thai, Lao, Khmer, Myanmar) is
// cut further as ICU's word breaker cuts it, so that every word of Chinese
// or Japanese text is found, not only the first of a run. A run is cut from
// the text first, then folded and cut into its words.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vantle::store {

// `text` folded for search (the folding above); invalid UTF-8 reads as
// U+FFFD.
std::string search_fold(std::string_view text);

// What decides the words above: the revision of these rules, the ICU,
// Unicode and ICU data versions of the library this process runs with, and
// SQLite's (whose trigram tokenizer cuts the addresses' folded text). An
// index is only ever read and changed with the words it was built with:
// a file whose index was built under another version gets it built again.
std::string search_text_version();

// Each word of `text`, folded, with the byte range of `text` it came from.
void cut_words(std::string_view text,
               const std::function<void(std::string_view word, std::size_t begin, std::size_t end)>& word);

// While one lives, the index's tokenizer hands `word` each word it cuts from
// a document's text on this thread (never from a query's), so that a writer
// that needs the words of what it indexes hears them instead of cutting the
// same text again. The text of an entry being removed is a document's too:
// listen only around the statements that add. When they nest, the innermost
// hears; a word is only valid during the call.
class HeardWords {
 public:
  explicit HeardWords(const std::function<void(std::string_view word)>& word);
  ~HeardWords();
  HeardWords(const HeardWords&) = delete;
  HeardWords& operator=(const HeardWords&) = delete;

 private:
  const std::function<void(std::string_view)>* before_;
};

// Defines on the connection the index's tokenizer `vantle_words` (cut_words
// for the full-text tables) and the SQL function vantle_fold(text)
// (search_fold; NULL stays NULL). Every connection of the store has them.
int define_search_text(sqlite3* db);

}  // namespace vantle::store
