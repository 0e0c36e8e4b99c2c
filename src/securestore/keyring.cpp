#include "securestore/keyring.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace quorvel::securestore::detail {

const Err ErrNoSecretService = Err::New("no secret service answered");

Key::~Key() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

namespace {

const SecretSchema* keySchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = KeySchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {KeyAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// A GCancellable that a watchdog thread cancels when the limit passes: the
// libsecret calls block, and a missing or stuck Secret Service must not hang
// the caller.
class CancelAfter {
 public:
  explicit CancelAfter(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), watchdog_([this, limit] { watch(limit); }) {}
  ~CancelAfter() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;

  GCancellable* get() const { return cancellable_; }
  bool timedOut() {
    std::lock_guard lock(mu_);
    return timedOut_;
  }

 private:
  void watch(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [this] { return finished_; })) return;
    timedOut_ = true;
    g_cancellable_cancel(cancellable_);
  }

  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  bool timedOut_ = false;
  std::thread watchdog_;  // last: starts once the rest is ready
};

// The failure of one libsecret call as an error (frees `error`).
Err serviceError(const char* what, GError* error, CancelAfter& limit) {
  std::string text = what;
  if (limit.timedOut()) {
    text += ": the secret service did not answer in time";
  } else if (error != nullptr && error->message != nullptr) {
    text += ": ";
    text += error->message;
  }
  if (error != nullptr) g_error_free(error);
  return Err::New(text);
}

// Makes sure the Secret Service answers at all before any item call, so an
// absent service fails within ConnectTimeout.
Status reachService() {
  CancelAfter limit(ConnectTimeout);
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, limit.get(), &error);
  if (service == nullptr) {
    return fail(Err::WithCause(serviceError("secret service unavailable", error, limit).text(), ErrNoSecretService));
  }
  g_object_unref(service);
  return {};
}

Result<std::optional<Key>> lookupReached() {
  CancelAfter limit(ItemTimeout);
  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookup_binary_sync(keySchema(), limit.get(), &error, KeyAttribute, KeyAttributeValue, nullptr);
  if (error != nullptr) return fail(serviceError("read protection key", error, limit));
  if (value == nullptr) return std::optional<Key>();
  gsize length = 0;
  const gchar* secret = secret_value_get(value, &length);
  std::optional<Key> key;
  if (length == Key::Size) {
    key.emplace();
    std::memcpy(key->data(), secret, Key::Size);
  }
  secret_value_unref(value);
  if (!key) return fail("the stored protection key is malformed");
  return key;
}

Status storeReached(const Key& key) {
  CancelAfter limit(ItemTimeout);
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(key.data()), Key::Size, "application/octet-stream");
  GError* error = nullptr;
  gboolean ok =
      secret_password_store_binary_sync(keySchema(), SECRET_COLLECTION_DEFAULT, "Quorvel Port Relay protection key",
                                        value, limit.get(), &error, KeyAttribute, KeyAttributeValue, nullptr);
  secret_value_unref(value);
  if (!ok) return fail(serviceError("store protection key", error, limit));
  return {};
}

// Key creation is a look-up followed by a store: one at a time in this
// process, so two first uses cannot store two different keys.
std::mutex keyMu;

// The same across the user's processes: an advisory lock on a file in the
// user's runtime folder (or, without one, a per-user file in the temporary
// folder), held while a missing key is created.
class CreationLock {
 public:
  CreationLock() {
    std::string path;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (runtime != nullptr && *runtime == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) {
      path = std::string(runtime) + "/quorvel-port-relay-key.lock";
    } else {
      const char* tmp = std::getenv("TMPDIR");
      path = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/quorvel-port-relay-key-" +
             std::to_string(::getuid()) + ".lock";
    }
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // A file of another user is not ours to lock on.
    if (::fstat(fd_, &st) != 0 || st.st_uid != ::getuid()) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~CreationLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  CreationLock(const CreationLock&) = delete;
  CreationLock& operator=(const CreationLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

Result<std::optional<Key>> lookupKey() {
  std::lock_guard lock(keyMu);
  if (auto st = reachService(); !st) return fail(st.error());
  return lookupReached();
}

Result<Key> lookupOrCreateKey() {
  std::lock_guard lock(keyMu);
  if (auto st = reachService(); !st) return fail(st.error());
  auto existing = lookupReached();
  if (!existing) return fail(existing.error());
  if (*existing) return **existing;

  // Storing replaces an item with the same attributes, so two processes that
  // both found no key must not both store one: the second would orphan what
  // the first already protected.
  CreationLock creating;
  existing = lookupReached();
  if (!existing) return fail(existing.error());
  if (*existing) return **existing;
  Key fresh;
  if (RAND_priv_bytes(fresh.data(), Key::Size) != 1) return fail("no random key available");
  if (auto st = storeReached(fresh); !st) return fail(st.error());
  return fresh;
}

}  // namespace quorvel::securestore::detail
