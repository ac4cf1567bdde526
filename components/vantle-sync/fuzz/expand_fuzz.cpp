// libFuzzer target of the recurrence expansion: the input is a start, a
// zone, a window offset and JSON text for the rules, the overrides and the
// excluded rules (one line each). The
// occurrences must come out ascending, one per instance, within the caps,
// and the stored form must read back to the same input.
#include <vantle/json/text.hpp>
#include <vantle/sync/expand.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sync = vantle::sync;
  if (size < 8) return 0;
  static const char* const kZones[] = {nullptr,         "America/New_York", "Australia/Lord_Howe", "Pacific/Apia",
                                       "Europe/Berlin", "Asia/Kolkata",     "Mars/Olympus",        "UTC"};
  std::int32_t start_days;
  std::memcpy(&start_days, data, 4);
  const int zone = data[4] % 8;
  const bool all_day = data[5] & 1;
  const std::int64_t window_shift = static_cast<std::int8_t>(data[6]) * std::int64_t{86400 * 30};
  const std::string_view rest(reinterpret_cast<const char*>(data + 8), size - 8);
  const std::size_t split = rest.find('\n');
  const std::size_t split2 = split == std::string_view::npos ? split : rest.find('\n', split + 1);

  sync::RecurrenceInput in;
  // Starts within about ±2000 years of 2024, seconds within the day.
  in.start = (std::int64_t{19723} + start_days % 730'000) * 86400 + data[7] * 337;
  // Durations of nominal days, exact minutes, both or none.
  if (data[7] % 3 != 0) in.duration = vantle::jmap::Duration{data[7] % 5 == 0 ? data[7] % 4 : 0, data[7] * 60};
  if (kZones[zone]) in.time_zone = kZones[zone];
  in.show_without_time = all_day;
  if (auto rules = vantle::json::parse(rest.substr(0, split))) in.recurrence_rules = std::move(*rules);
  if (split != std::string_view::npos)
    if (auto overrides = vantle::json::parse(
            rest.substr(split + 1, split2 == std::string_view::npos ? split2 : split2 - split - 1)))
      in.recurrence_overrides = std::move(*overrides);
  if (split2 != std::string_view::npos)
    if (auto excluded = vantle::json::parse(rest.substr(split2 + 1)))
      in.excluded_recurrence_rules = std::move(*excluded);

  const sync::OccurrenceWindow w = sync::occurrence_window(1'735'689'600 + window_shift);
  // Floating events in one zone with a gap and one without.
  const auto out = sync::expand_occurrences(in, w.start, w.end, data[5] & 2 ? "Australia/Lord_Howe" : "UTC");
  std::size_t rules = 1;
  if (in.recurrence_rules && in.recurrence_rules->if_array()) rules += in.recurrence_rules->if_array()->size();
  std::size_t moves = in.recurrence_overrides && in.recurrence_overrides->if_object()
                          ? in.recurrence_overrides->if_object()->size()
                          : 0;
  if (out.size() > rules * sync::kMaxOccurrencesPerRule + moves) std::abort();
  // Ascending by start, one per instance (two may share a start), never
  // ending before they start.
  std::set<std::int64_t> instances;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0 && out[i - 1].start_utc > out[i].start_utc) std::abort();
    if (!instances.insert(out[i].instance_utc).second) std::abort();
    if (out[i].end_utc < out[i].start_utc) std::abort();
  }

  const auto stored = sync::recurrence_to_stored_json(in);
  if (stored) {
    const auto back = sync::recurrence_from_stored_json(*stored);
    if (!back || !(*back == in)) {
      std::fprintf(stderr, "stored form does not read back: %s\n", stored->c_str());
      std::abort();
    }
  }
  return 0;
}
