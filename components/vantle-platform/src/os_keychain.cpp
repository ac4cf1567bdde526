// OsKeychain over libsecret's Secret Service client. The service object is
// used directly rather than the simple password calls, because those may
// pick libsecret's file back end (inside a sandbox, or by environment) and
// the keys must live in the desktop's keychain or nowhere.
#include <vantle/platform/os_keychain.hpp>

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace vantle::platform {

namespace {

// Stores, finds and deletes one secret per user text through blocking libsecret calls. The three
// operations take the same path: user_text() vets the name, service() reaches the Secret Service,
// attributes() builds the table that addresses the entry, and one call does the work, with
// failure() turning a GError into the text for the caller. The order matters, since attributes()
// relies on a name without NUL bytes. Apart from the constant schema nothing outlives a call here,
// and the GLib objects are held by smart pointers with the deleters below.
const SecretSchema* schema() {
  // With SECRET_SCHEMA_NONE the schema's name takes part in the match, so renaming it, or an
  // attribute, would leave entries already stored unfound. The entry with the null name ends the
  // attribute list.
  static const SecretSchema s = {"app.vantle.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// unique_ptr calls its deleter only for a non-null pointer, so none of these four needs a null
// test.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct HashFree {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
struct ValueFree {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ObjectFree {
  void operator()(gpointer o) const { g_object_unref(o); }
};

// Takes ownership of `raw`, so callers must not free it afterwards. A null error or an empty
// message gives the fallback text.
KeychainError failure(GError* raw, std::string_view fallback) {
  std::unique_ptr<GError, GErrorFree> e(raw);
  if (e && e->message && *e->message) return KeychainError{e->message};
  return KeychainError{std::string(fallback)};
}

// The attributes that address one entry. The user text is copied; GLib wants
// NUL-terminated strings.
std::unique_ptr<GHashTable, HashFree> attributes(const std::string& user) {
  // The table frees its keys and values with g_free, so everything inserted must be a GLib heap
  // copy, never a literal.
  GHashTable* h = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(h, g_strdup("service"), g_strndup(keychain_service_name.data(), keychain_service_name.size()));
  g_hash_table_insert(h, g_strdup("user"), g_strdup(user.c_str()));
  return std::unique_ptr<GHashTable, HashFree>(h);
}

// Asks for the session along with the service, so a desktop without a Secret Service fails here,
// before any entry is touched. The caller owns the returned reference.
std::expected<std::unique_ptr<SecretService, ObjectFree>, KeychainError> service() {
  GError* error = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!s) return std::unexpected(failure(error, "cannot reach the Secret Service"));
  if (error) g_error_free(error);
  return std::unique_ptr<SecretService, ObjectFree>(s);
}

// GLib takes texts up to a NUL; a user text with one would name another entry.
std::expected<std::string, KeychainError> user_text(std::string_view user) {
  // Tested before the UTF-8 check, which also rejects a NUL when given a length, so that this case
  // keeps its own message.
  if (user.find('\0') != std::string_view::npos) return std::unexpected(KeychainError{"user name contains a NUL byte"});
  if (!g_utf8_validate(user.data(), static_cast<gssize>(user.size()), nullptr))
    return std::unexpected(KeychainError{"user name is not valid UTF-8"});
  return std::string(user);
}

}  // namespace

std::expected<void, KeychainError> OsKeychain::set(std::string_view user, const base::Secret& secret) {
  auto u = user_text(user);
  if (!u) return std::unexpected(u.error());
  auto s = service();
  if (!s) return std::unexpected(s.error());
  std::string_view bytes = secret.expose();
  // The length is passed explicitly, so a secret containing a NUL byte is stored whole.
  std::unique_ptr<SecretValue, ValueFree> value(
      secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain"));
  // The label is for people looking through their keychain; get() and remove() go by the
  // attributes alone.
  std::string label = "vantle: " + *u;
  auto attrs = attributes(*u);
  GError* error = nullptr;
  if (!secret_service_store_sync(s->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                 nullptr, &error)) {
    return std::unexpected(failure(error, "the keychain refused to store the entry"));
  }
  return {};
}

std::expected<std::optional<base::Secret>, KeychainError> OsKeychain::get(std::string_view user) {
  auto u = user_text(user);
  if (!u) return std::unexpected(u.error());
  auto s = service();
  if (!s) return std::unexpected(s.error());
  auto attrs = attributes(*u);
  GError* error = nullptr;
  std::unique_ptr<SecretValue, ValueFree> value(
      secret_service_lookup_sync(s->get(), schema(), attrs.get(), nullptr, &error));
  // A null value means either a failure or no entry, and only `error` tells them apart, so it has
  // to be tested first.
  if (error) return std::unexpected(failure(error, "the keychain lookup failed"));
  if (!value) return std::optional<base::Secret>{};
  gsize length = 0;
  // The bytes belong to `value`, so they are copied into the Secret before it is released on
  // return.
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<base::Secret>{base::Secret(std::string(bytes, length))};
}

// Only a missing entry counts as success; a name that user_text() refuses or an unreachable
// service is still an error.
std::expected<void, KeychainError> OsKeychain::remove(std::string_view user) {
  auto u = user_text(user);
  if (!u) return std::unexpected(u.error());
  auto s = service();
  if (!s) return std::unexpected(s.error());
  auto attrs = attributes(*u);
  GError* error = nullptr;
  // FALSE without an error: nothing matched, which counts as removed.
  if (!secret_service_clear_sync(s->get(), schema(), attrs.get(), nullptr, &error) && error) {
    return std::unexpected(failure(error, "the keychain refused to delete the entry"));
  }
  return {};
}

}  // namespace vantle::platform
