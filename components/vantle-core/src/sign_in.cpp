// Signing in and restoring the signed-in account: the Core operations over
// the account-service client, single sign-on, the keychain and the live
// session. One sign-in lock orders every change of who is signed in (the
// keychain entry, the sign-in settings, the live session), so a sign-in, a
// sign-out and a restore that overlap always leave them naming one account.
#include <vantle/core/core.hpp>

#include <algorithm>

#include <vantle/base/log.hpp>
#include <vantle/core/ferncast_auth.hpp>
#include <vantle/core/oidc_login.hpp>
#include <vantle/core/stored_keys.hpp>
#include <vantle/jmap/auth.hpp>
#include <vantle/json/record.hpp>

#include "forwarders.hpp"
#include "log.hpp"

namespace vantle::core {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kKeyName = "vantle-desktop";

template <class T>
using Result = std::expected<T, CoreError>;

std::expected<std::string, CoreError> normalized(std::string_view host) {
  auto server = normalize_server_url(host);
  if (!server) return std::unexpected(CoreError::invalid_input(std::move(server.error().message)));
  return std::move(*server);
}

struct Identity {
  std::string host;
  std::string email;
  friend bool operator==(const Identity&, const Identity&) = default;
};

}  // namespace

void Core::set_sign_in_options(SignInOptions options) {
  base::MutexLock lock(signin_options_mutex_);
  signin_options_ = std::move(options);
}

SignInOptions Core::sign_in_options() const {
  base::MutexLock lock(signin_options_mutex_);
  return signin_options_;
}

asio::awaitable<Result<std::vector<LoginMethod>>> Core::discover_login_methods(std::string_view host) {
  auto server = normalized(host);
  if (!server) co_return std::unexpected(std::move(server.error()));
  auto reply = co_await auth_get_json(*server, std::string_view("/api/v1/session/methods"), nullptr);
  if (!reply) co_return std::unexpected(CoreError(std::move(reply.error())));
  auto methods = read_login_methods(*reply);
  if (!methods) co_return std::unexpected(CoreError(std::move(methods.error())));
  co_return std::move(*methods);
}

asio::awaitable<Result<PasswordLoginPayload>> Core::login_password(std::string_view host, std::string_view email,
                                                                   base::Secret password) {
  auto server = normalized(host);
  if (!server) co_return std::unexpected(std::move(server.error()));
  std::string address(email);
  address.erase(address.begin(),
                std::find_if(address.begin(), address.end(), [](unsigned char c) { return !std::isspace(c); }));
  address.erase(std::find_if(address.rbegin(), address.rend(), [](unsigned char c) { return !std::isspace(c); }).base(),
                address.end());
  if (address.empty()) co_return std::unexpected(CoreError::invalid_input("email is required"));
  std::vector<BodyField> body;
  body.push_back(BodyField{"email", address});
  body.push_back(BodyField{"password", password.expose()});
  auto reply = co_await auth_post_json(*server, std::string_view("/api/v1/session/login"), std::move(body), nullptr);
  if (!reply) co_return std::unexpected(CoreError(std::move(reply.error())));
  auto login = parse_login_reply(*reply);
  if (!login) co_return std::unexpected(CoreError(std::move(login.error())));
  if (auto* challenge = std::get_if<MfaChallenge>(&*login)) {
    co_return PasswordLoginPayload{MfaRequired{std::move(challenge->mfa_token), challenge->webauthn_only}};
  }
  auto accounts = co_await complete_login(std::move(*server), std::move(std::get<SessionToken>(*login).token));
  if (!accounts) co_return std::unexpected(std::move(accounts.error()));
  co_return PasswordLoginPayload{std::move(*accounts)};
}

asio::awaitable<Result<void>> Core::resend_mfa_code(std::string_view host, base::Secret mfa_token) {
  auto server = normalized(host);
  if (!server) co_return std::unexpected(std::move(server.error()));
  std::vector<BodyField> body;
  body.push_back(BodyField{"mfa_token", mfa_token.expose()});
  auto reply = co_await auth_post_json(*server, std::string_view("/api/v1/session/mfa/send"), std::move(body), nullptr);
  if (!reply) co_return std::unexpected(CoreError(std::move(reply.error())));
  co_return Result<void>();
}

asio::awaitable<Result<std::vector<store::Account>>> Core::verify_mfa_code(std::string_view host,
                                                                           base::Secret mfa_token, base::Secret code) {
  auto server = normalized(host);
  if (!server) co_return std::unexpected(std::move(server.error()));
  std::vector<BodyField> body;
  body.push_back(BodyField{"code", code.expose()});
  body.push_back(BodyField{"mfa_token", mfa_token.expose()});
  auto reply = co_await auth_post_json(*server, std::string_view("/api/v1/session/mfa/verify"), std::move(body),
                                       nullptr);
  if (!reply) co_return std::unexpected(CoreError(std::move(reply.error())));
  auto login = parse_login_reply(*reply);
  if (!login) co_return std::unexpected(CoreError(std::move(login.error())));
  if (std::holds_alternative<MfaChallenge>(*login)) {
    co_return std::unexpected(
        CoreError(AuthError::invalid_response("server re-issued an MFA challenge instead of completing sign-in")));
  }
  co_return co_await complete_login(std::move(*server), std::move(std::get<SessionToken>(*login).token));
}

asio::awaitable<Result<std::vector<store::Account>>> Core::login_oidc(std::string_view host,
                                                                      std::string_view provider) {
  auto server = normalized(host);
  if (!server) co_return std::unexpected(std::move(server.error()));
  // Only a provider the service lists goes into its address.
  auto methods = co_await discover_login_methods(*server);
  if (!methods) co_return std::unexpected(std::move(methods.error()));
  const bool listed = std::any_of(methods->begin(), methods->end(), [&](const LoginMethod& m) {
    const auto* o = std::get_if<OidcMethod>(&m);
    return o && o->provider == provider;
  });
  if (!listed)
    co_return std::unexpected(
        CoreError::invalid_input("the server offers no sign-in provider \"" + std::string(provider) + "\""));
  SignInOptions options = sign_in_options();
  std::shared_ptr<platform::UrlOpener> browser = options.browser;
  if (!browser) browser = std::make_shared<platform::SystemBrowser>();
  auto token = co_await run_oidc_login(*server, provider, *browser,
                                       OidcLoginOptions{options.oidc_timeout, options.clock});
  if (!token) co_return std::unexpected(CoreError(std::move(token.error())));
  co_return co_await complete_login(std::move(*server), std::move(*token));
}

asio::awaitable<Result<std::vector<store::Account>>> Core::complete_login(std::string server, base::Secret token) {
  auto email = co_await fetch_account_email(server, token);
  if (!email) co_return std::unexpected(CoreError(std::move(email.error())));
  auto receive = co_await create_api_key(server, token, kKeyName, std::string_view("receive"));
  if (!receive) co_return std::unexpected(CoreError(std::move(receive.error())));
  auto send = co_await create_api_key(server, token, kKeyName, std::string_view("send"));
  if (!send) co_return std::unexpected(CoreError(std::move(send.error())));

  std::shared_ptr<const jmap::AuthProvider> auth = std::make_shared<jmap::BearerTokenAuth>(*receive);
  // Named: GCC 12 destroys a defaulted argument of a co_await call twice.
  jmap::ClientSettings settings;
  auto client = co_await jmap::JmapClient::connect(ex_, server, std::move(auth), std::move(settings));
  if (!client) co_return std::unexpected(CoreError(std::move(client.error())));

  const std::string user = format_host_email(server, *email);
  auto secret = json::serialize_record_to_text(StoredKeys{*receive, *send});
  if (!secret)
    co_return std::unexpected(CoreError::invalid_input("cannot serialize keys: " + secret.error().display()));

  // From here on the sign-in changes who is signed in, as one step against
  // other sign-ins, sign-out and a restore still trying to connect.
  auto signing_in_permit = co_await signin_mutex_.lock();
  base::AsyncMutexLock signing_in(signin_mutex_, std::move(signing_in_permit));
  cancel_restore_retry();
  // A task an earlier sign-out could not wait out would write its account's
  // rows back after the reconcile below has purged them: nothing is written
  // before it has ended.
  if (!co_await wait_sign_out_unfinished()) {
    log.warn("sign-in wrote nothing: a task of the session signed out before has not ended");
    co_return std::unexpected(CoreError::busy(
        "signing in is not finished: syncing of the account signed out before did not stop in time; sign in again"));
  }
  auto previous_host = co_await store_.get_meta("account.host");
  auto previous_email = co_await store_.get_meta("account.email");
  std::optional<std::string> previous_user;
  if (previous_host && previous_email && *previous_host && *previous_email) {
    previous_user = format_host_email(**previous_host, **previous_email);
  }

  auto set = [user, keys = base::Secret(std::move(*secret))](platform::KeychainStore& k) { return k.set(user, keys); };
  if (auto r = co_await keychain_blocking(std::move(set)); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = co_await store_.set_meta("account.host", server); !r)
    co_return std::unexpected(CoreError(std::move(r.error())));
  if (auto r = co_await store_.set_meta("account.email", *email); !r)
    co_return std::unexpected(CoreError(std::move(r.error())));
  // A sign-out that had not finished is over: the accounts are this
  // sign-in's now, and the reconcile below purges those it does not have.
  if (auto r = co_await store_.delete_meta(kSignOutPendingKey); !r)
    co_return std::unexpected(CoreError(std::move(r.error())));
  if (auto r = co_await reconcile_accounts(**client); !r) co_return std::unexpected(std::move(r.error()));
  {
    auto live = co_await lock_live();
    stop_live(*live);
    live->jmap = *client;
    live->send_credential = SendCredential{server, std::move(*send)};
    if (auto r = co_await go_online(*live); !r) co_return std::unexpected(std::move(r.error()));
  }
  // The keys of the identity signed in before are of no use any more, and
  // nothing else would ever remove them.
  if (previous_user && *previous_user != user) {
    auto remove = [old = *previous_user](platform::KeychainStore& k) { return k.remove(old); };
    if (auto r = co_await keychain_blocking(std::move(remove)); !r) {
      log.warn("could not remove the keychain entry of the previous sign-in", {{"error", r.error().message()}});
    }
  }
  co_return co_await list_accounts();
}

asio::awaitable<Result<void>> Core::reconcile_accounts(const jmap::JmapClient& client) {
  const auto& session = client.session();
  // The session's map is ordered by id, so new accounts come in id order.
  for (const auto& [id, account] : session.accounts) {
    store::Account row{id, account.name, account.is_personal, account.is_read_only};
    if (auto r = co_await store_.upsert_account(row); !r) co_return std::unexpected(CoreError(std::move(r.error())));
  }
  std::shared_ptr<sync::SyncEngine> engine;
  {
    auto live = co_await lock_live();
    engine = live->engine;
  }
  auto stored = co_await store_.list_accounts();
  if (!stored) co_return std::unexpected(CoreError(std::move(stored.error())));
  bool kept = false;
  for (const store::Account& a : *stored) {
    if (session.accounts.contains(a.id)) continue;
    // The task's last writes must land before the purge, or rows come back.
    // One that has not ended leaves the rows in place, for the next
    // reconcile (or the live session's refresher) to purge once it has.
    if (engine &&
        co_await engine->remove_account_and_wait(a.id, stop_grace()) == sync::SyncEngine::AccountStop::StillRunning) {
      log.warn("account no longer in session; its sync task has not ended, so its rows stay", {{"account", a.id}});
      kept = true;
      continue;
    }
    if (auto r = co_await purge_account(a.id); !r) co_return std::unexpected(CoreError(std::move(r.error())));
    log.info("account no longer in session; purged stale rows", {{"account", a.id}});
  }
  if (kept) co_return std::unexpected(detail::kept_revoked_account());
  co_return Result<void>();
}

asio::awaitable<Result<std::vector<store::Account>>> Core::restore_session() {
  // The user asked to sign out and the application closed before the
  // accounts' local copy was gone (only then is the setting there): no one
  // is signed in, and the removal is finished now, before anything syncs.
  auto pending = co_await store_.get_meta(kSignOutPendingKey);
  if (!pending) co_return std::unexpected(CoreError(std::move(pending.error())));
  if (*pending) {
    log.info("finishing the sign-out that had not finished before the application closed");
    if (auto r = co_await sign_out(); !r) co_return std::unexpected(std::move(r.error()));
    co_return co_await list_accounts();
  }
  auto host = co_await store_.get_meta("account.host");
  if (!host) co_return std::unexpected(CoreError(std::move(host.error())));
  auto email = co_await store_.get_meta("account.email");
  if (!email) co_return std::unexpected(CoreError(std::move(email.error())));
  if (!*host || !*email) co_return co_await list_accounts();
  Identity identity{**host, **email};

  // The account changes mail and sends on this device from the first
  // moment, whatever the keychain and the server say: the changes and the
  // outbox wait in the store, and nothing is sent before going online.
  {
    auto live = co_await lock_live();
    start_local(*live);
  }
  auto keys = co_await read_keys_noting_failure(identity.host, identity.email);
  if (!keys) {
    start_restore_retry(identity.host, identity.email, false);
    co_return std::unexpected(std::move(keys.error()));
  }
  if (!*keys) co_return co_await list_accounts();
  {
    auto live = co_await lock_live();
    live->send_credential = SendCredential{identity.host, (*keys)->send};
  }
  // The server is reached beside the start: one that accepts and never
  // answers must not hold up what works without it.
  start_restore_retry(identity.host, identity.email, true);
  co_return co_await list_accounts();
}

asio::awaitable<Result<void>> Core::reconnect() {
  // Under the sign-in lock, like every change of who is signed in: the
  // attempt it replaces is not in the middle of bringing the account online.
  auto signing_in_permit = co_await signin_mutex_.lock();
  base::AsyncMutexLock signing_in(signin_mutex_, std::move(signing_in_permit));
  auto host = co_await store_.get_meta("account.host");
  if (!host) co_return std::unexpected(CoreError(std::move(host.error())));
  auto email = co_await store_.get_meta("account.email");
  if (!email) co_return std::unexpected(CoreError(std::move(email.error())));
  if (!*host || !*email) co_return Result<void>();
  {
    auto live = co_await lock_live();
    if (!live->signed_in() || live->jmap) co_return Result<void>();
  }
  // Read here, so that the user hears at once whether the keychain answers
  // now; the server is asked beside it.
  auto keys = co_await read_keys_noting_failure(**host, **email);
  if (!keys) {
    start_restore_retry(**host, **email, false);
    co_return std::unexpected(std::move(keys.error()));
  }
  // Without an entry only signing in again helps.
  if (*keys) start_restore_retry(**host, **email, true);
  co_return Result<void>();
}

// The keys of the keychain entry; none (with a warning) when the entry is
// missing or not the expected JSON, which is left in place.
asio::awaitable<Result<std::optional<StoredKeys>>> Core::read_stored_keys(const std::string& host,
                                                                          const std::string& email) {
  auto get = [user = format_host_email(host, email)](platform::KeychainStore& k) { return k.get(user); };
  auto entry = co_await keychain_blocking(std::move(get));
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  if (!*entry) {
    log.warn("account configured but no keychain entry; staying offline");
    co_return std::optional<StoredKeys>();
  }
  auto keys = json::deserialize_record_from_text<StoredKeys>((*entry)->expose());
  if (!keys) {
    log.warn("keychain entry is not in the expected format; staying offline");
    co_return std::optional<StoredKeys>();
  }
  co_return std::optional<StoredKeys>(std::move(*keys));
}

asio::awaitable<Result<std::optional<StoredKeys>>> Core::read_keys_noting_failure(const std::string& host,
                                                                                  const std::string& email) {
  auto keys = co_await read_stored_keys(host, email);
  const LiveStatus before = status_->read();
  if (!keys) {
    // The keychain's own words: what the user can act on (unlock it, start
    // its service).
    std::string why(keys.error().text());
    if (before.keychain_error == why) co_return keys;
    log.warn("the keychain could not be read; staying offline until it can", {{"error", keys.error().message()}});
    status_->set_keychain_error(std::move(why));
  } else if (before.keychain_error) {
    log.info("the keychain answers again");
    status_->set_keychain_error(std::nullopt);
  } else {
    co_return keys;
  }
  // The status changed while the connection stayed offline: listeners hear
  // the state again and read the status anew.
  events_.send(CoreEvent::sync(sync::SyncEvent{sync::SyncEvent::Connection{ConnectionState::offline, false}}));
  co_return keys;
}

asio::awaitable<void> Core::adopt_restored_client(std::shared_ptr<jmap::JmapClient> client) {
  // The accounts the page listed at the start were the stored ones; what
  // the server's session changed of them is announced.
  auto before = co_await store_.list_accounts();
  if (auto r = co_await reconcile_accounts(*client); !r) {
    log.warn("session account refresh failed", {{"error", r.error().message()}});
  }
  auto after = co_await store_.list_accounts();
  if (before && after && *before != *after) {
    std::vector<std::string> added, removed;
    for (const store::Account& a : *after)
      if (std::none_of(before->begin(), before->end(), [&](const store::Account& b) { return b.id == a.id; }))
        added.push_back(a.id);
    for (const store::Account& b : *before)
      if (std::none_of(after->begin(), after->end(), [&](const store::Account& a) { return a.id == b.id; }))
        removed.push_back(b.id);
    std::sort(removed.begin(), removed.end());
    events_.send(
        CoreEvent::sync(sync::SyncEvent{sync::SyncEvent::AccountsChanged{std::move(added), std::move(removed)}}));
  }
  auto live = co_await lock_live();
  live->jmap = std::move(client);
  if (auto r = co_await go_online(*live); !r) log.warn("going online failed", {{"error", r.error().message()}});
}

void Core::start_restore_retry(std::string host, std::string email, bool at_once) {
  base::MutexLock lock(signin_options_mutex_);
  auto clock = signin_options_.clock ? signin_options_.clock : base::system_clock();
  restore_retry_ = base::ScopedTask<void>(
      base::spawn(ex_, restore_retry(weak_from_this(), std::move(host), std::move(email), std::move(clock),
                                     signin_options_.restore_retry_base, signin_options_.restore_retry_max, at_once)));
}

void Core::cancel_restore_retry() {
  base::MutexLock lock(signin_options_mutex_);
  restore_retry_ = base::ScopedTask<void>();
}

// Reads the keys and connects, with back-off, for as long as the same
// account is configured and the keychain has its keys (or cannot be read:
// it may be unlocked later); then brings it online.
asio::awaitable<void> Core::restore_retry(std::weak_ptr<Core> weak, std::string host, std::string email,
                                          std::shared_ptr<base::Clock> clock, std::chrono::milliseconds delay,
                                          std::chrono::milliseconds max_delay, bool at_once) {
  for (bool first = true;; first = false) {
    if (!first || !at_once) {
      co_await clock->sleep_until(clock->after(delay));
      delay = std::min(delay * 2, max_delay);
    }
    auto core = weak.lock();
    if (!core) co_return;
    auto keys = co_await core->read_keys_noting_failure(host, email);
    if (!keys) continue;
    if (!*keys) co_return;
    std::shared_ptr<const jmap::AuthProvider> auth = std::make_shared<jmap::BearerTokenAuth>((*keys)->receive);
    jmap::ClientSettings settings;
    auto client = co_await jmap::JmapClient::connect(core->ex_, host, std::move(auth), std::move(settings));
    if (!client) {
      if (first && at_once)
        log.warn("server unreachable at startup; staying offline", {{"error", client.error().message()}});
      else
        log.debug("server still unreachable", {{"error", client.error().message()}});
      continue;
    }
    auto signing_in_permit = co_await core->signin_mutex_.lock();
    base::AsyncMutexLock signing_in(core->signin_mutex_, std::move(signing_in_permit));
    // A sign-in or sign-out meanwhile decides who is signed in, not us.
    auto now_host = co_await core->store_.get_meta("account.host");
    auto now_email = co_await core->store_.get_meta("account.email");
    if (!now_host || !now_email || *now_host != host || *now_email != email) co_return;
    {
      auto live = co_await core->lock_live();
      if (live->jmap) co_return;
      // Keys that could not be read at the start are known now.
      live->send_credential = SendCredential{host, (*keys)->send};
    }
    log.info(first && at_once ? "server reachable; going online" : "server reachable again; going online");
    co_await core->adopt_restored_client(std::move(*client));
    co_return;
  }
}

}  // namespace vantle::core
