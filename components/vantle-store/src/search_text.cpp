// How the search reads text: its folding, its words, and the index's
// tokenizer made of them.
#include "search_text.hpp"

#include <sqlite3.h>
#include <unicode/brkiter.h>
#include <unicode/icudataver.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vantle::store {

namespace {

constexpr auto ascii_word_chars = [] {
  std::array<bool, 128> out{};
  for (int ch = 0; ch < 128; ++ch) {
    out[static_cast<std::size_t>(ch)] = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
                                        (ch >= 'A' && ch <= 'Z');
  }
  return out;
}();

bool ascii_word_char(unsigned char ch) { return ch < 0x80 && ascii_word_chars[ch]; }

// Letters, marks, digits and private-use characters make words; every other
// character (blanks, punctuation, symbols and emoji) parts them.
bool word_char(UChar32 c) {
  if (c < 0x80) return c >= 0 && ascii_word_char(static_cast<unsigned char>(c));
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_CO_MASK)) != 0;
}

// Characters that ICU's word breaks never part from the character before
// them (word-break classes Format, Extend and ZWJ) and that make no word
// of their own: the soft hyphen, the zero-width joiner and non-joiner, the
// word joiner, direction marks. HTML mail keeps a soft hyphen from "&shy;"
// in the middle of a word, Persian a non-joiner: the run goes on through
// them, and folding takes them out.
bool joins_run(UChar32 c) {
  if (c < 0x80) return false;
  switch (u_getIntPropertyValue(c, UCHAR_WORD_BREAK)) {
    case U_WB_FORMAT:
    case U_WB_EXTEND:
    case U_WB_ZWJ: return true;
    default: return false;
  }
}

// The marks of the combining diacritical blocks: the accents of Latin,
// Greek and Cyrillic letters once they are decomposed.
bool diacritic_mark(UChar32 c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// Marks that readers of their scripts leave out when they type, and that
// ICU's collation ignores at its primary strength: the vowel points and
// cantillation of Hebrew, the harakat and the other marks of Arabic (but
// for maddah and hamza, which make letters of their own: أ is not ا), and
// the nukta of the Indic scripts and the others that have one (combining
// class 7: क़ is found as क). Myanmar's dot below, of that class too, is a
// tone mark of text the word breaker cuts by its dictionary, and stays; so
// do Indic vowel signs and the virama, which are parts of their letters.
bool unwritten_mark(UChar32 c) {
  if (c < 0x0590) return false;
  if (u_charType(c) != U_NON_SPACING_MARK) return false;
  if (u_getCombiningClass(c) == 7) {
    UErrorCode status = U_ZERO_ERROR;
    return uscript_getScript(c, &status) != USCRIPT_MYANMAR;
  }
  if (c >= 0x0653 && c <= 0x0655) return false;
  return uscript_hasScript(c, USCRIPT_HEBREW) || uscript_hasScript(c, USCRIPT_ARABIC);
}

// Letters a search engine reads as the plain Latin letters they are made
// of, though Unicode decomposes none of them (their capitals are folded to
// them first): đ, ł, ø as d, l, o; the ligatures œ and æ as oe and ae.
const char16_t* plain_latin(UChar32 c) {
  switch (c) {
    case 0x0111: return u"d";
    case 0x0142: return u"l";
    case 0x00F8: return u"o";
    case 0x0153: return u"oe";
    case 0x00E6: return u"ae";
    default: return nullptr;
  }
}

// The tatweel only stretches the joining line between two Arabic letters.
constexpr UChar32 tatweel = 0x0640;

// 1 for the scripts written without blanks between words, which the word
// breaker cuts by its dictionaries; 0 for the others; -1 for characters of
// no script of their own (digits, the kana length mark, combining marks),
// which go with the characters around them.
int unspaced_script(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(c, &status)) {
    case USCRIPT_COMMON:
    case USCRIPT_INHERITED: return -1;
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR: return 1;
    default: return 0;
  }
}

struct Normalizers {
  const icu::Normalizer2* nfkc_cf = nullptr;
  const icu::Normalizer2* nfd = nullptr;
  const icu::Normalizer2* nfc = nullptr;
};

// ICU hands out the same instances for the life of the process.
const Normalizers& normalizers() {
  static const Normalizers n = [] {
    Normalizers out;
    UErrorCode status = U_ZERO_ERROR;
    out.nfkc_cf = icu::Normalizer2::getNFKCCasefoldInstance(status);
    out.nfd = icu::Normalizer2::getNFDInstance(status);
    out.nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) out = {};
    return out;
  }();
  return n;
}

icu::UnicodeString fold16(const icu::UnicodeString& text) {
  const Normalizers& n = normalizers();
  // Without ICU's data nothing can be folded beyond letter case.
  if (!n.nfkc_cf) return icu::UnicodeString(text).foldCase();
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString folded = n.nfkc_cf->normalize(text, status);
  const icu::UnicodeString apart = n.nfd->normalize(folded, status);
  if (U_FAILURE(status)) return icu::UnicodeString(text).foldCase();
  icu::UnicodeString kept;
  for (int32_t i = 0; i < apart.length();) {
    UChar32 c = apart.char32At(i);
    i += U16_LENGTH(c);
    if (diacritic_mark(c) || unwritten_mark(c) || c == tatweel) continue;
    // Default-ignorable characters are gone already (NFKC_Casefold drops
    // them); this takes the few others a word runs through.
    if (!word_char(c) && joins_run(c)) continue;
    if (c == 0x0131) c = u'i';  // dotless i
    if (const char16_t* plain = plain_latin(c)) {
      kept.append(icu::UnicodeString(plain));
      continue;
    }
    kept.append(c);
  }
  icu::UnicodeString out = n.nfc->normalize(kept, status);
  if (U_FAILURE(status)) return kept;
  return out;
}

bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

void ascii_lower_into(std::string_view text, std::string& out) {
  out.assign(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
}

// The code point at `i` (U+FFFD for bytes that do not decode); `i` moves
// past it.
UChar32 next_char(std::string_view text, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data() + i);
  const auto left = static_cast<int32_t>(std::min<std::size_t>(text.size() - i, 4));
  int32_t k = 0;
  UChar32 c = 0;
  U8_NEXT(p, k, left, c);
  i += static_cast<std::size_t>(k);
  return c < 0 ? 0xFFFD : c;
}

using WordSink = std::function<bool(std::string_view, std::size_t, std::size_t)>;

// The word breaker of this thread, made on first use (making one reads its
// rules); null when ICU cannot make one.
icu::BreakIterator* word_breaker() {
  thread_local std::unique_ptr<icu::BreakIterator> breaker = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return breaker.get();
}

bool emit(const icu::UnicodeString& piece, std::size_t begin, std::size_t end, const WordSink& word) {
  if (piece.isEmpty()) return true;
  std::string utf8;
  piece.toUTF8String(utf8);
  return word(utf8, begin, end);
}

// A piece of an unspaced script, cut as the word breaker cuts it.
bool emit_unspaced(const icu::UnicodeString& piece, std::size_t begin, std::size_t end, const WordSink& word) {
  icu::BreakIterator* breaker = word_breaker();
  if (!breaker) return emit(piece, begin, end, word);
  breaker->setText(piece);
  int32_t from = breaker->first();
  for (int32_t to = breaker->next(); to != icu::BreakIterator::DONE; from = to, to = breaker->next()) {
    if (!emit(icu::UnicodeString(piece, from, to - from), begin, end, word)) return false;
  }
  return true;
}

// The words of a folded run of text (folding may have made separators of
// some of it: ½ is 1⁄2), each with the byte range of the whole run.
bool emit_folded(const icu::UnicodeString& text, std::size_t begin, std::size_t end, const WordSink& word) {
  int32_t i = 0;
  const int32_t n = text.length();
  while (i < n) {
    while (i < n && !word_char(text.char32At(i))) i += U16_LENGTH(text.char32At(i));
    // The pieces of one run of word characters, by script.
    int32_t from = i;
    int kind = -1;
    while (i < n) {
      const UChar32 c = text.char32At(i);
      if (!word_char(c)) break;
      const int k = unspaced_script(c);
      if (k >= 0 && kind >= 0 && k != kind) {
        const icu::UnicodeString piece(text, from, i - from);
        if (!(kind == 1 ? emit_unspaced(piece, begin, end, word) : emit(piece, begin, end, word))) return false;
        from = i;
      }
      if (k >= 0) kind = k;
      i += U16_LENGTH(c);
    }
    if (i > from) {
      const icu::UnicodeString piece(text, from, i - from);
      if (!(kind == 1 ? emit_unspaced(piece, begin, end, word) : emit(piece, begin, end, word))) return false;
    }
  }
  return true;
}

struct RunHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view run) const { return std::hash<std::string_view>{}(run); }
};

// The words of a run of word characters that is not all ASCII. The words
// of mail repeat (a name, a greeting, a place), and each costs ICU three
// normalisations and maybe the word breaker: the short runs' words are
// kept, a bounded number of them, by each thread.
const std::vector<std::string>& words_of_run(std::string_view run) {
  constexpr std::size_t longest_kept = 64;
  constexpr std::size_t most_kept = 8192;
  thread_local std::unordered_map<std::string, std::vector<std::string>, RunHash, std::equal_to<>> kept;
  thread_local std::vector<std::string> scratch;
  if (run.size() <= longest_kept) {
    if (auto it = kept.find(run); it != kept.end()) return it->second;
  }
  scratch.clear();
  const WordSink sink = [&](std::string_view w, std::size_t, std::size_t) {
    scratch.emplace_back(w);
    return true;
  };
  emit_folded(fold16(icu::UnicodeString::fromUTF8(icu::StringPiece(run.data(), static_cast<int32_t>(run.size())))), 0,
              0, sink);
  if (run.size() > longest_kept) return scratch;
  if (kept.size() >= most_kept) kept.clear();
  return kept.emplace(std::string(run), scratch).first->second;
}

// The words of `text` to `word` (a callable taking the word and its byte
// range, false to stop); false when it stopped. ASCII bytes are read
// without decoding: most text of most mail is ASCII.
template <class Sink>
bool cut(std::string_view text, Sink&& word) {
  std::string lowered;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Blanks, punctuation and symbols: nothing to keep.
    std::size_t begin = i;
    while (begin < n) {
      const auto ch = static_cast<unsigned char>(text[begin]);
      if (ch < 0x80) {
        if (ascii_word_char(ch)) break;
        ++begin;
        continue;
      }
      std::size_t at = begin;
      if (word_char(next_char(text, at))) break;
      begin = at;
    }
    if (begin >= n) break;
    std::size_t end = begin;
    bool ascii = true;
    while (end < n) {
      const auto ch = static_cast<unsigned char>(text[end]);
      if (ch < 0x80) {
        if (!ascii_word_char(ch)) break;
        ++end;
        continue;
      }
      std::size_t at = end;
      const UChar32 c = next_char(text, at);
      if (!word_char(c) && !joins_run(c)) break;
      ascii = false;
      end = at;
    }
    const std::string_view run = text.substr(begin, end - begin);
    if (ascii) {
      ascii_lower_into(run, lowered);
      if (!word(std::string_view(lowered), begin, end)) return false;
    } else {
      for (const std::string& w : words_of_run(run)) {
        if (!word(std::string_view(w), begin, end)) return false;
      }
    }
    i = end;
  }
  return true;
}

// The index's tokenizer: it has no options and keeps no state.
struct Tokenizer {};

int tokenizer_create(void*, const char** args, int n, Fts5Tokenizer** out) {
  *out = nullptr;
  if (n > 0 && args) return SQLITE_ERROR;
  *out = reinterpret_cast<Fts5Tokenizer*>(new Tokenizer);
  return SQLITE_OK;
}

void tokenizer_delete(Fts5Tokenizer* t) { delete reinterpret_cast<Tokenizer*>(t); }

// The listener of the words of the entries written on this thread, if any
// (HeardWords).
thread_local const std::function<void(std::string_view)>* heard_words = nullptr;

int tokenizer_tokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int size,
                       int (*token)(void*, int, const char*, int, int, int)) {
  if (!text || size <= 0) return SQLITE_OK;
  int rc = SQLITE_OK;
  const auto* heard = (flags & FTS5_TOKENIZE_DOCUMENT) ? heard_words : nullptr;
  cut(std::string_view(text, static_cast<std::size_t>(size)),
      [&](std::string_view w, std::size_t begin, std::size_t end) {
        rc = token(ctx, 0, w.data(), static_cast<int>(w.size()), static_cast<int>(begin), static_cast<int>(end));
        if (heard && rc == SQLITE_OK) (*heard)(w);
        return rc == SQLITE_OK;
      });
  return rc;
}

void fold_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int size = sqlite3_value_bytes(argv[0]);
  if (!p || size == 0) {
    sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
    return;
  }
  // ASCII text (most names and every address of most mail) is lowered
  // straight into the result, as SQLite's lower() does; the filters call
  // this for every e-mail they look at.
  auto* out = static_cast<char*>(sqlite3_malloc(size));
  if (!out) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  int i = 0;
  for (; i < size; ++i) {
    const char ch = p[i];
    if (static_cast<unsigned char>(ch) >= 0x80) break;
    out[i] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  if (i == size) {
    sqlite3_result_text(ctx, out, size, sqlite3_free);
    return;
  }
  sqlite3_free(out);
  const std::string folded = search_fold(std::string_view(p, static_cast<std::size_t>(size)));
  sqlite3_result_text(ctx, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

}  // namespace

std::string search_fold(std::string_view text) {
  std::string out;
  if (all_ascii(text)) {
    ascii_lower_into(text, out);
    return out;
  }
  fold16(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))))
      .toUTF8String(out);
  return out;
}

std::string search_text_version() {
  // Each change of the rules above is a new revision: the index of a file
  // holds the words of the rules it was built with.
  constexpr int rules = 2;
  const auto dotted = [](const UVersionInfo v) {
    char out[U_MAX_VERSION_STRING_LENGTH] = {};
    u_versionToString(v, out);
    return std::string(out);
  };
  UVersionInfo icu{}, unicode{}, data{};
  u_getVersion(icu);
  u_getUnicodeVersion(unicode);
  UErrorCode status = U_ZERO_ERROR;
  u_getDataVersion(data, &status);
  std::string out = "rules " + std::to_string(rules) + "; ICU " + dotted(icu) + "; Unicode " + dotted(unicode) +
                    "; ICU data " + (U_SUCCESS(status) ? dotted(data) : std::string("none")) + "; SQLite " +
                    sqlite3_libversion();
  // Without ICU's data (or its word breaker) words are folded and cut in a
  // plainer way: an index built so is built again once they are back.
  if (!normalizers().nfkc_cf) out += "; without normalization";
  if (!word_breaker()) out += "; without word breaks";
  return out;
}

void cut_words(std::string_view text,
               const std::function<void(std::string_view word, std::size_t begin, std::size_t end)>& word) {
  cut(text, [&](std::string_view w, std::size_t begin, std::size_t end) {
    word(w, begin, end);
    return true;
  });
}

HeardWords::HeardWords(const std::function<void(std::string_view word)>& word) : before_(heard_words) {
  heard_words = &word;
}

HeardWords::~HeardWords() { heard_words = before_; }

int define_search_text(sqlite3* db) {
  // The full-text module hands out its interface through a pointer-passing
  // function; the interface lives as long as the connection.
  fts5_api* fts = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&fts), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  if (!fts) return SQLITE_ERROR;
  fts5_tokenizer tokenizer{tokenizer_create, tokenizer_delete, tokenizer_tokenize};
  if (int rc = fts->xCreateTokenizer(fts, "vantle_words", nullptr, &tokenizer, nullptr); rc != SQLITE_OK) return rc;
  return sqlite3_create_function_v2(db, "vantle_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, fold_function, nullptr, nullptr, nullptr);
}

}  // namespace vantle::store
