// The sign-in commands: the login methods, password sign-in with its
// one-time code, and single sign-on. Passwords, codes and tokens live only in
// the running command.
#include <string>
#include <type_traits>
#include <vector>

#include <vantle/base/secret.hpp>
#include <vantle/core/ferncast_auth.hpp>

#include "commands/arguments.hpp"
#include "commands/handlers.hpp"
#include "commands/replies.hpp"

namespace vantle::desktop {

namespace {

// The two answers of a password sign-in, told apart by `kind`.
struct ConnectedReply {
  // Left out of the initializer in password_login_reply, so this default is what the page reads;
  // changing it changes the interface.
  std::string kind = "connected";
  std::vector<store::Account> accounts;
};
constexpr auto json_record(std::type_identity<ConnectedReply>) {
  return json::record("ConnectedReply", json::field("kind", &ConnectedReply::kind),
                      json::field("accounts", &ConnectedReply::accounts));
}

struct MfaRequiredReply {
  // Kept by default like the one in ConnectedReply. The two texts must differ, as the page tells
  // the answers apart by them.
  std::string kind = "mfaRequired";
  std::string mfa_token;
  bool webauthn_only = false;
};
// This record carries the sign-in token and is marked with hide_strings(), unlike that of
// ConnectedReply. Keep the mark when adding fields.
constexpr auto json_record(std::type_identity<MfaRequiredReply>) {
  return json::record("MfaRequiredReply", json::field("kind", &MfaRequiredReply::kind),
                      json::field("mfaToken", &MfaRequiredReply::mfa_token),
                      json::field("webauthnOnly", &MfaRequiredReply::webauthn_only))
      .hide_strings();
}

}  // namespace

CommandReply password_login_reply(const core::PasswordLoginPayload& payload) {
  if (auto* accounts = std::get_if<std::vector<store::Account>>(&payload.result))
    return json_reply(ConnectedReply{.accounts = *accounts});
  // Relies on the result being either the accounts or MfaRequired: std::get throws
  // std::bad_variant_access for any other alternative.
  const auto& mfa = std::get<core::MfaRequired>(payload.result);
  // The token leaves its secret wrapper here because the page has to send it back as mfaToken to
  // resend_mfa_code or verify_mfa_code.
  return json_reply(
      MfaRequiredReply{.mfa_token = std::string(mfa.mfa_token.expose()), .webauthn_only = mfa.webauthn_only});
}

}  // namespace vantle::desktop

namespace vantle::desktop::commands {

awaitable<CommandReply> discover_login_methods(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(host, args.required<std::string>("host"));
  auto r = co_await core.discover_login_methods(*host);
  if (!r) co_return CommandReply(std::unexpect, r.error().message());
  // The text comes from the core's own writer and not from json_reply, so core_reply does not fit
  // and the error is handled by hand above.
  co_return core::write_login_methods(*r);
}

awaitable<CommandReply> login_password(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(a, args.required<LoginPasswordArgs>("args"));
  // A named local and not a temporary inside the co_await, for the reason noted in
  // restore_mailboxes. The host and the e-mail are passed straight from a, which lives in the
  // coroutine's frame until the command ends.
  base::Secret password(std::move(a->password));
  auto r = co_await core.login_password(a->host, a->email, std::move(password));
  // password_login_reply takes only a successful payload, so the failure must be answered before
  // it.
  if (!r) co_return CommandReply(std::unexpect, r.error().message());
  co_return password_login_reply(*r);
}

awaitable<CommandReply> resend_mfa_code(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(a, args.required<ResendMfaCodeArgs>("args"));
  base::Secret token(std::move(a->mfa_token));
  auto r = co_await core.resend_mfa_code(a->host, std::move(token));
  co_return core_reply(r);
}

awaitable<CommandReply> verify_mfa_code(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(a, args.required<VerifyMfaCodeArgs>("args"));
  base::Secret token(std::move(a->mfa_token));
  // Token and code are each wrapped before the await, as the password is in login_password.
  base::Secret code(std::move(a->code));
  auto r = co_await core.verify_mfa_code(a->host, std::move(token), std::move(code));
  // Goes through core_reply and not password_login_reply, so the `kind` tag of the first step is
  // not added here.
  co_return core_reply(r);
}

awaitable<CommandReply> login_oidc(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(a, args.required<LoginOidcArgs>("args"));
  auto r = co_await core.login_oidc(a->host, a->provider);
  co_return core_reply(r);
}

}  // namespace vantle::desktop::commands
