#include "auth_secure/secret_store.hpp"

#include <libsecret/secret.h>

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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

bool is_timeout(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

// The value of `name` in the environment the program was started with. Libraries that start a
// bus of their own when there is none (X11 autolaunch) may name it in the live environment
// later; that bus belongs to no session.
std::optional<std::string> initial_env(std::string_view name) {
  std::ifstream in("/proc/self/environ", std::ios::binary);
  std::string entry;
  while (std::getline(in, entry, '\0'))
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return std::nullopt;
}

// A session bus named by the environment, or the user's bus socket in the runtime folder (where
// the bus library looks when the environment names none).
bool has_session_bus() {
  if (auto address = initial_env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return true;
  auto runtime = initial_env("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return false;
  struct stat st{};
  return ::stat((*runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// One look for the secret service: connecting to the session bus, starting the service when
// the bus knows how, and reading its collections (which never prompts).
struct Probe {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> error;
  GCancellable* cancel = g_cancellable_new();
  ~Probe() { g_object_unref(cancel); }
};

void run_probe(const std::shared_ptr<Probe>& probe) {
  GError* error = nullptr;
  GVariant* reply = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, probe->cancel, &error)) {
    reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                        "org.freedesktop.DBus.Properties", "Get",
                                        g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"),
                                        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, probe->cancel, &error);
    g_object_unref(bus);
  }
  std::optional<std::string> failure;
  if (reply) g_variant_unref(reply);
  else if (is_timeout(error)) {
    g_error_free(error);
    failure = std::string(kSecretServiceSilent);
  } else {
    failure = take_error(error);
  }
  std::lock_guard lock(probe->mutex);
  probe->error = std::move(failure);
  probe->done = true;
  probe->cv.notify_all();
}

// Whether the secret service answers within `limit`. The look runs on a thread of its own that
// is left to finish by itself when the time is up: not every wait inside it can be cancelled
// (the bus's greeting waits for the bus's own timeout).
std::expected<void, std::string> reach_service(std::chrono::milliseconds limit) {
  if (!has_session_bus()) return std::unexpected(std::string(kNoSessionBus));
  auto probe = std::make_shared<Probe>();
  std::thread([probe] { run_probe(probe); }).detach();
  std::unique_lock lock(probe->mutex);
  if (!probe->cv.wait_for(lock, limit, [&] { return probe->done; })) {
    g_cancellable_cancel(probe->cancel);
    return std::unexpected(std::string(kSecretServiceSilent));
  }
  if (probe->error) return std::unexpected(*probe->error);
  return {};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> secret_lookup(const std::string& application,
                                                                    const std::string& token_name,
                                                                    std::chrono::milliseconds answer_limit) {
  if (auto reached = reach_service(answer_limit); !reached) return std::unexpected(reached.error());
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
                                              const std::string& label, const std::string& secret,
                                              std::chrono::milliseconds answer_limit) {
  if (auto reached = reach_service(answer_limit); !reached) return std::unexpected(reached.error());
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                           nullptr, &error, "application", application.c_str(), "token",
                                           token_name.c_str(), nullptr);
  if (!ok || error) return std::unexpected(take_error(error));
  return {};
}

std::expected<void, std::string> secret_clear(const std::string& application, const std::string& token_name,
                                              std::chrono::milliseconds answer_limit) {
  if (auto reached = reach_service(answer_limit); !reached) return std::unexpected(reached.error());
  GError* error = nullptr;
  // FALSE without an error means there was nothing to delete.
  secret_password_clear_sync(token_schema(), nullptr, &error, "application", application.c_str(), "token",
                             token_name.c_str(), nullptr);
  if (error) return std::unexpected(take_error(error));
  return {};
}

}  // namespace velmora::auth_secure
