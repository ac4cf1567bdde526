// The orders the fake's Email/query answers from: for one filter and sort,
// the ids of the matching e-mails in answer order and, once an anchor is
// asked for, where each id stands. Built once per generation of the
// e-mails (every put and destroy starts a new one), so paging through an
// account costs each window its own size, as with an indexed server.
// Used under the server's lock only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <vantle/json/value.hpp>

namespace vantle::testing {

// What an Email/query filters and sorts by.
struct QueryShape {
  std::string sort_key = "receivedAt";
  bool ascending = false;
  std::optional<std::string> in_mailbox;
  std::optional<std::string> before;  // compared with receivedAt as text
  friend bool operator==(const QueryShape&, const QueryShape&) = default;
};

class QueryOrder {
 public:
  QueryOrder(const std::map<std::string, json::Object>& objects, QueryShape shape);

  const QueryShape& shape() const { return shape_; }
  // The matching ids in answer order. The views point into the keys of the
  // map the order was built from: valid while its generation is current.
  const std::vector<std::string_view>& ids() const { return ids_; }
  // Where `id` stands in ids(), or nothing when it does not match.
  std::optional<std::size_t> position_of(std::string_view id) const;

 private:
  QueryShape shape_;
  std::vector<std::string_view> ids_;
  mutable std::unordered_map<std::string_view, std::size_t> positions_;  // built on the first anchor
};

// The few orders of the current generation, the least recently built
// dropped first.
class QueryOrders {
 public:
  const QueryOrder& order(const std::map<std::string, json::Object>& objects, std::uint64_t generation,
                          const QueryShape& shape);

 private:
  static constexpr std::size_t kKept = 4;
  std::uint64_t generation_ = 0;
  std::vector<QueryOrder> orders_;
};

}  // namespace vantle::testing
