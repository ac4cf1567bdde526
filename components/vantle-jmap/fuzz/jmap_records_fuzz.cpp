// libFuzzer target over the readers of a JMAP server's replies: the batch
// envelope, the standard method results, the object records and the
// tolerant readers of calendar events and contact cards, and the session.
// Every argument object is offered to every reader, whatever the method's
// name says. Oracles: a record that reads (and has a writer) writes a value
// that reads back to the same record; a lookup by call id finds the same thing in the reply
// and in the reply it was moved out of; a created object's id is a string of
// the reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <vantle/jmap/calendar.hpp>
#include <vantle/jmap/contact.hpp>
#include <vantle/jmap/email.hpp>
#include <vantle/jmap/envelope.hpp>
#include <vantle/jmap/get.hpp>
#include <vantle/jmap/mailbox.hpp>
#include <vantle/jmap/responses.hpp>
#include <vantle/jmap/session.hpp>
#include <vantle/jmap/thread.hpp>
#include <vantle/json/record.hpp>
#include <vantle/json/text.hpp>

namespace {

namespace jmap = vantle::jmap;
namespace json = vantle::json;

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads `v` as T; when it reads, the record written back reads to itself.
template <class T>
std::optional<T> round_trip(const json::Value& v) {
  auto r = json::deserialize_record_from_value<T>(v);
  if (!r) return std::nullopt;
  auto back = json::deserialize_record_from_value<T>(json::serialize_record_to_value(*r));
  check(back.has_value() && *back == *r);
  return std::move(*r);
}

// The e-mail records are read only: no writer to check against.
template <class T>
void read(const json::Value& v) {
  (void)json::deserialize_record_from_value<T>(v);
}

void read_arguments(const json::Value& args) {
  round_trip<jmap::WireError>(args);
  round_trip<jmap::ChangesResponse>(args);
  round_trip<jmap::QueryResponse>(args);
  if (auto set = round_trip<jmap::SetResponse>(args)) {
    for (const auto& [creation_id, props] : set->created) {
      if (auto id = jmap::json_object_id(*set, creation_id)) {
        const json::Value* member = props.find("id");
        check(member && member->if_string() && *member->if_string() == *id);
      }
    }
  }
  read<jmap::GetResponse<jmap::JmapEmail>>(args);
  round_trip<jmap::GetResponse<jmap::JmapThread>>(args);
  round_trip<jmap::GetResponse<jmap::JmapCalendar>>(args);
  round_trip<jmap::GetResponse<jmap::JmapAddressBook>>(args);
  if (auto boxes = round_trip<jmap::GetResponse<jmap::JmapMailbox>>(args)) {
    for (auto& box : boxes->list) jmap::to_mailbox(boxes->account_id, std::move(box));
  }
  // Calendar events and contact cards are taken whole and read field by
  // field; neither reader may fail.
  if (auto objects = json::deserialize_record_from_value<jmap::GetResponse<json::Value>>(args)) {
    for (const auto& object : objects->list) {
      jmap::read_calendar_event(object);
      jmap::read_contact_card(object);
    }
  }
}

bool same(const jmap::ResponseLookup& a, const jmap::ResponseLookup& b) {
  if (a.value.index() != b.value.index()) return false;
  if (auto* fa = std::get_if<jmap::ResponseLookup::Found>(&a.value)) {
    auto* fb = std::get_if<jmap::ResponseLookup::Found>(&b.value);
    return fa->name == fb->name && fa->arguments == fb->arguments;
  }
  if (auto* fa = std::get_if<jmap::ResponseLookup::Failed>(&a.value))
    return fa->error == std::get<jmap::ResponseLookup::Failed>(b.value).error;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  round_trip<jmap::Session>(json::parse(text).value_or(json::Value()));

  auto reply = json::deserialize_record_from_text<jmap::BatchResponse>(text);
  if (!reply) return 0;
  auto again = json::deserialize_record_from_value<jmap::BatchResponse>(json::serialize_record_to_value(*reply));
  check(again.has_value() && *again == *reply);

  for (const auto& response : reply->method_responses) read_arguments(response.arguments);

  // Each call's answer, looked up without and then with moving it out. The
  // first response of a call id decides, so only the first take of an id
  // compares with the untouched reply.
  jmap::BatchResponse moved = *reply;
  std::vector<std::string> taken;
  for (const auto& response : reply->method_responses) {
    const std::string& id = response.call_id;
    auto found = reply->find(id, response.name);
    if (std::find(taken.begin(), taken.end(), id) == taken.end()) {
      check(same(found, moved.take(id, response.name)));
      taken.push_back(id);
    }
    reply->get<jmap::JmapEmail>(id, response.name);
    reply->get<json::Value>(id, "Mailbox/get");
  }
  return 0;
}
