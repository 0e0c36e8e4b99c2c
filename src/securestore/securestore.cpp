#include "securestore/securestore.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "securestore/keyfile.h"
#include "securestore/keyring.h"

namespace quorvel::securestore {

namespace {

// Sealed layout: version (1 byte) | nonce (12) | ciphertext | tag (16). The
// version byte is also authenticated.
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newCtx() {
  return CipherCtx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
}

Result<Bytes> seal(const detail::Key& key, std::span<const std::uint8_t> plain) {
  if (plain.size() > static_cast<std::size_t>(INT_MAX) - kOverhead) return fail("payload too large");
  Bytes out(kOverhead + plain.size());
  out[0] = kVersion;
  std::uint8_t* nonce = out.data() + 1;
  std::uint8_t* cipher = nonce + kNonceSize;
  std::uint8_t* tag = cipher + plain.size();
  if (RAND_bytes(nonce, kNonceSize) != 1) return fail("no random nonce available");

  CipherCtx ctx = newCtx();
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.data(), 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return fail("encryption failed");
  }
  return out;
}

Result<Bytes> open(const detail::Key& key, std::span<const std::uint8_t> sealed) {
  const std::uint8_t* nonce = sealed.data() + 1;
  const std::uint8_t* cipher = nonce + kNonceSize;
  const std::size_t cipherSize = sealed.size() - kOverhead;
  const std::uint8_t* tag = cipher + cipherSize;
  Bytes plain(cipherSize);

  CipherCtx ctx = newCtx();
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, sealed.data(), 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher, static_cast<int>(cipherSize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<std::uint8_t*>(tag)) != 1) {
    return fail("decryption failed");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("the data was changed or protected for another user");
  }
  return plain;
}

// Runs `call` on a detached helper thread and waits for its result or for
// `ctx` to end, whichever comes first. The helper owns everything it touches
// (shared with the waiter), so it may outlive the caller.
template <typename T>
Result<T> abandonable(const Context& ctx, std::function<Result<T>()> call) {
  if (auto why = ctx.err()) return fail(*why);
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<T>> out;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, call = std::move(call)] {
    Result<T> r = call();
    std::lock_guard<std::mutex> g(shared->m);
    shared->out.emplace(std::move(r));
    shared->cv.notify_all();
  }).detach();
  Context::Callback onEnd = ctx.onCancel([shared] {
    std::lock_guard<std::mutex> g(shared->m);
    shared->cv.notify_all();
  });
  std::unique_lock<std::mutex> g(shared->m);
  shared->cv.wait(g, [&] { return shared->out.has_value() || ctx.done(); });
  if (shared->out) return std::move(*shared->out);
  return fail(*ctx.err());
}

// Which key sealed or opened data, for the notice.
enum class Protection { keyring, keyFile };

struct KeyInUse {
  detail::Key key;
  Protection protection;
  std::filesystem::path file;  // the key file, for Protection::keyFile
};

std::mutex noticeMu;
std::optional<Protection> reported;        // under noticeMu
std::optional<std::string> pendingNotice;  // under noticeMu

// Words the protection in use for the log, once per process and again when
// it changes (a Secret Service that appeared after the key file was used).
void noteProtection(Protection protection, const std::filesystem::path& file, bool sealing) {
  std::lock_guard<std::mutex> g(noticeMu);
  if (reported == protection) return;
  reported = protection;
  if (protection == Protection::keyring) {
    pendingNotice = "saved login protected by the Secret Service (keyring)";
  } else {
    pendingNotice =
        "saved login protected by a key file at " + file.string() + (sealing ? " (no Secret Service answered)" : "");
  }
}

// The Secret Service's key whenever the service answers; the key file only
// when none does.
Result<KeyInUse> keyForSealing() {
  auto fromService = detail::lookupOrCreateKey();
  if (fromService) return KeyInUse{*fromService, Protection::keyring, {}};
  if (!is(fromService.error(), detail::ErrNoSecretService)) return fail(fromService.error());
  auto path = detail::keyFilePath();
  if (!path) return fail(Err::WithCause(fromService.error().text() + "; " + path.error().text(), path.error()));
  auto fromFile = detail::readOrCreateKeyFile(*path);
  if (!fromFile) {
    return fail(Err::WithCause(fromService.error().text() + "; " + fromFile.error().text(), fromFile.error()));
  }
  return KeyInUse{*fromFile, Protection::keyFile, *path};
}

struct Opened {
  Bytes plain;
  Protection protection;
  std::filesystem::path file;
};

// Tries the key file first (a file read, where asking for an absent Secret
// Service can take seconds), then the Secret Service's key. Data sealed under
// either opens; no key is made up here.
Result<Opened> openWithAvailableKeys(std::span<const std::uint8_t> sealed) {
  std::optional<Err> fileProblem;
  bool triedFileKey = false;
  auto path = detail::keyFilePath();
  if (path) {
    auto fileKey = detail::readKeyFile(*path);
    if (!fileKey) {
      fileProblem = fileKey.error();
    } else if (*fileKey) {
      triedFileKey = true;
      if (auto plain = open(**fileKey, sealed)) return Opened{std::move(*plain), Protection::keyFile, *path};
    }
  }

  auto serviceKey = detail::lookupKey();
  if (serviceKey && *serviceKey) {
    auto plain = open(**serviceKey, sealed);
    if (!plain && fileProblem) {
      // The refused key file may be the one that sealed it.
      return fail(Err::WithCause(plain.error().text() + "; " + fileProblem->text(), *fileProblem));
    }
    if (!plain) return fail(plain.error());
    return Opened{std::move(*plain), Protection::keyring, {}};
  }
  const bool noService = !serviceKey && is(serviceKey.error(), detail::ErrNoSecretService);
  // A Secret Service that answered and failed may hold the right key.
  if (!serviceKey && !noService) return fail(serviceKey.error());
  if (triedFileKey) return fail("the data was changed or protected for another user");
  if (fileProblem) return fail(*fileProblem);
  if (noService) {
    const std::string where = path ? "at " + path->string() : "(" + path.error().text() + ")";
    return fail(Err::WithCause(serviceKey.error().text() + ", and there is no key file " + where, serviceKey.error()));
  }
  return fail("no protection key in the secret service");
}

Result<KeyInUse> keyForProtect(const Context* ctx) {
  if (ctx == nullptr) return keyForSealing();
  return abandonable<KeyInUse>(*ctx, [] { return keyForSealing(); });
}

Result<Opened> openForUnprotect(std::span<const std::uint8_t> sealed, const Context* ctx) {
  if (ctx == nullptr) return openWithAvailableKeys(sealed);
  // The helper may outlive this call: it works on its own copy.
  return abandonable<Opened>(*ctx,
                             [copy = Bytes(sealed.begin(), sealed.end())] { return openWithAvailableKeys(copy); });
}

Result<Bytes> protect(std::span<const std::uint8_t> plain, const Context* ctx) {
  if (plain.empty()) return fail("securestore: empty payload");
  auto key = keyForProtect(ctx);
  if (!key) return failWrap("securestore protect", key.error());
  auto out = seal(key->key, plain);
  if (!out) return failWrap("securestore protect", out.error());
  noteProtection(key->protection, key->file, /*sealing=*/true);
  return out;
}

Result<Bytes> unprotect(std::span<const std::uint8_t> sealed, const Context* ctx) {
  if (sealed.empty()) return fail("securestore: empty payload");
  if (sealed.size() < kOverhead || sealed[0] != kVersion) {
    return failWrap("securestore unprotect", Err::New("not data protected by this program"));
  }
  auto opened = openForUnprotect(sealed, ctx);
  if (!opened) return failWrap("securestore unprotect", opened.error());
  noteProtection(opened->protection, opened->file, /*sealing=*/false);
  return std::move(opened->plain);
}

}  // namespace

Result<Bytes> Protect(std::span<const std::uint8_t> plain) {
  return protect(plain, nullptr);
}

Result<Bytes> Unprotect(std::span<const std::uint8_t> sealed) {
  return unprotect(sealed, nullptr);
}

Result<Bytes> Protect(std::span<const std::uint8_t> plain, const Context& ctx) {
  return protect(plain, &ctx);
}

Result<Bytes> Unprotect(std::span<const std::uint8_t> sealed, const Context& ctx) {
  return unprotect(sealed, &ctx);
}

std::optional<std::string> TakeProtectionNotice() {
  std::lock_guard<std::mutex> g(noticeMu);
  return std::exchange(pendingNotice, std::nullopt);
}

}  // namespace quorvel::securestore
