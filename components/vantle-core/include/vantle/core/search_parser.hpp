// The search box's one line of text as the store's structured query: free
// words and quoted phrases, and the operators from:, to:, in:, is:unread,
// is:flagged and has:attachment. Pure function; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <vantle/store/search_query.hpp>

namespace vantle::core {

// The operators the parser knows, as the help names them: what the search
// tool tells an agent whose query held syntax the parser does not know.
inline constexpr std::string_view search_operators = "from: to: in: is:unread is:flagged has:attachment";

// Never fails: any text has a parse. Tokens end at Unicode white space
// outside double quotes; a token that begins with a quote is a phrase (an
// unclosed quote takes the rest of the text); `key:value` with a known key
// (ASCII letter case ignored) is an operator, the value's quotes removed;
// everything else is a word, exactly as typed.
store::ParsedQuery parse_search_query(std::string_view text);

// The words of the parse that look like search syntax it does not know (a
// leading minus, OR, AND or NOT in capitals, a `key:` that is no operator or
// a value its key does not take: before:2024, subject:x, is:read,
// has:attachments), in input order, as typed. They are searched as plain
// words all the same; the search page says so, so that `-invoice` finding
// the invoices is no surprise.
std::vector<std::string> words_read_plainly(std::string_view text);

}  // namespace vantle::core
