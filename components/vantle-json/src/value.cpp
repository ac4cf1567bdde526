// The value tree's object: members kept sorted by key bytes, keys unique.
#include <vantle/json/value.hpp>

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace vantle::json {

// The defaulted copies and moves carry members_ over in its existing order, so the sorted, unique
// state set up by from_members needs no second sort.
Object::Object() = default;
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

namespace {
// Byte order of keys; most keys differ in their first byte.
inline bool key_less(const std::string& a, const std::string& b) {
  // The casts matter where char is signed: the lead byte 0xC3 would turn negative and sort before
  // 'a'. std::string and std::string_view compare bytes as unsigned, so this shortcut, the full
  // comparison and the search in lower() agree on one order.
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// Equal neighbours count as unsorted, so a range with a repeated key goes on to the sorting
// branch, which drops the earlier duplicates.
bool strictly_sorted(const Member* first, const Member* last) {
  // An empty range may be two null pointers, where first + 1 is undefined.
  if (first == last) return true;
  for (const Member* m = first; m + 1 != last; ++m) {
    if (!key_less(m->key, (m + 1)->key)) return false;
  }
  return true;
}
}  // namespace

Object Object::from_members(std::vector<Member> members) {
  if (strictly_sorted(members.data(), members.data() + members.size())) {
    Object o;
    // Input already in order hands over its whole buffer, with no move of single members.
    o.members_ = std::move(members);
    return o;
  }
  return from_members(members.data(), members.data() + members.size());
}

// Moves the kept members out of the caller's range, which stays the caller's storage but holds
// moved-from members afterwards.
Object Object::from_members(Member* first, Member* last) {
  Object o;
  const auto n = static_cast<std::size_t>(last - first);
  o.members_.reserve(n);
  if (strictly_sorted(first, last)) {
    for (Member* m = first; m != last; ++m) o.members_.push_back(std::move(*m));
    return o;
  }
  // Sort positions, not members: a stable order keeps the members of one key
  // in text order, so the last of each run is the one that stays.
  std::uint32_t small[32];
  std::vector<std::uint32_t> large;
  std::uint32_t* idx = small;
  if (n > 32) {
    large.resize(n);
    idx = large.data();
  }
  std::iota(idx, idx + n, 0u);
  auto by_key = [&](std::uint32_t a, std::uint32_t b) { return key_less(first[a].key, first[b].key); };
  if (n <= 32) {
    // Insertion sort in the stack array. by_key is strict, so equal keys do not pass each other:
    // keys b, a, b turn positions 0, 1, 2 into 1, 0, 2.
    for (std::size_t i = 1; i < n; ++i) {
      std::uint32_t v = idx[i];
      std::size_t j = i;
      for (; j > 0 && by_key(v, idx[j - 1]); --j) idx[j] = idx[j - 1];
      idx[j] = v;
    }
  } else {
    std::stable_sort(idx, idx + n, by_key);
  }
  for (std::size_t i = 0; i < n; ++i) {
    // From positions 1, 0, 2 of keys b, a, b, position 0 is skipped because 2 has the same key.
    // The comparison looks ahead at a member not yet moved from, so its key is still intact.
    if (i + 1 < n && first[idx[i]].key == first[idx[i + 1]].key) continue;
    o.members_.push_back(std::move(first[idx[i]]));
  }
  return o;
}

std::size_t Object::size() const { return members_.size(); }
bool Object::empty() const { return members_.empty(); }
Object::iterator Object::begin() { return members_.begin(); }
Object::iterator Object::end() { return members_.end(); }
Object::const_iterator Object::begin() const { return members_.begin(); }
Object::const_iterator Object::end() const { return members_.end(); }

namespace {
// Needs sorted members. The result is the first member whose key is not less than the given one,
// so callers must test for the end and for equality before using it.
template <class Vec>
auto lower(Vec& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
}
}  // namespace

Value* Object::find(std::string_view key) {
  auto it = lower(members_, key);
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

const Value* Object::find(std::string_view key) const {
  auto it = lower(members_, key);
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

// Inserting at the lower bound keeps the order. The returned reference points into the vector, so
// a later insertion or erase can invalidate it.
Value& Object::insert_or_assign(std::string key, Value value) {
  auto it = lower(members_, key);
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  return members_.insert(it, Member{std::move(key), std::move(value)})->value;
}

// Looking up a missing key inserts it with a default-constructed Value; find() leaves the object
// unchanged.
Value& Object::operator[](std::string_view key) {
  auto it = lower(members_, key);
  if (it != members_.end() && it->key == key) return it->value;
  return members_.insert(it, Member{std::string(key), Value()})->value;
}

bool Object::erase(std::string_view key) {
  auto it = lower(members_, key);
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

std::vector<Member> Object::release() && { return std::move(members_); }

// Sorted storage makes this independent of insertion order: a then b equals b then a.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// A value that is not an object gives null just as a missing key does.
const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
  Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

}  // namespace vantle::json
