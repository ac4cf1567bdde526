// A table of cases that the page's fixture back end runs too, read from its
// JSON file (components/vantle-core/tests/data) into the record type `Table`.
// A file that is missing or does not read as `Table` fails the test.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include <vantle/json/record.hpp>
#include <vantle/test/files.hpp>

namespace vantle::test {

template <class Table>
std::optional<Table> read_case_table(const std::filesystem::path& file) {
  auto table = json::deserialize_record_from_text<Table>(file_bytes(file));
  if (table) return std::move(*table);
  ADD_FAILURE() << file << ": " << table.error().message();
  return std::nullopt;
}

}  // namespace vantle::test
