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

awaitable<CommandReply> discover_login_methods(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(host, args.required<std::string>("host"));
  auto r = co_await core.discover_login_methods(*host);
  if (!r) co_return CommandReply(std::unexpect, r.error().message());
  co_return core::write_login_methods(*r);
}

awaitable<CommandReply> login_password(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(a, args.required<LoginPasswordArgs>("args"));
  base::Secret password(std::move(a->password));
  auto r = co_await core.login_password(a->host, a->email, std::move(password));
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
  base::Secret code(std::move(a->code));
  auto r = co_await core.verify_mfa_code(a->host, std::move(token), std::move(code));
  co_return core_reply(r);
}

awaitable<CommandReply> login_oidc(CommandCall call, core::Core& core) {
  Arguments args(call);
  VANTLE_COMMAND_TRY(a, args.required<LoginOidcArgs>("args"));
  auto r = co_await core.login_oidc(a->host, a->provider);
  co_return core_reply(r);
}

}  // namespace vantle::desktop::commands
