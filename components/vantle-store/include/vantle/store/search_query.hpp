// A search query as the core's parser hands it to the store: free-text terms
// for the full-text index and the filters that every matching e-mail must
// meet at once. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantle::store {

enum class SearchTermKind : std::uint8_t { Word, Phrase };

// The text is used as given: not trimmed, not lower-cased. The last term of
// a query, when it is a word, matches as a prefix.
struct SearchTerm {
  SearchTermKind kind = SearchTermKind::Word;
  std::string text;
  friend bool operator==(const SearchTerm&, const SearchTerm&) = default;
};

struct ParsedQuery {
  std::vector<SearchTerm> terms;
  // Each must occur in a sender's name or address, both folded as the
  // words of the index are (letter case and accents of every script).
  std::vector<std::string> from;
  std::vector<std::string> to;    // the same for a "to" recipient
  std::optional<std::string> in;  // a mailbox name (ASCII letter case ignored) or a role text
  bool unread = false;
  bool flagged = false;
  bool has_attachment = false;

  // True when no term, filter or flag is set: such a query finds nothing.
  bool empty() const {
    return terms.empty() && from.empty() && to.empty() && !in && !unread && !flagged && !has_attachment;
  }
  friend bool operator==(const ParsedQuery&, const ParsedQuery&) = default;
};

}  // namespace vantle::store
