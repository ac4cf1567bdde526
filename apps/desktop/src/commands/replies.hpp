// How the commands answer: results written as the interface's compact JSON
// records, failures as their display texts, and the fixed text of a missing
// state.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <vantle/core/core.hpp>
#include <vantle/core/sign_in.hpp>
#include <vantle/json/record.hpp>

#include "commands/command_table.hpp"

namespace vantle::desktop {

// The result of save_draft.
struct SaveDraftResult {
  std::string local_id;
};

constexpr auto json_record(std::type_identity<SaveDraftResult>) {
  return json::record("SaveDraftResult", json::field("localId", &SaveDraftResult::local_id));
}

// The result of send_draft: the outbox id in decimal.
struct SendDraftResult {
  std::string outbox_id;
};

constexpr auto json_record(std::type_identity<SendDraftResult>) {
  return json::record("SendDraftResult", json::field("outboxId", &SendDraftResult::outbox_id));
}

// The compact JSON text of a result; "JSON error: {}" should a string of it
// not be valid UTF-8.
template <class T>
CommandReply json_reply(const T& value) {
  auto text = json::serialize_record_to_text(value);
  if (!text) return std::unexpected("JSON error: " + text.error().message());
  return std::move(*text);
}

// {"kind":"connected","accounts":[…]} or
// {"kind":"mfaRequired","mfaToken":"…","webauthnOnly":false}.
CommandReply password_login_reply(const core::PasswordLoginPayload& payload);

// The reply of an operation: its result written as JSON ("null" for none),
// or the error's display text.
template <class T>
CommandReply core_reply(const std::expected<T, core::CoreError>& r) {
  if (!r) return std::unexpected(r.error().message());
  if constexpr (std::is_void_v<T>) {
    return std::string("null");
  } else {
    return json_reply(*r);
  }
}

// The failure when the shell registered no such state.
std::string state_not_managed(std::string_view field, std::string_view command);

}  // namespace vantle::desktop

// Ends the calling command with the failure of an argument lookup.
#define VANTLE_COMMAND_TRY(var, expr) \
  auto var = (expr);                  \
  if (!var) co_return ::vantle::desktop::CommandReply(std::unexpect, std::move(var.error()))
