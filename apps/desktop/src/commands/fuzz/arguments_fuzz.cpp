// libFuzzer target over the commands' argument reader: the page hands any
// text (or bytes) as an invoke payload, and every command takes its keys out
// of it by type. The first byte picks bytes or text; the rest is the
// payload, from which each key of the commands is read as each type it has.
// Oracles: every failure reads "invalid args `{key}` for command
// `{command}`: …"; a record that reads writes a value that reads back to it;
// an optional key reads as the required one does, null and absent as none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/arguments.hpp"

namespace {

namespace desktop = vantle::desktop;
namespace json = vantle::json;

constexpr std::string_view kCommand = "fuzz_command";

void check(bool ok) {
  if (!ok) std::abort();
}

void check_error(std::string_view key, const std::string& error) {
  const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(kCommand) + "`: ";
  check(error.starts_with(prefix) && error.size() > prefix.size());
}

template <class T>
constexpr bool kComparable = requires(const T& a) {
  a == a;
};

// Reads `key` as T, required and then optional, each from a fresh reader
// (a key is taken at most once).
template <class T>
void read(const desktop::CommandArgs& payload, std::string_view key) {
  desktop::Arguments required(kCommand, payload);
  auto r = required.required<T>(key);
  desktop::Arguments optional(kCommand, payload);
  auto o = optional.optional<T>(key);
  if (!r) check_error(key, r.error());
  if (!o) check_error(key, o.error());
  if (r) check(o.has_value() && o->has_value());
  if constexpr (kComparable<T>) {
    if (r && o) check(**o == *r);
    if constexpr (!std::is_same_v<T, json::Value>) {
      if (r) {
        auto back = json::deserialize_record_from_value<T>(json::serialize_record_to_value(*r));
        check(back.has_value() && *back == *r);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const desktop::CommandArgs payload = (data[0] & 1) ? desktop::CommandArgs::bytes(text) : desktop::CommandArgs(text);

  read<std::string>(payload, "accountId");
  read<std::uint32_t>(payload, "limit");
  read<std::int64_t>(payload, "at");
  read<std::vector<std::string>>(payload, "ids");
  read<json::Value>(payload, "draft");
  read<desktop::ThreadQuery>(payload, "q");
  read<desktop::SearchQuery>(payload, "q");
  read<desktop::ContactsQuery>(payload, "q");
  read<desktop::EventsQuery>(payload, "q");
  read<desktop::SetKeywordsArgs>(payload, "p");
  read<desktop::MoveThreadsArgs>(payload, "p");
  read<desktop::DeleteThreadsArgs>(payload, "p");
  read<desktop::RestoreMailboxesArgs>(payload, "p");
  read<desktop::SetSpamArgs>(payload, "p");
  read<desktop::LoginPasswordArgs>(payload, "args");
  read<desktop::ResendMfaCodeArgs>(payload, "args");
  read<desktop::VerifyMfaCodeArgs>(payload, "args");
  read<desktop::LoginOidcArgs>(payload, "args");
  return 0;
}
