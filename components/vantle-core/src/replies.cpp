// Reply recipients and subjects.
#include <vantle/core/replies.hpp>

#include <algorithm>

#include <vantle/base/ascii.hpp>
#include <vantle/core/addresses.hpp>
#include <vantle/core/draft_rules.hpp>

namespace vantle::core {

namespace {

using Address = jmap::EmailAddress;

// Drops entries whose address is not plain and strips forbidden control characters from names. A
// name with nothing left is omitted, leaving the bare address.
std::vector<Address> usable(const std::vector<Address>& list) {
  std::vector<Address> out;
  for (const Address& a : list) {
    if (!is_plain_address(a.email)) continue;
    Address clean{std::nullopt, a.email};
    if (a.name) {
      std::string name = without_forbidden_controls(*a.name);
      if (!name.empty()) clean.name = std::move(name);
    }
    out.push_back(std::move(clean));
  }
  return out;
}

// `list` in order, each address once, without the user's own addresses and
// without those in `taken`.
std::vector<Address> others(const std::vector<Address>& list, const std::set<std::string>& own,
                            const std::vector<Address>& taken = {}) {
  std::set<std::string> seen;
  for (const Address& t : taken) seen.insert(base::ascii_lower(t.email));
  std::vector<Address> out;
  for (const Address& a : list) {
    std::string key = base::ascii_lower(a.email);
    if (own.contains(key) || !seen.insert(std::move(key)).second) continue;
    out.push_back(a);
  }
  return out;
}

}  // namespace

ReplyRecipients reply_recipients(const store::MessageEnvelope& m, bool reply_all, const std::set<std::string>& own) {
  const std::vector<Address> from = usable(m.from), to = usable(m.to), cc = usable(m.cc);
  // The emptiness test matters: all_of is true for an empty list, which would make a message
  // without a usable sender count as the user's own.
  const bool self_sent = !from.empty() && std::all_of(from.begin(), from.end(), [&](const Address& a) {
    return own.contains(base::ascii_lower(a.email));
  });
  ReplyRecipients r;
  if (reply_all) {
    std::vector<Address> all = from;
    all.insert(all.end(), to.begin(), to.end());
    r.to = others(all, own);
    r.cc = others(cc, own, r.to);
  } else {
    r.to = others(self_sent ? to : from, own);
  }
  // The user's own message with no one else in To: the Cc recipients move up to To, and Cc is
  // emptied so that no one is listed twice.
  if (r.to.empty() && self_sent) {
    r.to = reply_all ? std::move(r.cc) : others(cc, own);
    r.cc.clear();
  }
  // Last resort, for example a note to oneself: the original To is used, own addresses included.
  if (r.to.empty()) r.to = others(to, {});
  if (r.to.empty()) r.cc.clear();
  return r;
}

std::string reply_subject(std::string_view received) {
  std::string s = without_forbidden_controls(received);
  if (!(s.size() >= 3 && base::ascii_lower(std::string_view(s).substr(0, 3)) == "re:")) s = "Re: " + s;
  if (s.size() > kMaxSubjectBytes) {
    // s[end] is the first byte to be cut. While it is a UTF-8 continuation byte, the cut moves
    // back, so a character straddling the limit is dropped whole.
    std::size_t end = kMaxSubjectBytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    s.resize(end);
  }
  return s;
}

}  // namespace vantle::core
