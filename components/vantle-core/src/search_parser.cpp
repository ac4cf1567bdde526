// The search query parser.
#include <vantle/core/search_parser.hpp>

#include <string>
#include <utility>
#include <vector>

#include <vantle/base/ascii.hpp>
#include <vantle/json/unicode.hpp>

namespace vantle::core {

namespace {

// The byte length of the white-space character at `i`, or 0. Bytes that do
// not decode are ordinary characters.
std::size_t blank_at(std::string_view text, std::size_t i) {
  // Starts at 0 and relies on decode_utf8 returning 0 for undecodable bytes, which callers then
  // keep as text.
  char32_t c = 0;
  const std::size_t n = json::decode_utf8(text, i, c);
  return n > 0 && json::is_white_space(c) ? n : 0;
}

// Splits at white space outside quotes. The quote marks stay in the token because classify needs
// them: `from:"Ann Lee" hi` gives `from:"Ann Lee"` and `hi`. An unclosed quote runs to the end of
// the text.
std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      quoted = !quoted;
      current += '"';
      ++i;
      continue;
    }
    if (!quoted) {
      if (const std::size_t blank = blank_at(text, i)) {
        // The check for an empty token keeps runs of blanks from producing one; classify calls
        // front() and depends on that.
        if (!current.empty()) out.push_back(std::exchange(current, {}));
        i += blank;
        continue;
      }
    }
    current += text[i++];
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// True for empty text too, which is how classify drops the phrase `""`.
bool blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = blank_at(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

using base::ascii_lower;

// Applies `key:value` to the query; false when it is no operator.
bool apply_operator(store::ParsedQuery& q, std::string_view key, std::string value) {
  const std::string k = ascii_lower(key);
  if (k == "from") {
    q.from.push_back(std::move(value));
  } else if (k == "to") {
    q.to.push_back(std::move(value));
  } else if (k == "in") {
    // A later `in:` replaces an earlier one, whereas `from:` and `to:` collect their values.
    q.in = std::move(value);
  } else if (k == "is") {
    const std::string v = ascii_lower(value);
    if (v == "unread")
      q.unread = true;
    else if (v == "flagged")
      q.flagged = true;
    else
      return false;
  } else if (k == "has") {
    // Returning false sends the whole token back to classify, which searches for it as a plain
    // word.
    if (ascii_lower(value) != "attachment") return false;
    q.has_attachment = true;
  } else {
    return false;
  }
  return true;
}

void classify(store::ParsedQuery& q, std::string token) {
  if (token.front() == '"') {
    std::string phrase = token.substr(1);
    // The size check keeps a lone quote mark from being taken as its own closing quote.
    if (token.size() > 1 && token.back() == '"') phrase.pop_back();
    if (!blank(phrase)) q.terms.push_back({store::SearchTermKind::Phrase, std::move(phrase)});
    return;
  }
  const std::size_t colon = token.find(':');
  // A colon at the very end, as in `from:`, has no value, so the token stays a word.
  if (colon != std::string::npos && colon + 1 < token.size()) {
    // A copy, so the token is still whole for the fallback below when the operator is refused and
    // the value has already been moved away.
    std::string value = token.substr(colon + 1);
    if (value.front() == '"')
      value = value.size() > 1 && value.back() == '"' ? value.substr(1, value.size() - 2) : value.substr(1);
    if (!value.empty() && apply_operator(q, std::string_view(token).substr(0, colon), std::move(value))) return;
  }
  q.terms.push_back({store::SearchTermKind::Word, std::move(token)});
}

// Looks like an operator: a key of ASCII letters, then a colon.
bool operator_shaped(std::string_view word) {
  const std::size_t colon = word.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char c : word.substr(0, colon))
    if (base::ascii_lower(c) < 'a' || base::ascii_lower(c) > 'z') return false;
  return true;
}

bool syntax_shaped(std::string_view word) {
  if (word.size() > 1 && word.front() == '-') return true;
  // Upper case only: `or` is an ordinary word.
  if (word == "OR" || word == "AND" || word == "NOT") return true;
  return operator_shaped(word);
}

}  // namespace

// Lists the words that look like search syntax but were searched for literally. It runs the real
// parser, so the two cannot disagree: `is:starred` is listed, `is:unread` is not, and neither is a
// quoted "OR", which is a phrase.
std::vector<std::string> words_read_plainly(std::string_view text) {
  std::vector<std::string> out;
  for (store::SearchTerm& term : parse_search_query(text).terms)
    if (term.kind == store::SearchTermKind::Word && syntax_shaped(term.text)) out.push_back(std::move(term.text));
  return out;
}

store::ParsedQuery parse_search_query(std::string_view text) {
  store::ParsedQuery q;
  for (std::string& token : tokens(text)) classify(q, std::move(token));
  return q;
}

}  // namespace vantle::core
