// The JSON value tree: null, boolean, number (u64 / i64 / f64), string,
// array or object. Objects keep their members sorted by the bytes of the key,
// one member per key, whatever the order of the source text.
// Plain values; a tree may be read from any thread, changed from one.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantle::json {

class Value;
struct Member;
using Array = std::vector<Value>;

// An object's members in ascending byte order of their keys, keys unique.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  // Builds an object from members in any order; of members with the same key
  // the last one stays.
  static Object from_members(std::vector<Member> members);
  // The same, moving the members out of [first, last).
  static Object from_members(Member* first, Member* last);

  std::size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  // The value under `key`, or nullptr.
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Sets `key` to `value`, keeping the order; returns the stored value.
  Value& insert_or_assign(std::string key, Value value);
  // The value under `key`, inserting null when there is none.
  Value& operator[](std::string_view key);
  // Returns whether a member was removed.
  bool erase(std::string_view key);

  // Moves the members out, in key order.
  std::vector<Member> release() &&;

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

class Value {
  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) : v_(b) {}
  // Non-negative integers are held as u64, negative ones as i64, as the
  // reader does for integer text.
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I n) : v_(integer(n)) {}
  Value(double f) : v_(f) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_object() const { return kind() == Kind::object; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_string() const { return kind() == Kind::string; }

  // Typed access: a pointer to the held value, or nullptr for another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const std::uint64_t* if_u64() const { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* if_i64() const { return std::get_if<std::int64_t>(&v_); }
  const double* if_f64() const { return std::get_if<double>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // The member `key` of an object value; nullptr when this is no object or
  // has no such member.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  friend bool operator==(const Value& a, const Value& b);

 private:
  template <class I>
  static Storage integer(I n) {
    if constexpr (std::is_signed_v<I>) {
      if (n < 0) return Storage(std::in_place_type<std::int64_t>, n);
    }
    return Storage(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(n));
  }

  Storage v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace vantle::json
