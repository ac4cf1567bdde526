// The search box's one line of text as the store's structured query: free
// words and quoted phrases, and the operators from:, to:, in:, is:unread,
// is:flagged and has:attachment. Pure function; any thread.
#pragma once

#include <string_view>

#include <vantle/store/search_query.hpp>

namespace vantle::core {

// Never fails: any text has a parse. Tokens end at Unicode white space
// outside double quotes; a token that begins with a quote is a phrase (an
// unclosed quote takes the rest of the text); `key:value` with a known key
// (ASCII letter case ignored) is an operator, the value's quotes removed;
// everything else is a word, exactly as typed.
store::ParsedQuery parse_search_query(std::string_view text);

}  // namespace vantle::core
