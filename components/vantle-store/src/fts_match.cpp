// Match compilation: a match text as the search writes it, cut into words
// as the index cuts the query and tested against an e-mail's fields, and
// the SQL function vantle_text_holds that checks it on stored e-mails.
#include <sqlite3.h>

#include <algorithm>
#include <memory>

#include "fts.hpp"
#include "search_text.hpp"

namespace vantle::store {

namespace {

// The words of `text` as the index cuts them.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  cut_words(text, [&](std::string_view w, std::size_t, std::size_t) { out.emplace_back(w); });
  return out;
}

}  // namespace

// Reads a run of quoted phrases, each with an optional star right after its closing quote, and
// cuts them with words_of, as holds does with the fields. Spaces between phrases are skipped and
// not required; other text outside quotes is an error. An empty match text gives a query without
// phrases.
std::expected<TextQuery, StoreError> TextQuery::parse(std::string_view match) {
  TextQuery q;
  std::size_t i = 0;
  while (i < match.size()) {
    if (match[i] == ' ') {
      ++i;
      continue;
    }
    if (match[i] != '"') return std::unexpected(StoreError(SqliteError{SQLITE_ERROR, "not a match text"}));
    std::string text;
    for (++i;; ++i) {
      if (i >= match.size()) return std::unexpected(StoreError(SqliteError{SQLITE_ERROR, "not a match text"}));
      // A doubled quote stands for one quote inside the phrase, so "a""b" reads as a"b; a single
      // one ends it.
      if (match[i] == '"') {
        if (i + 1 < match.size() && match[i + 1] == '"') {
          text += '"';
          ++i;
          continue;
        }
        ++i;
        break;
      }
      text += match[i];
    }
    Phrase p;
    // The star counts only directly after the quote: with a space between, the loop meets it as a
    // stray character and fails.
    if (i < match.size() && match[i] == '*') {
      p.prefix = true;
      ++i;
    }
    p.words = words_of(text);
    // A phrase without words would match at the first position of a field, so it is dropped.
    if (!p.words.empty()) q.phrases_.push_back(std::move(p));
  }
  return q;
}

// Every phrase must occur as consecutive words within one field, though different phrases may be
// met by different fields. A query without phrases holds for nothing.
bool TextQuery::holds(std::span<const std::string_view> fields) const {
  if (phrases_.empty()) return false;
  std::vector<std::vector<std::string>> cut;
  cut.reserve(fields.size());
  for (std::string_view field : fields) cut.push_back(words_of(field));
  for (const Phrase& p : phrases_) {
    bool found = false;
    for (const auto& field : cut) {
      // Adding on the left keeps the unsigned sizes from wrapping when a field is shorter than the
      // phrase: three words against two stop at 0 + 3 <= 2.
      for (std::size_t at = 0; !found && at + p.words.size() <= field.size(); ++at) {
        bool all = true;
        for (std::size_t k = 0; all && k < p.words.size(); ++k) {
          const bool last = k + 1 == p.words.size();
          // Only the last word of a prefix phrase may be a beginning: "new yo"* meets "new york"
          // but not "newer york".
          all = p.prefix && last ? field[at + k].starts_with(p.words[k]) : field[at + k] == p.words[k];
        }
        found = all;
      }
      if (found) break;
    }
    if (!found) return false;
  }
  return true;
}

namespace {

void text_holds(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 5 || sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_error(ctx, "vantle_text_holds needs a match text and four fields", -1);
    return;
  }
  // The text is fetched before its byte count, since fetching may convert the value and change its
  // length. NULL reads as empty.
  const auto text = [&](int i) -> std::string_view {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(argv[i]))) : std::string_view();
  };
  // The compiled match text of one statement's calls, kept by SQLite
  // beside the constant argument it came from.
  std::unique_ptr<TextQuery> made;
  auto* compiled = static_cast<TextQuery*>(sqlite3_get_auxdata(ctx, 0));
  if (!compiled) {
    auto query = TextQuery::parse(text(0));
    if (!query) {
      sqlite3_result_error(ctx, query.error().message().c_str(), -1);
      return;
    }
    made = std::make_unique<TextQuery>(std::move(*query));
    compiled = made.get();
  }
  const std::string from = writer::fts_text_of("", text(2), "", "").from_text;
  const std::string to = writer::fts_text_of("", "", text(3), "").to_text;
  const bool body_known = sqlite3_value_type(argv[4]) != SQLITE_NULL;
  const std::string_view fields[] = {text(1), from, to, text(4)};
  sqlite3_result_int(ctx, compiled->holds(std::span(fields).first(body_known ? 4 : 3)) ? 1 : 0);
  // Last: SQLite may drop the kept value at once.
  if (made) sqlite3_set_auxdata(ctx, 0, made.release(), [](void* p) { delete static_cast<TextQuery*>(p); });
}

}  // namespace

// With no marks the set is the ascending list; otherwise it is a bitmap whose bit 0 stands for lo.
// With lo 100, entry 170 is bit 70: word 1, bit 6.
bool EntrySet::holds(std::int64_t entry) const {
  if (marked.empty()) return std::binary_search(sorted.begin(), sorted.end(), entry);
  if (entry < lo) return false;
  const auto bit = static_cast<std::uint64_t>(entry - lo);
  return bit / 64 < marked.size() && (marked[bit / 64] >> (bit % 64) & 1) != 0;
}

namespace {

// The set arrives as an SQLite pointer value, which reads as null unless its type tag matches, so
// ordinary SQL values end in the error. An entry that is not an integer gives 0.
void holds_entry(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto* set = argc == 2 ? static_cast<const EntrySet*>(sqlite3_value_pointer(argv[0], entry_set_type)) : nullptr;
  if (!set) {
    sqlite3_result_error(ctx, "vantle_holds_entry needs an entry set", -1);
    return;
  }
  sqlite3_result_int(ctx, sqlite3_value_type(argv[1]) == SQLITE_INTEGER && set->holds(sqlite3_value_int64(argv[1])));
}

}  // namespace

int define_holds_entry(sqlite3* db) {
  return sqlite3_create_function_v2(db, "vantle_holds_entry", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, holds_entry,
                                    nullptr, nullptr, nullptr);
}

int define_text_holds(sqlite3* db) {
  return sqlite3_create_function_v2(db, "vantle_text_holds", 5, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, text_holds,
                                    nullptr, nullptr, nullptr);
}

}  // namespace vantle::store
