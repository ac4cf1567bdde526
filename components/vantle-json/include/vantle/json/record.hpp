// Record field tables: a record type is declared once, as a table of
// (key, member, presence), and the table drives both readers (JSON text and
// value tree) and both writers (text in declaration order, tree in key order).
//
//   struct WireError { std::string type; std::optional<std::string> description; };
//   constexpr auto json_record(std::type_identity<WireError>) {
//     return json::record("WireError",
//                         json::field("type", &WireError::type),
//                         json::field("description", &WireError::description));
//   }
//   auto e = json::deserialize_record_from_value<WireError>(std::move(tree));
//
// The hook `json_record` is found by argument-dependent lookup, so it lives
// beside the record in the record's own namespace. Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <vantle/json/detail/reader.hpp>
#include <vantle/json/error.hpp>
#include <vantle/json/value.hpp>
#include <vantle/json/writer.hpp>

namespace vantle::json {

// ---------------------------------------------------------------------------
// Presence words.

// Reading: required (absent fails, null is an invalid type), optional (absent
// or null give no value; the member is a std::optional), defaulted (absent
// gives the type's empty value or the field's own default, null is an
// invalid type). A field of type Value takes null as its value.
enum class Read : std::uint8_t { required, optional, defaulted };
// Writing: always (no value is written as null), when present (no value
// leaves the key out), when not empty (an empty list or map leaves it out).
enum class Write : std::uint8_t { always, when_present, when_not_empty };

struct Option {
  enum class Kind : std::uint8_t {
    required,
    optional,
    defaulted,
    null_as_default,
    required_in_array,
    always,
    when_present,
    when_not_empty
  };
  Kind kind;
};

inline constexpr Option required{Option::Kind::required};
inline constexpr Option optional{Option::Kind::optional};
inline constexpr Option defaulted{Option::Kind::defaulted};
// Departure for defaulted fields: null reads like an absent key.
inline constexpr Option null_as_default{Option::Kind::null_as_default};
// Departure for optional fields: a missing element of the array form fails
// like a required field.
inline constexpr Option required_in_array{Option::Kind::required_in_array};
inline constexpr Option always{Option::Kind::always};
inline constexpr Option when_present{Option::Kind::when_present};
inline constexpr Option when_not_empty{Option::Kind::when_not_empty};

template <class V>
struct DefaultTo {
  V value;
};
// Defaulted with a value of the field's own instead of the empty value.
template <class V>
constexpr DefaultTo<V> default_to(V value) {
  return {value};
}

struct NoDefault {};

template <class T, class M, class D>
struct Field {
  using record_type = T;
  using member_type = M;
  std::string_view key;
  M T::*member;
  Read read;
  Write write;
  bool null_as_default = false;
  bool required_in_array = false;
  D fallback{};

  constexpr bool required_in_array_form() const { return read == Read::required || required_in_array; }
};

namespace detail {
template <class M>
struct is_optional : std::false_type {};
template <class E>
struct is_optional<std::optional<E>> : std::true_type {};

template <class... O>
struct default_of {
  using type = NoDefault;
};
template <class V, class... O>
struct default_of<DefaultTo<V>, O...> {
  using type = V;
};
template <class O1, class... O>
struct default_of<O1, O...> : default_of<O...> {};

template <class F>
constexpr void apply_option(F& f, Option o) {
  using K = Option::Kind;
  switch (o.kind) {
    case K::required: f.read = Read::required; break;
    case K::optional:
      if (!is_optional<typename F::member_type>::value) throw "an optional field needs a std::optional member";
      f.read = Read::optional;
      break;
    case K::defaulted: f.read = Read::defaulted; break;
    case K::null_as_default: f.null_as_default = true; break;
    case K::required_in_array: f.required_in_array = true; break;
    case K::always: f.write = Write::always; break;
    case K::when_present: f.write = Write::when_present; break;
    case K::when_not_empty: f.write = Write::when_not_empty; break;
  }
}
template <class F, class V>
constexpr void apply_option(F& f, DefaultTo<V> d) {
  f.read = Read::defaulted;
  f.fallback = d.value;
}

constexpr bool plain_key(std::string_view key) {
  for (char c : key) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}
}  // namespace detail

// One row of a field table. Without options a std::optional member is
// optional / when present and any other member required / always.
template <class T, class M, class... O>
constexpr auto field(std::string_view key, M T::*member, O... options) {
  using D = typename detail::default_of<O...>::type;
  constexpr bool opt = detail::is_optional<M>::value;
  Field<T, M, D> f{key, member, opt ? Read::optional : Read::required, opt ? Write::when_present : Write::always};
  (detail::apply_option(f, options), ...);
  return f;
}

template <class T, class... F>
struct Schema {
  std::string_view name;
  std::tuple<F...> fields;
  bool sensitive = false;
  std::string_view tuple_text{};
  static constexpr std::size_t size = sizeof...(F);

  // Error texts of this record never quote string values (keys, tokens).
  constexpr Schema hide_strings() const {
    Schema s = *this;
    s.sensitive = true;
    return s;
  }
  // The record is a fixed-length JSON array only (never an object); its
  // errors expect `expected`, for example "a tuple of size 3".
  constexpr Schema tuple(std::string_view expected) const {
    Schema s = *this;
    s.tuple_text = expected;
    return s;
  }
};

// A record's name (used in error texts) and its fields in declaration order.
template <class F1, class... F>
constexpr auto record(std::string_view name, F1 first, F... rest) {
  using T = typename F1::record_type;
  static_assert((std::is_same_v<T, typename F::record_type> && ...), "all fields of a record belong to one type");
  static_assert(1 + sizeof...(F) <= 64, "a record has at most 64 fields");
  if (!detail::plain_key(first.key) || !(detail::plain_key(rest.key) && ...)) throw "record keys need no escaping";
  return Schema<T, F1, F...>{name, {first, rest...}};
}

// The field table of T, from the `json_record` hook beside T. A type may
// also specialise Record itself with a static constexpr `schema`.
template <class T>
struct Record;
template <class T>
requires requires { json_record(std::type_identity<T>{}); }
struct Record<T> {
  static constexpr auto schema = json_record(std::type_identity<T>{});
};

template <class T>
concept IsRecord = requires {
  Record<T>::schema;
};

// A record's field table for code that describes records (a schema, a
// test of the table): the number of fields, the field at index I (its key,
// member, and reading and writing words), and a walk over the indexes in
// declaration order, `fn.template operator()<I>()` for each until one
// returns false (whether none did).
template <IsRecord T>
inline constexpr std::size_t field_count = std::remove_cvref_t<decltype(Record<T>::schema)>::size;
template <IsRecord T, std::size_t I>
inline constexpr const auto& field_at = std::get<I>(Record<T>::schema.fields);
template <IsRecord T, std::size_t I>
using field_member_t = typename std::remove_cvref_t<decltype(field_at<T, I>)>::member_type;
template <IsRecord T, class Fn>
constexpr bool for_each_field(Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) { return (fn.template operator()<I>() && ...); }
  (std::make_index_sequence<field_count<T>>{});
}

// ---------------------------------------------------------------------------
// Codecs: how one member type is read and written. Specialise Codec for a
// type of your own with the same five functions.

template <class M>
struct Codec;

namespace detail {
template <class M>
M empty_value();

template <class M>
bool is_empty(const M& m) {
  if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else {
    return false;
  }
}

// Scoped switch of the hide-strings flag for sensitive records.
template <class R>
class HideStrings {
 public:
  HideStrings(R& r, bool on) : r_(r), old_(r.hide_strings) { r.hide_strings = old_ || on; }
  ~HideStrings() { r_.hide_strings = old_; }
  HideStrings(const HideStrings&) = delete;
  HideStrings& operator=(const HideStrings&) = delete;

 private:
  R& r_;
  bool old_;
};

// Range checks of integer targets, shared by both paths.
template <class I, class Fail>
bool integer_from(const Number& n, I& out, std::string_view expected, bool hide, Fail&& fail) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<I>::max());
  switch (n.kind) {
    case Kind::u64:
      if (n.u > max) return fail(invalid_value(n.unexpected(), expected, hide));
      out = static_cast<I>(n.u);
      return true;
    case Kind::i64:
      if constexpr (std::is_signed_v<I>) {
        out = static_cast<I>(n.i);
        return true;
      } else {
        return fail(invalid_value(n.unexpected(), expected, hide));
      }
    default: return fail(invalid_type(n.unexpected(), expected, hide));
  }
}

inline bool number_of(const Value& v, Number& n) {
  if (auto* u = v.if_u64()) {
    n.kind = Kind::u64;
    n.u = *u;
  } else if (auto* i = v.if_i64()) {
    n.kind = Kind::i64;
    n.i = *i;
  } else if (auto* f = v.if_f64()) {
    n.kind = Kind::f64;
    n.f = *f;
  } else {
    return false;
  }
  return true;
}

template <class I, const char* Expected>
struct IntegerCodec {
  static std::string expected() { return Expected; }
  static bool read(TextReader& r, I& out) {
    int c = r.peek_ws();
    if (c != '-' && (c < '0' || c > '9')) return r.fail_unexpected(Expected);
    Number n;
    if (!r.read_number(n)) return false;
    return integer_from(n, out, Expected, r.hide_strings, [&](std::string m) { return r.fail_here(std::move(m)); });
  }
  static bool read(ValueReader& r, Value&& v, I& out) {
    Number n;
    if (!number_of(v, n)) return r.fail(invalid_type(unexpected_of(v), Expected, r.hide_strings));
    return integer_from(n, out, Expected, r.hide_strings, [&](std::string m) { return r.fail(std::move(m)); });
  }
  static void write(Writer& w, I n) {
    if constexpr (std::is_signed_v<I>) {
      w.i64(n);
    } else {
      w.u64(n);
    }
  }
  static Value to_value(I n) { return Value(n); }
};

inline constexpr char u16_text[] = "u16";
inline constexpr char u32_text[] = "u32";
inline constexpr char u64_text[] = "u64";
inline constexpr char i64_text[] = "i64";
}  // namespace detail

template <>
struct Codec<std::uint16_t> : detail::IntegerCodec<std::uint16_t, detail::u16_text> {};
template <>
struct Codec<std::uint32_t> : detail::IntegerCodec<std::uint32_t, detail::u32_text> {};
template <>
struct Codec<std::uint64_t> : detail::IntegerCodec<std::uint64_t, detail::u64_text> {};
template <>
struct Codec<std::int64_t> : detail::IntegerCodec<std::int64_t, detail::i64_text> {};

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static bool read(detail::TextReader& r, std::string& out) {
    if (r.peek_ws() != '"') return r.fail_unexpected("a string");
    return r.read_string(out);
  }
  static bool read(detail::ValueReader& r, Value&& v, std::string& out) {
    if (auto* s = v.if_string()) {
      out = std::move(*s);
      return true;
    }
    return r.fail(detail::invalid_type(detail::unexpected_of(v), "a string", r.hide_strings));
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static Value to_value(const std::string& s) { return Value(s); }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static bool read(detail::TextReader& r, bool& out) {
    int c = r.peek_ws();
    if (c != 't' && c != 'f') return r.fail_unexpected("a boolean");
    return r.read_bool(out);
  }
  static bool read(detail::ValueReader& r, Value&& v, bool& out) {
    if (auto* b = v.if_bool()) {
      out = *b;
      return true;
    }
    return r.fail(detail::invalid_type(detail::unexpected_of(v), "a boolean", r.hide_strings));
  }
  static void write(Writer& w, bool b) { w.raw(b ? "true" : "false"); }
  static Value to_value(bool b) { return Value(b); }
};

// A JSON value kept as parsed; null included.
template <>
struct Codec<Value> {
  static std::string expected() { return "any valid JSON value"; }
  static bool read(detail::TextReader& r, Value& out) { return r.read_value(out); }
  static bool read(detail::ValueReader&, Value&& v, Value& out) {
    out = std::move(v);
    return true;
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
};

// Null gives no value; anything else is read as E.
template <class E>
struct Codec<std::optional<E>> {
  static std::string expected() { return Codec<E>::expected(); }
  static bool read(detail::TextReader& r, std::optional<E>& out) {
    if (r.peek_ws() == 'n') {
      out.reset();
      return r.read_null();
    }
    out.emplace();
    return Codec<E>::read(r, *out);
  }
  static bool read(detail::ValueReader& r, Value&& v, std::optional<E>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<E>::read(r, std::move(v), *out);
  }
  static void write(Writer& w, const std::optional<E>& m) {
    if (m) {
      Codec<E>::write(w, *m);
    } else {
      w.raw("null");
    }
  }
  static Value to_value(const std::optional<E>& m) { return m ? Codec<E>::to_value(*m) : Value(); }
};

template <class E, class A>
struct Codec<std::vector<E, A>> {
  using V = std::vector<E, A>;
  static std::string expected() { return "a sequence"; }
  static bool read(detail::TextReader& r, V& out) {
    if (r.peek_ws() != '[') return r.fail_unexpected("a sequence");
    out.clear();
    return r.each_element([&] { return Codec<E>::read(r, out.emplace_back()); });
  }
  static bool read(detail::ValueReader& r, Value&& v, V& out) {
    Array* a = v.if_array();
    if (!a) return r.fail(detail::invalid_type(detail::unexpected_of(v), "a sequence", r.hide_strings));
    out.clear();
    out.reserve(a->size());
    for (Value& e : *a) {
      if (!Codec<E>::read(r, std::move(e), out.emplace_back())) return false;
    }
    return true;
  }
  static void write(Writer& w, const V& m) {
    w.raw('[');
    bool first = true;
    for (const E& e : m) {
      if (!first) w.raw(',');
      first = false;
      Codec<E>::write(w, e);
    }
    w.raw(']');
  }
  static Value to_value(const V& m) {
    Array a;
    a.reserve(m.size());
    for (const E& e : m) a.push_back(Codec<E>::to_value(e));
    return Value(std::move(a));
  }
};

// Ordered by key bytes; on the text path a repeated key keeps its last value.
template <class E, class C, class A>
struct Codec<std::map<std::string, E, C, A>> {
  using M = std::map<std::string, E, C, A>;
  static std::string expected() { return "a map"; }
  static bool read(detail::TextReader& r, M& out) {
    if (r.peek_ws() != '{') return r.fail_unexpected("a map");
    out.clear();
    return r.each_member([&](std::string_view key) {
      std::string k(key);
      E e{};
      if (!r.colon() || !Codec<E>::read(r, e)) return false;
      out.insert_or_assign(std::move(k), std::move(e));
      return true;
    });
  }
  static bool read(detail::ValueReader& r, Value&& v, M& out) {
    Object* o = v.if_object();
    if (!o) return r.fail(detail::invalid_type(detail::unexpected_of(v), "a map", r.hide_strings));
    out.clear();
    for (Member& m : *o) {
      auto it = out.emplace_hint(out.end(), std::move(m.key), E{});
      if (!Codec<E>::read(r, std::move(m.value), it->second)) return false;
    }
    return true;
  }
  static void write(Writer& w, const M& m) {
    w.raw('{');
    bool first = true;
    for (const auto& [k, e] : m) {
      if (!first) w.raw(',');
      first = false;
      w.string(k);
      w.raw(':');
      Codec<E>::write(w, e);
    }
    w.raw('}');
  }
  static Value to_value(const M& m) {
    std::vector<Member> members;
    members.reserve(m.size());
    for (const auto& [k, e] : m) members.push_back(Member{k, Codec<E>::to_value(e)});
    return Value(Object::from_members(std::move(members)));
  }
};

// ---------------------------------------------------------------------------
// The record engine.

namespace detail {

template <std::size_t N, class Fn>
constexpr bool all_of_indices(Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) { return (fn.template operator()<I>() && ...); }
  (std::make_index_sequence<N>{});
}

template <class T>
struct RecordOps {
  static constexpr const auto& S = Record<T>::schema;
  static constexpr std::size_t N = std::remove_cvref_t<decltype(S)>::size;
  static constexpr bool is_tuple = !S.tuple_text.empty();

  template <std::size_t I>
  using MemberOf = typename std::remove_cvref_t<decltype(std::get<I>(S.fields))>::member_type;

  static constexpr std::array<std::string_view, N> keys = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, N>{std::get<I>(S.fields).key...};
  }
  (std::make_index_sequence<N>{});

  // `,"key":` of every field in one text, so that a member starts with one
  // append (without its comma when it comes first).
  static constexpr std::size_t lead_size = [] {
    std::size_t n = 0;
    for (std::string_view k : keys) n += k.size() + 4;
    return n;
  }();
  static constexpr std::array<char, lead_size> lead_text = [] {
    std::array<char, lead_size> t{};
    std::size_t at = 0;
    for (std::string_view k : keys) {
      t[at++] = ',';
      t[at++] = '"';
      for (char c : k) t[at++] = c;
      t[at++] = '"';
      t[at++] = ':';
    }
    return t;
  }();
  template <std::size_t I>
  static constexpr std::string_view lead() {
    std::size_t at = 0;
    for (std::size_t i = 0; i < I; ++i) at += keys[i].size() + 4;
    return std::string_view(lead_text.data() + at, keys[I].size() + 4);
  }

  // Field indexes in ascending byte order of their keys.
  static constexpr std::array<std::uint8_t, N> order = [] {
    std::array<std::uint8_t, N> o{};
    for (std::size_t i = 0; i < N; ++i) o[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 1; i < N; ++i) {
      for (std::size_t j = i; j > 0 && keys[o[j]] < keys[o[j - 1]]; --j) std::swap(o[j], o[j - 1]);
    }
    for (std::size_t i = 1; i < N; ++i) {
      if (keys[o[i]] == keys[o[i - 1]]) throw "a record names a key twice";
    }
    return o;
  }();

  static int find(std::string_view key) {
    std::size_t lo = 0, hi = N;
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      int c = keys[order[mid]].compare(key);
      if (c == 0) return order[mid];
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return -1;
  }

  static std::string expected() { return is_tuple ? std::string(S.tuple_text) : "struct " + std::string(S.name); }
  static std::string expected_length() {
    return is_tuple ? std::string(S.tuple_text) : struct_with_elements(S.name, N);
  }

  template <std::size_t I>
  static void set_absent(T& out) {
    constexpr const auto& f = std::get<I>(S.fields);
    using M = MemberOf<I>;
    using D = decltype(f.fallback);
    if constexpr (!std::is_same_v<D, NoDefault>) {
      if (f.read == Read::defaulted) {
        out.*(f.member) = static_cast<M>(f.fallback);
        return;
      }
    }
    out.*(f.member) = empty_value<M>();
  }

  static T empty() {
    T out{};
    all_of_indices<N>([&]<std::size_t I>() {
      set_absent<I>(out);
      return true;
    });
    return out;
  }

  template <std::size_t I>
  static bool read_text_field(TextReader& r, T& out) {
    constexpr const auto& f = std::get<I>(S.fields);
    using M = MemberOf<I>;
    if constexpr (f.null_as_default) {
      if (r.peek_ws() == 'n') {
        out.*(f.member) = empty_value<M>();
        return r.read_null();
      }
    }
    return Codec<M>::read(r, out.*(f.member));
  }

  template <std::size_t I>
  static bool read_value_field(ValueReader& r, Value&& v, T& out) {
    constexpr const auto& f = std::get<I>(S.fields);
    using M = MemberOf<I>;
    if constexpr (f.null_as_default) {
      if (v.is_null()) {
        out.*(f.member) = empty_value<M>();
        return true;
      }
    }
    return Codec<M>::read(r, std::move(v), out.*(f.member));
  }

  using TextFn = bool (*)(TextReader&, T&);
  using ValueFn = bool (*)(ValueReader&, Value&&, T&);
  static constexpr std::array<TextFn, N> text_fns = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<TextFn, N>{&read_text_field<I>...};
  }
  (std::make_index_sequence<N>{});
  static constexpr std::array<ValueFn, N> value_fns = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<ValueFn, N>{&read_value_field<I>...};
  }
  (std::make_index_sequence<N>{});

  // After the last key: the first unset required field in declaration order
  // fails; the others get their absent values.
  template <class Fail>
  static bool finish_object(std::uint64_t seen, T& out, Fail&& fail) {
    std::size_t missing = N;
    all_of_indices<N>([&]<std::size_t I>() {
      if (!(seen >> I & 1) && std::get<I>(S.fields).read == Read::required) {
        missing = I;
        return false;
      }
      return true;
    });
    if (missing != N) return fail(missing_field(keys[missing]));
    all_of_indices<N>([&]<std::size_t I>() {
      if (!(seen >> I & 1)) set_absent<I>(out);
      return true;
    });
    return true;
  }

  static bool read_object(TextReader& r, T& out) {
    std::uint64_t seen = 0;
    bool ok = r.each_member([&](std::string_view key) {
      int idx = find(key);
      if (idx < 0) return r.colon() && r.skip_value();
      if (seen >> idx & 1) return r.fail_at_close(duplicate_field(keys[idx]), '}');
      seen |= std::uint64_t{1} << idx;
      return r.colon() && text_fns[idx](r, out);
    });
    if (!ok) return false;
    return finish_object(seen, out, [&](std::string m) { return r.fail_here(std::move(m)); });
  }

  static bool read_array(TextReader& r, T& out) {
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    bool ended = false;
    bool ok = all_of_indices<N>([&]<std::size_t I>() {
      if (!ended) {
        int st = r.next_element(first);
        if (st < 0) return false;
        ended = st == 0;
      }
      if (ended) {
        if (std::get<I>(S.fields).required_in_array_form())
          return r.fail_at_close(invalid_length(I, expected_length()), ']');
        set_absent<I>(out);
        return true;
      }
      return read_text_field<I>(r, out);
    });
    if (!ok) return false;
    if (ended) {
      r.eat();
    } else if (!r.end_fixed_array()) {
      return false;
    }
    r.leave();
    return true;
  }

  static bool read(TextReader& r, T& out) {
    int c = r.peek_ws();
    HideStrings hide(r, S.sensitive);
    if (c == '{' && !is_tuple) return read_object(r, out);
    if (c == '[') return read_array(r, out);
    return r.fail_unexpected(expected());
  }

  static bool read(ValueReader& r, Value&& v, T& out) {
    HideStrings hide(r, S.sensitive);
    if (Object* o = v.if_object(); o && !is_tuple) {
      // Both sides are sorted by key: one merge walk matches them.
      std::uint64_t seen = 0;
      std::size_t k = 0;
      for (Member& m : *o) {
        while (k < N && keys[order[k]] < m.key) ++k;
        if (k == N) break;
        if (keys[order[k]] != m.key) continue;
        int idx = order[k++];
        seen |= std::uint64_t{1} << idx;
        if (!value_fns[idx](r, std::move(m.value), out)) return false;
      }
      return finish_object(seen, out, [&](std::string m) { return r.fail(std::move(m)); });
    }
    if (Array* a = v.if_array()) {
      bool ok = all_of_indices<N>([&]<std::size_t I>() {
        if (I < a->size()) return read_value_field<I>(r, std::move((*a)[I]), out);
        if (std::get<I>(S.fields).required_in_array_form()) return r.fail(invalid_length(I, expected_length()));
        set_absent<I>(out);
        return true;
      });
      if (!ok) return false;
      if (a->size() > N) return r.fail(invalid_length(a->size(), "fewer elements in array"));
      return true;
    }
    return r.fail(invalid_type(unexpected_of(v), expected(), r.hide_strings));
  }

  template <std::size_t I>
  static bool should_write(const T& in) {
    constexpr const auto& f = std::get<I>(S.fields);
    const auto& m = in.*(f.member);
    if constexpr (is_optional<MemberOf<I>>::value) {
      if (f.write == Write::always) return true;
      if (f.write == Write::when_present) return m.has_value();
      return m.has_value() && is_empty(*m) == false;
    } else {
      if (f.write == Write::when_not_empty) return !is_empty(m);
      return true;
    }
  }

  static void write(Writer& w, const T& in) {
    if constexpr (is_tuple) {
      w.raw('[');
      all_of_indices<N>([&]<std::size_t I>() {
        if (I > 0) w.raw(',');
        Codec<MemberOf<I>>::write(w, in.*(std::get<I>(S.fields).member));
        return true;
      });
      w.raw(']');
    } else {
      w.raw('{');
      bool first = true;
      auto member = [&]<std::size_t I>() {
        if (!should_write<I>(in)) return true;
        w.raw(lead<I>().substr(first ? 1 : 0));
        first = false;
        Codec<MemberOf<I>>::write(w, in.*(std::get<I>(S.fields).member));
        return true;
      };
      if (w.sorted_keys) {
        all_of_indices<N>([&]<std::size_t K>() { return member.template operator()<order[K]>(); });
      } else {
        all_of_indices<N>([&]<std::size_t I>() { return member.template operator()<I>(); });
      }
      w.raw('}');
    }
  }

  static Value to_value(const T& in) {
    if constexpr (is_tuple) {
      Array a;
      a.reserve(N);
      all_of_indices<N>([&]<std::size_t I>() {
        a.push_back(Codec<MemberOf<I>>::to_value(in.*(std::get<I>(S.fields).member)));
        return true;
      });
      return Value(std::move(a));
    } else {
      std::vector<Member> members;
      members.reserve(N);
      all_of_indices<N>([&]<std::size_t I>() {
        if (should_write<I>(in))
          members.push_back(
              Member{std::string(keys[I]), Codec<MemberOf<I>>::to_value(in.*(std::get<I>(S.fields).member))});
        return true;
      });
      return Value(Object::from_members(std::move(members)));
    }
  }
};

template <class M>
M empty_value() {
  if constexpr (IsRecord<M>) {
    return RecordOps<M>::empty();
  } else {
    return M{};
  }
}

}  // namespace detail

template <class T>
requires IsRecord<T>
struct Codec<T> {
  static std::string expected() { return detail::RecordOps<T>::expected(); }
  static bool read(detail::TextReader& r, T& out) { return detail::RecordOps<T>::read(r, out); }
  static bool read(detail::ValueReader& r, Value&& v, T& out) {
    return detail::RecordOps<T>::read(r, std::move(v), out);
  }
  static void write(Writer& w, const T& in) { detail::RecordOps<T>::write(w, in); }
  static Value to_value(const T& in) { return detail::RecordOps<T>::to_value(in); }
};

template <class T>
concept Readable = requires {
  Codec<T>::expected();
};

// ---------------------------------------------------------------------------
// Entry points. T is a record, or any type with a Codec (a list of records,
// a map of them, ...).

// Reads T from JSON text; only whitespace may follow. Errors carry the position.
template <Readable T>
std::expected<T, JsonError> deserialize_record_from_text(std::string_view text) {
  detail::TextReader r(text);
  T out{};
  if (!Codec<T>::read(r, out)) return std::unexpected(r.take_error());
  if (r.peek_ws() != detail::end_of_text) {
    r.fail_peek("trailing characters");
    return std::unexpected(r.take_error());
  }
  return out;
}

// Reads T from a value tree, moving its strings into the record.
template <Readable T>
std::expected<T, JsonError> deserialize_record_from_value(Value value) {
  detail::ValueReader r;
  T out{};
  if (!Codec<T>::read(r, std::move(value), out)) return std::unexpected(r.take_error());
  return out;
}

// Compact text, members in declaration order. Fails only on a string that is
// not valid UTF-8.
template <Readable T>
std::expected<std::string, JsonError> serialize_record_to_text(const T& record) {
  Writer w;
  Codec<T>::write(w, record);
  if (w.failed) return std::unexpected(w.error());
  return w.text();
}

// Compact text with the members of every record in ascending byte order of
// their keys: the text write(serialize_record_to_value(record)) gives,
// without building the tree. Fails only on a string that is not valid UTF-8.
template <Readable T>
std::expected<std::string, JsonError> serialize_record_to_sorted_text(const T& record) {
  Writer w;
  w.sorted_keys = true;
  Codec<T>::write(w, record);
  if (w.failed) return std::unexpected(w.error());
  return w.text();
}

// A value tree (objects ordered by key). Cannot fail; strings are checked
// when the tree is written as text.
template <Readable T>
Value serialize_record_to_value(const T& record) {
  return Codec<T>::to_value(record);
}

}  // namespace vantle::json
