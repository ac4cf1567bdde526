// The JMAP Thread object (RFC 8621 section 3): a conversation's id and the
// ids of its e-mails, as Thread/get returns it. Read only.
// Plain value; any thread.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include <vantle/json/record.hpp>

namespace vantle::jmap {

struct JmapThread {
  std::string id;
  std::vector<std::string> email_ids;  // in the server's order
  friend bool operator==(const JmapThread&, const JmapThread&) = default;
};

constexpr auto json_record(std::type_identity<JmapThread>) {
  return json::record("JmapThread", json::field("id", &JmapThread::id),
                      json::field("emailIds", &JmapThread::email_ids, json::defaulted));
}

}  // namespace vantle::jmap
