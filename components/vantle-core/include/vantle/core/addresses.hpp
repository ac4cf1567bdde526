// Mail addresses as the user's drafts and replies may use them: the plain
// address check, the characters no name or subject may hold, an account's
// own address, and a recipient as typed ("Name <addr>").
// Pure functions; any thread.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/jmap/address.hpp>
#include <vantle/store/account_records.hpp>

namespace vantle::core {

// An address a message can be sent to, the one rule of the page's recipient
// field and the core's save (tests/data/address_cases.json): at most 254
// bytes; a local part of at most 64 bytes that is a dot-atom (RFC 5322's
// atext and any character beyond ASCII, apart by single dots: no quoted
// local part, no ".." or dot at either end); one "@"; a domain of two labels
// or more, each of letters, digits, inner hyphens or characters beyond
// ASCII, at most 63 bytes, the last not all digits (no address literal, no
// host of one label). No blank of any Unicode kind, control, line or
// paragraph separator anywhere.
bool is_plain_address(std::string_view address);

// Whether the text holds a character that ends or folds a header line or
// shows as a line break: C0 controls but the tab, DEL, C1 controls, U+2028
// and U+2029 (bytes that are not UTF-8 count as such).
bool has_forbidden_control(std::string_view text);
// The text without those characters.
std::string without_forbidden_controls(std::string_view text);

// The identity in an account's name as the server gives it ("Name <addr>"
// or a bare address); lenient, since the server owns the name. The address
// is empty or has no "@" when the name holds none.
jmap::EmailAddress account_address(std::string_view account_name);
// Every address of the user's accounts, lower-cased.
std::set<std::string> own_addresses(const std::vector<store::Account>& accounts);

// A recipient as a person or an agent types it: a bare address, "Name
// <addr>" or "\"Name\" <addr>" (with \" and \\ inside the quotes; the quotes
// are not part of the name). The address is the last bracketed part, and
// nothing may follow its ">"; a mailto link there or as the whole text
// gives the address it names. Encoded words (=?charset?B|Q?...?=, in any
// charset or alias ICU converts, a declared ISO-8859-1 read as
// windows-1252) in the name are decoded; one that does not decode stays as
// written. A name may hold no at
// sign (it would show an address other than the one written to; a name that
// is the address itself is dropped), and an unquoted one no "<", ">" or '"'.
// Blanks around the parts are trimmed; blank text gives an empty address.
// The error says what is wrong; the address itself is not checked here
// (is_plain_address). The page's recipient field follows the same rules
// (tests/data/address_cases.json).
std::expected<jmap::EmailAddress, std::string> parse_recipient(std::string_view text);

}  // namespace vantle::core
