/*
 * Filters the stored e-mails for one query shape, sorts the matches and keeps the results for
 * reuse. QueryOrders::order empties its store when the generation changes, then hands back an
 * order of equal shape or has the QueryOrder constructor filter and sort a new one. The first
 * position_of call on an order adds a table from id to index, so a query without an anchor never
 * pays for it.
 */
#include "fake_jmap_index.hpp"

#include <algorithm>

namespace vantle::testing {

namespace {

std::string_view text_or_empty(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  const std::string* s = v ? v->if_string() : nullptr;
  return s ? std::string_view(*s) : std::string_view();
}

bool matches(const json::Object& o, const QueryShape& shape) {
  if (shape.in_mailbox) {
    const json::Value* boxes = o.find("mailboxIds");
    // Being present as a key is enough here; the value stored under the mailbox id is not looked
    // at.
    if (!boxes || !boxes->find(*shape.in_mailbox)) return false;
  }
  if (shape.before) {
    const json::Value* v = o.find("receivedAt");
    const std::string* received = v ? v->if_string() : nullptr;
    // The bound is exclusive: an e-mail received exactly at `before` is left out, as is one
    // without a text date.
    if (!received || *received >= *shape.before) return false;
  }
  return true;
}

}  // namespace

QueryOrder::QueryOrder(const std::map<std::string, json::Object>& objects, QueryShape shape)
    : shape_(std::move(shape)) {
  // Each key is looked up once, not once per comparison. A key that is no
  // string sorts as the empty text; ties go by id, so the order is total.
  struct Keyed {
    std::string_view key, id;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(objects.size());
  for (const auto& [id, o] : objects)
    if (matches(o, shape_)) keyed.push_back({text_or_empty(o, shape_.sort_key), id});
  const bool ascending = shape_.ascending;
  std::sort(keyed.begin(), keyed.end(), [ascending](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return ascending ? a.key < b.key : a.key > b.key;
    return a.id < b.id;
  });
  ids_.reserve(keyed.size());
  for (const Keyed& k : keyed) ids_.push_back(k.id);
}

std::optional<std::size_t> QueryOrder::position_of(std::string_view id) const {
  if (positions_.empty() && !ids_.empty()) {
    positions_.reserve(ids_.size());
    for (std::size_t i = 0; i < ids_.size(); ++i) positions_.emplace(ids_[i], i);
  }
  auto it = positions_.find(id);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

const QueryOrder& QueryOrders::order(const std::map<std::string, json::Object>& objects, std::uint64_t generation,
                                     const QueryShape& shape) {
  if (generation != generation_) {
    orders_.clear();
    generation_ = generation;
  }
  for (const QueryOrder& o : orders_)
    if (o.shape() == shape) return o;
  if (orders_.size() >= kKept) orders_.erase(orders_.begin());
  // The reference points into orders_, so a later call that clears, drops or adds an order can
  // invalidate it.
  return orders_.emplace_back(objects, shape);
}

}  // namespace vantle::testing
