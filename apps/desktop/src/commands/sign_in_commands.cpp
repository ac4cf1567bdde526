// The sign-in commands: the login methods, password sign-in with its
// one-time code, and single sign-on. Passwords, codes and tokens live only in
// the running command.
#include <string>

#include <vantle/base/secret.hpp>
#include <vantle/core/ferncast_auth.hpp>

#include "commands/arguments.hpp"
#include "commands/handlers.hpp"
#include "commands/replies.hpp"

namespace vantle::desktop::commands {

awaitable<CommandReply> discover_login_methods(CommandArgs payload, AppState& state) {
  VANTLE_COMMAND_TRY(core, core_state(state, "discover_login_methods"));
  Arguments args("discover_login_methods", payload);
  VANTLE_COMMAND_TRY(host, args.required<std::string>("host"));
  auto r = co_await (*core)->discover_login_methods(*host);
  if (!r) co_return CommandReply(std::unexpect, r.error().message());
  co_return core::write_login_methods(*r);
}

awaitable<CommandReply> login_password(CommandArgs payload, AppState& state) {
  VANTLE_COMMAND_TRY(core, core_state(state, "login_password"));
  Arguments args("login_password", payload);
  VANTLE_COMMAND_TRY(a, args.required<LoginPasswordArgs>("args"));
  base::Secret password(std::move(a->password));
  auto r = co_await (*core)->login_password(a->host, a->email, std::move(password));
  if (!r) co_return CommandReply(std::unexpect, r.error().message());
  co_return password_login_reply(*r);
}

awaitable<CommandReply> resend_mfa_code(CommandArgs payload, AppState& state) {
  VANTLE_COMMAND_TRY(core, core_state(state, "resend_mfa_code"));
  Arguments args("resend_mfa_code", payload);
  VANTLE_COMMAND_TRY(a, args.required<ResendMfaCodeArgs>("args"));
  base::Secret token(std::move(a->mfa_token));
  auto r = co_await (*core)->resend_mfa_code(a->host, std::move(token));
  co_return core_reply(r);
}

awaitable<CommandReply> verify_mfa_code(CommandArgs payload, AppState& state) {
  VANTLE_COMMAND_TRY(core, core_state(state, "verify_mfa_code"));
  Arguments args("verify_mfa_code", payload);
  VANTLE_COMMAND_TRY(a, args.required<VerifyMfaCodeArgs>("args"));
  base::Secret token(std::move(a->mfa_token));
  base::Secret code(std::move(a->code));
  auto r = co_await (*core)->verify_mfa_code(a->host, std::move(token), std::move(code));
  co_return core_reply(r);
}

awaitable<CommandReply> login_oidc(CommandArgs payload, AppState& state) {
  VANTLE_COMMAND_TRY(core, core_state(state, "login_oidc"));
  Arguments args("login_oidc", payload);
  VANTLE_COMMAND_TRY(a, args.required<LoginOidcArgs>("args"));
  auto r = co_await (*core)->login_oidc(a->host, a->provider);
  co_return core_reply(r);
}

}  // namespace vantle::desktop::commands
