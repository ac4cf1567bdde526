// libFuzzer target over the store's readers of its own columns: addresses,
// keywords, id lists, mailbox rights, page cursors, outbox states and the
// payloads of pending operations. A database is a file anything can write
// to, so each reader must take any text. The first byte picks the pending
// operation's type; the rest is the column's text, given to every reader.
// Oracles: what a reader accepts, its writer writes, and that text reads to
// the same value; the tolerant readers agree with the strict ones.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vantle/store/outbox_records.hpp>
#include <vantle/store/pending_ops.hpp>

#include "codecs.hpp"
#include "ops.hpp"
#include "reader.hpp"
#include "reader_cursor.hpp"

namespace {

namespace store = vantle::store;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::array<std::string_view, 6> kOpTypes = {"keywords", "move",      "destroy",
                                                               "spam",     "mailboxes", "Keywords"};
  const std::string_view op_type = kOpTypes[data[0] % kOpTypes.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto list = store::decode_address_list(text)) {
    auto written = store::encode_address_list(*list);
    check(written.has_value());
    auto back = store::decode_address_list(*written);
    check(back.has_value() && *back == *list);
  }

  auto ids = store::decode_id_list(text);
  if (ids) {
    auto written = store::encode_id_list(*ids);
    check(written.has_value());
    auto back = store::decode_id_list(*written);
    check(back.has_value() && *back == *ids);
  }
  check(store::reader::parse_email_ids(text) == ids.value_or(std::vector<std::string>{}));

  if (auto keywords = store::ops::decode_keywords(text)) {
    auto written = store::encode_keywords(*keywords);
    check(written.has_value());
    auto back = store::ops::decode_keywords(*written);
    check(back.has_value() && *back == *keywords);
  }

  const auto rights = store::decode_rights(text);
  auto rights_text = store::encode_rights(rights);
  check(rights_text.has_value() && store::decode_rights(*rights_text) == rights);

  if (auto position = store::decode_cursor(text)) {
    check(!position->id.empty());
    check(store::decode_cursor(store::encode_cursor(position->at, position->id)) == position);
  }

  if (auto state = store::parse_outbox_state(text)) check(store::outbox_state_word(*state) == text);

  if (auto op = store::PendingOpKind::parse(op_type, text)) {
    check(op->op_type() == op_type);
    auto payload = op->payload_json();
    check(payload.has_value());
    auto back = store::PendingOpKind::parse(op->op_type(), *payload);
    check(back.has_value() && *back == *op);
  }
  return 0;
}
