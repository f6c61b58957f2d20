#include "auth_secure/secret_store.hpp"

#include <libsecret/secret.h>

namespace velmora::auth_secure {
namespace {

const SecretSchema* token_schema() {
  static const SecretSchema schema = {
      "app.velmora.AuthToken",
      SECRET_SCHEMA_NONE,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"token", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string take_error(GError* error) {
  std::string text = "secret store: ";
  text += (error && error->message) ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> secret_lookup(const std::string& application,
                                                                    const std::string& token_name) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_nonpageable_sync(token_schema(), nullptr, &error, "application",
                                                          application.c_str(), "token", token_name.c_str(),
                                                          nullptr);
  if (error) {
    if (secret) secret_password_free(secret);
    return std::unexpected(take_error(error));
  }
  if (!secret) return std::optional<std::string>{};
  std::optional<std::string> value{std::string(secret)};
  secret_password_free(secret);  // wipes before freeing
  return value;
}

std::expected<void, std::string> secret_store(const std::string& application, const std::string& token_name,
                                              const std::string& label, const std::string& secret) {
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                           nullptr, &error, "application", application.c_str(), "token",
                                           token_name.c_str(), nullptr);
  if (!ok || error) return std::unexpected(take_error(error));
  return {};
}

std::expected<void, std::string> secret_clear(const std::string& application, const std::string& token_name) {
  GError* error = nullptr;
  // FALSE without an error means there was nothing to delete.
  secret_password_clear_sync(token_schema(), nullptr, &error, "application", application.c_str(), "token",
                             token_name.c_str(), nullptr);
  if (error) return std::unexpected(take_error(error));
  return {};
}

}  // namespace velmora::auth_secure
