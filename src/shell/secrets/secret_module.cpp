// The secrets module: the user interface's access token in the Secret
// Service through libsecret, keyed by the UI's session key.
#include <libsecret/secret.h>

#include <cstring>

#include "shell/secrets/secret_module_abi.h"

namespace {

// Without the DONT_MATCH_NAME flag libsecret matches the schema name too, so renaming it would
// hide secrets already stored. The null entry ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema value = {
      "com.corvanta.desktop.beta.session",
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

// Takes ownership of gerror, which may be null. The message can point into it, so it is freed only
// after the copy.
int failed(GError* gerror, char* error, size_t size, const char* fallback) {
  const char* message = gerror != nullptr && gerror->message != nullptr ? gerror->message : fallback;
  // Guards size - 1 against wrapping at 0. A 256-byte buffer takes up to 255 characters and the
  // terminator that strncpy omits when it cuts a longer message.
  if (size > 0) {
    std::strncpy(error, message, size - 1);
    error[size - 1] = '\0';
  }
  if (gerror != nullptr) g_error_free(gerror);
  return -1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int corvanta_secret_abi_version(void) {
  return CORVANTA_SECRET_ABI_VERSION;
}

__attribute__((visibility("default"))) int corvanta_secret_store(const char* key, const char* value,
                                                                 char* error, size_t error_size) {
  GError* gerror = nullptr;
  // The attributes are variadic name and value pairs; the last nullptr ends them.
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Corvanta sign-in",
                                               value, nullptr, &gerror, "key", key, nullptr);
  if (!stored) return failed(gerror, error, error_size, "the secret could not be stored");
  return 0;
}

__attribute__((visibility("default"))) int corvanta_secret_lookup(
    const char* key, void (*found)(void* context, const char* value), void* context, char* error,
    size_t error_size) {
  GError* gerror = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &gerror, "key", key, nullptr);
  // A null value means either an error or nothing stored, so the error has to be checked first.
  if (gerror != nullptr) return failed(gerror, error, error_size, "the secret could not be read");
  if (value == nullptr) return 0;
  found(context, value);
  secret_password_free(value);
  return 1;
}

__attribute__((visibility("default"))) int corvanta_secret_clear(const char* key, char* error,
                                                                 size_t error_size) {
  GError* gerror = nullptr;
  // The result is ignored because it is also false when there was nothing to remove; only gerror
  // tells a failure.
  secret_password_clear_sync(schema(), nullptr, &gerror, "key", key, nullptr);
  if (gerror != nullptr) return failed(gerror, error, error_size, "the secret could not be removed");
  return 0;
}

}  // extern "C"
