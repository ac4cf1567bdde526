// What signing out now would lose: the user's mail changes not yet on the
// server and the outbox entries not yet sent. The sign-out dialog says how
// many there are before anything is purged.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include <vantle/json/record.hpp>

namespace vantle::core {

struct UnsentWork {
  // Changes (keywords, moves, deletions, spam filing) queued for the server.
  std::uint64_t pending_changes = 0;
  // Outbox entries still on their way (scheduled, queued, sending, waiting
  // to retry), and those that failed for good and wait for the user's
  // retry: sign-out deletes the drafts of both.
  std::uint64_t unsent_messages = 0;
  std::uint64_t failed_messages = 0;
  friend bool operator==(const UnsentWork&, const UnsentWork&) = default;
};

constexpr auto json_record(std::type_identity<UnsentWork>) {
  using U = UnsentWork;
  using json::field;
  return json::record("UnsentWork", field("pendingChanges", &U::pending_changes),
                      field("unsentMessages", &U::unsent_messages), field("failedMessages", &U::failed_messages));
}

// The server and the address of the stored sign-in: what a form that signs
// in again after a refusal starts from. No secret is part of it.
struct SignInIdentity {
  std::string server;
  std::string email;
  friend bool operator==(const SignInIdentity&, const SignInIdentity&) = default;
};

constexpr auto json_record(std::type_identity<SignInIdentity>) {
  using I = SignInIdentity;
  using json::field;
  return json::record("SignInIdentity", field("server", &I::server), field("email", &I::email));
}

}  // namespace vantle::core
