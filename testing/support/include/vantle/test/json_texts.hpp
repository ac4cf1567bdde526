// JSON texts for the tests of what writes indented text (the JSON writers,
// the agent server's tool results): every kind of value, escapes, keys
// longer than the wide copy, nesting deeper than the indentation written in
// one piece, and a text long enough that the room made ahead is made again.
#pragma once

#include <string>
#include <vector>

namespace vantle::test {

// Nesting deeper than the indentation written in one piece (64 levels), whose
// lines outgrow the room the writers make ahead.
inline std::string deeply_nested_json() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += R"({"k\"":[)";
  text += R"("\\ \"deep\"")";
  for (int i = 0; i < 40; ++i) text += "]}";
  return text;
}

// A text long enough that the room the writers make ahead is made more than
// once.
inline std::string long_json_list() {
  std::string text = "[";
  for (int i = 0; i < 300; ++i)
    text += std::string(i ? "," : "") + R"({"id":"T)" + std::to_string(i) + R"(","n":[1,2]})";
  return text + "]";
}

inline std::vector<std::string> indented_writer_texts() {
  return {R"({})",
          R"([])",
          R"("a\"b\\c\n\u0001é")",
          R"("a\"b\\c\n\u0001\u00e9/")",
          R"(-12)",
          R"(1.5e-7)",
          R"(null)",
          R"(true)",
          R"({"b":[1,{},[],{"x":[true,false,null]}],"a":"\t\"\\","\u00e9":{"k":"v"}})",
          R"([[[]],[{"a":{"b":{"c":[1,2,3]}}}]])",
          "{\"snow\":\"\xE2\x98\x83\"}",
          R"({"a key longer than sixteen bytes, with a \" in it":"and a value that ends in \\",)"
          R"("n":[-1.25e-7,18446744073709551615,-9223372036854775808,true,null]})",
          deeply_nested_json(),
          long_json_list()};
}

}  // namespace vantle::test
