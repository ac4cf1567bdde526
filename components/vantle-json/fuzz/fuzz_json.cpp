// libFuzzer target over the scanner, the record readers and the writers.
// Oracles: a parsed tree written and parsed again is the same tree, in the
// compact and the indented form; the indented text written from the tree is
// the compact text re-laid, and its quoted form is that text as a JSON
// string; the input taken as one string is refused by the writers exactly
// when it is not UTF-8; the re-laying of any bytes, JSON or not, stays
// within them (the sanitizers watch); a record that reads from the text
// also reads from the tree of that text, to the same record, and writes
// text that reads back to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/json/pointer.hpp>
#include <vantle/json/record.hpp>
#include <vantle/json/text.hpp>
#include <vantle/json/unicode.hpp>
#include <vantle/json/writer.hpp>

namespace fuzz {
namespace json = vantle::json;

struct Part {
  std::optional<std::string> id;
  std::uint64_t size = 0;
  friend bool operator==(const Part&, const Part&) = default;
};
constexpr auto json_record(std::type_identity<Part>) {
  return json::record("Part", json::field("id", &Part::id, json::required_in_array),
                      json::field("size", &Part::size, json::defaulted));
}

struct Doc {
  std::string id;
  std::optional<std::string> name;
  std::vector<Part> parts;
  std::map<std::string, bool> flags;
  std::uint32_t order = 0;
  std::optional<std::int64_t> offset;
  bool on = true;
  json::Value extra;
  std::map<std::string, std::optional<json::Value>> patch;
  friend bool operator==(const Doc&, const Doc&) = default;
};
constexpr auto json_record(std::type_identity<Doc>) {
  using json::defaulted;
  using json::field;
  return json::record("Doc", field("id", &Doc::id), field("name", &Doc::name), field("parts", &Doc::parts, defaulted),
                      field("flags", &Doc::flags, defaulted), field("order", &Doc::order, defaulted),
                      field("offset", &Doc::offset), field("on", &Doc::on, json::default_to(true)),
                      field("extra", &Doc::extra, defaulted),
                      field("patch", &Doc::patch, defaulted, json::null_as_default));
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = vantle::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto tree = json::parse(text);
  if (tree) {
    auto written = json::write(*tree);
    fuzz::check(written.has_value());
    auto again = json::parse(*written);
    fuzz::check(again.has_value() && *again == *tree);
    auto indented = json::write_indented(*tree);
    fuzz::check(indented.has_value() && *indented == json::indent(*written));
    auto from_indented = json::parse(*indented);
    fuzz::check(from_indented.has_value() && *from_indented == *tree);
    std::string quoted;
    json::append_indented_string(quoted, *written);
    fuzz::check(quoted == *json::write(json::Value(*indented)));
    json::find_pointer(*tree, "/parts/0/id");
  } else {
    fuzz::check(tree.error().position().has_value());
  }

  const json::Value as_string{std::string(text)};
  const bool utf8 = json::valid_utf8(text);
  fuzz::check(json::write(as_string).has_value() == utf8);
  fuzz::check(json::write_indented(as_string).has_value() == utf8);
  json::indent(text);
  std::string relaid;
  json::append_indented_string(relaid, text);

  auto from_text = json::deserialize_record_from_text<fuzz::Doc>(text);
  if (from_text) {
    auto out = json::serialize_record_to_text(*from_text);
    fuzz::check(out.has_value());
    auto back = json::deserialize_record_from_text<fuzz::Doc>(*out);
    fuzz::check(back.has_value() && *back == *from_text);
  }
  if (tree) {
    auto from_tree = json::deserialize_record_from_value<fuzz::Doc>(*tree);
    // Text that reads as a record reads the same way from its tree (the
    // tree may hold more: duplicates and faults inside unknown keys).
    if (from_text) fuzz::check(from_tree.has_value() && *from_tree == *from_text);
    if (from_tree) {
      auto v = json::serialize_record_to_value(*from_tree);
      auto back = json::deserialize_record_from_value<fuzz::Doc>(v);
      fuzz::check(back.has_value() && *back == *from_tree);
    }
  }
  return 0;
}
