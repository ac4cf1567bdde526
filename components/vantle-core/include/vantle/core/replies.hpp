// Who a reply goes to and what it is called, for the agent's replies; the
// page's reading pane works them out the same way (its replies module
// answers the same table of cases).
// Pure functions; any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/jmap/address.hpp>
#include <vantle/store/mail_records.hpp>

namespace vantle::core {

struct ReplyRecipients {
  std::vector<jmap::EmailAddress> to;
  std::vector<jmap::EmailAddress> cc;
  friend bool operator==(const ReplyRecipients&, const ReplyRecipients&) = default;
};

// The recipients of a reply to `message`: its senders (with `reply_all`,
// its senders and To recipients, its Cc recipients in Cc), never the user:
// `own` holds every address of the user's accounts, lower-cased (see
// own_addresses). A reply to the user's own mail goes to its recipients
// (with `reply_all` Cc too when To has no one else); one to a note the user
// sent only to themselves goes back to them. Each address once, compared
// with ASCII letters lower-cased, the first spelling and name kept; names
// lose their forbidden controls and entries without a plain address are
// dropped (they cannot be sent to and could carry header syntax). Both
// lists empty: no one can be answered.
ReplyRecipients reply_recipients(const store::MessageEnvelope& message, bool reply_all,
                                 const std::set<std::string>& own);

// "Re: " before the received subject (its forbidden controls taken out)
// unless its first three bytes read "re:" in any letter case, cut at a
// character boundary to the longest subject a draft may have.
std::string reply_subject(std::string_view received);

}  // namespace vantle::core
