#include "dblib/codec/page_cipher.h"

#include "dblib/base/shortcuts.h"
#include "dblib/base/worker_pool.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace dblib {
namespace {

constexpr CipherParams k_v4{4096, 80, 256000, true, 64};
constexpr CipherParams k_v3{1024, 48, 64000, false, 20};
constexpr std::size_t k_key_size = 32;
constexpr std::uint8_t k_hmac_salt_mask = 0x3a;

[[noreturn]] void crypto_failure(const char* what) {
  throw std::runtime_error(std::string("cryptographic library failure: ") + what);
}

// Page IVs come from the system's generator a few hundred at a time: one
// RAND_bytes call per page costs a system call of its own (OpenSSL checks for
// a fork on every call), 25,000 of them in a large commit. A forked child
// drops what its parent drew, so that the two never use the same IVs.
std::atomic<std::uint64_t> g_fork_generation{0};

void next_iv(std::uint8_t* out) {
  static const bool registered = [] {
    if (pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); }) != 0) {
      crypto_failure("fork handler for the IV pool");
    }
    return true;
  }();
  (void)registered;
  struct Pool {
    std::array<std::uint8_t, 256 * k_iv_size> bytes{};
    std::size_t used = 256 * k_iv_size;
    std::uint64_t generation = 0;
  };
  thread_local Pool pool;
  const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (pool.used == pool.bytes.size() || pool.generation != generation) {
    random_bytes(pool.bytes.data(), pool.bytes.size());
    pool.used = 0;
    pool.generation = generation;
  }
  std::memcpy(out, pool.bytes.data() + pool.used, k_iv_size);
  pool.used += k_iv_size;
}

const EVP_MD* digest_of(const CipherParams& p) { return p.sha512 ? EVP_sha512() : EVP_sha1(); }

using KeyBytes = std::array<std::uint8_t, k_key_size>;

void pbkdf2(const CipherParams& p, const void* secret, std::size_t secret_size,
            const std::uint8_t* salt, int iterations, KeyBytes& out) {
  if (PKCS5_PBKDF2_HMAC(static_cast<const char*>(secret), static_cast<int>(secret_size), salt,
                        static_cast<int>(k_salt_size), iterations, digest_of(p),
                        static_cast<int>(out.size()), out.data()) != 1) {
    crypto_failure("PBKDF2");
  }
}

}  // namespace

const CipherParams& cipher_params(CipherProfile profile) {
  return profile == CipherProfile::sqlcipher4 ? k_v4 : k_v3;
}

struct PageCipher::Contexts {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* mac_ctx = nullptr;
  // The last page decrypt() authenticated on this thread (or that
  // remember_decrypted() named): its number, its stored image and its
  // plaintext (see encrypt).
  std::uint32_t last_pgno = 0;
  std::vector<std::uint8_t> last_stored;
  std::vector<std::uint8_t> last_plain;
  ~Contexts() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_MAC_CTX_free(mac_ctx);
    EVP_MAC_free(mac);
  }
};

namespace {
std::atomic<std::uint64_t> next_serial{1};
}  // namespace

PageCipher::PageCipher(CipherProfile profile, const std::string& passphrase, const Salt& salt)
    : params_(cipher_params(profile)),
      salt_(salt),
      serial_(next_serial.fetch_add(1)),
      ctx_(std::make_unique<Contexts>()) {
  KeyBytes key{};
  KeyBytes hmac_key{};
  pbkdf2(params_, passphrase.data(), passphrase.size(), salt_.data(), params_.kdf_iterations, key);
  Salt hmac_salt = salt_;
  for (auto& b : hmac_salt) b ^= k_hmac_salt_mask;
  pbkdf2(params_, key.data(), key.size(), hmac_salt.data(), 2, hmac_key);

  // Keep one keyed context per direction; each page only resets the IV.
  ctx_->enc = EVP_CIPHER_CTX_new();
  ctx_->dec = EVP_CIPHER_CTX_new();
  if (!ctx_->enc || !ctx_->dec) crypto_failure("cipher context");
  if (EVP_EncryptInit_ex(ctx_->enc, EVP_aes_256_cbc(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx_->dec, EVP_aes_256_cbc(), nullptr, key.data(), nullptr) != 1) {
    crypto_failure("AES key setup");
  }
  EVP_CIPHER_CTX_set_padding(ctx_->enc, 0);
  EVP_CIPHER_CTX_set_padding(ctx_->dec, 0);

  ctx_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!ctx_->mac) crypto_failure("HMAC");
  ctx_->mac_ctx = EVP_MAC_CTX_new(ctx_->mac);
  if (!ctx_->mac_ctx) crypto_failure("HMAC context");
  char digest_name[16];
  std::strcpy(digest_name, params_.sha512 ? "SHA512" : "SHA1");
  OSSL_PARAM mac_params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx_->mac_ctx, hmac_key.data(), hmac_key.size(), mac_params) != 1) {
    crypto_failure("HMAC key setup");
  }
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(hmac_key.data(), hmac_key.size());
}

PageCipher::~PageCipher() = default;

PageCipher::Contexts& PageCipher::contexts() const {
  // Keyed by the cipher's serial number, not its address: a cipher made
  // later at the same address must not find another key's contexts.
  thread_local std::unordered_map<std::uint64_t, std::unique_ptr<Contexts>> mine;
  auto& slot = mine[serial_];
  if (!slot) {
    auto copy = std::make_unique<Contexts>();
    copy->enc = EVP_CIPHER_CTX_new();
    copy->dec = EVP_CIPHER_CTX_new();
    if (!copy->enc || !copy->dec || EVP_CIPHER_CTX_copy(copy->enc, ctx_->enc) != 1 ||
        EVP_CIPHER_CTX_copy(copy->dec, ctx_->dec) != 1) {
      crypto_failure("cipher context");
    }
    copy->mac_ctx = EVP_MAC_CTX_dup(ctx_->mac_ctx);
    if (!copy->mac_ctx) crypto_failure("HMAC context");
    slot = std::move(copy);
  }
  return *slot;
}

void PageCipher::page_hmac(Contexts& ctx, std::uint32_t pgno, const std::uint8_t* region,
                           std::size_t region_size, std::uint8_t* mac_out) {
  // The MAC covers the encrypted region and the IV that follows it, then the
  // page number as four little-endian bytes.
  const std::uint8_t pgno_le[4] = {
      static_cast<std::uint8_t>(pgno), static_cast<std::uint8_t>(pgno >> 8),
      static_cast<std::uint8_t>(pgno >> 16), static_cast<std::uint8_t>(pgno >> 24)};
  std::uint8_t full[EVP_MAX_MD_SIZE];
  std::size_t full_size = 0;
  if (EVP_MAC_init(ctx.mac_ctx, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(ctx.mac_ctx, region, region_size + k_iv_size) != 1 ||
      EVP_MAC_update(ctx.mac_ctx, pgno_le, sizeof pgno_le) != 1 ||
      EVP_MAC_final(ctx.mac_ctx, full, &full_size, sizeof full) != 1 ||
      full_size != params_.hmac_size) {
    crypto_failure("HMAC");
  }
  std::memcpy(mac_out, full, params_.hmac_size);
}

void PageCipher::encrypt(std::uint32_t pgno, const std::uint8_t* plain, std::uint8_t* out) {
  const std::size_t start = pgno == 1 ? k_salt_size : 0;
  const std::size_t end = params_.page_size - params_.reserve;
  Contexts& ctx = contexts();
  // A page written back exactly as it was just read keeps the image it was
  // read from, which is a valid encryption of that content for that page
  // under these keys. A checkpoint copies every WAL frame to the main file
  // this way, so each of its pages is encrypted once instead of twice.
  // Plain path (shortcuts off): every page encrypted afresh.
  if (shortcuts_on() && ctx.last_pgno == pgno &&
      std::memcmp(ctx.last_plain.data() + start, plain + start, end - start) == 0) {
    std::memcpy(out, ctx.last_stored.data(), params_.page_size);
    return;
  }
  std::uint8_t* iv = out + end;
  std::memset(out + end, 0, params_.reserve);
  next_iv(iv);
  int written = 0;
  int final_written = 0;
  if (EVP_EncryptInit_ex(ctx.enc, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(ctx.enc, out + start, &written, plain + start,
                        static_cast<int>(end - start)) != 1 ||
      EVP_EncryptFinal_ex(ctx.enc, out + start + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != end - start) {
    crypto_failure("AES encryption");
  }
  page_hmac(ctx, pgno, out + start, end - start, iv + k_iv_size);
  if (pgno == 1) std::memcpy(out, salt_.data(), k_salt_size);
}

bool PageCipher::decrypt(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out) {
  Contexts& ctx = contexts();
  ctx.last_pgno = 0;
  bool authenticated = false;
  if (!decrypt_with(ctx, pgno, in, out, &authenticated)) return false;
  if (authenticated) remember_decrypted(pgno, in, out);
  return true;
}

void PageCipher::encrypt_run(std::size_t count, const std::uint32_t* pgnos, const std::uint8_t* plain,
                             std::size_t plain_stride, std::uint8_t* out, std::size_t out_stride) {
  const std::size_t parts = std::min(worker_lanes(), count);
  std::vector<std::exception_ptr> failures(parts);
  run_parts(parts, [&](std::size_t part) {
    try {
      for (std::size_t i = part * count / parts; i < (part + 1) * count / parts; ++i) {
        encrypt(pgnos[i], plain + i * plain_stride, out + i * out_stride);
      }
    } catch (...) {
      failures[part] = std::current_exception();
    }
  });
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

void PageCipher::decrypt_run(std::uint32_t first_pgno, std::size_t count, const std::uint8_t* in,
                             std::uint8_t* out, bool* ok) {
  const std::size_t page = params_.page_size;
  const std::size_t parts = std::min(worker_lanes(), count);
  run_parts(parts, [&](std::size_t part) {
    Contexts& ctx = contexts();
    for (std::size_t i = part * count / parts; i < (part + 1) * count / parts; ++i) {
      const auto pgno = static_cast<std::uint32_t>(first_pgno + i);
      try {
        ok[i] = decrypt_with(ctx, pgno, in + i * page, out + i * page);
      } catch (...) {
        ok[i] = false;  // the caller reads the page again on its own and reports it
      }
    }
  });
}

void PageCipher::decrypt_each(std::size_t count, const std::uint32_t* pgnos, const std::uint8_t* in,
                              std::size_t in_stride, std::uint8_t* out, bool* ok, bool* authenticated) {
  const std::size_t page = params_.page_size;
  const std::size_t parts = std::min(worker_lanes(), count);
  run_parts(parts, [&](std::size_t part) {
    Contexts& ctx = contexts();
    for (std::size_t i = part * count / parts; i < (part + 1) * count / parts; ++i) {
      authenticated[i] = false;
      try {
        ok[i] = decrypt_with(ctx, pgnos[i], in + i * in_stride, out + i * page, &authenticated[i]);
      } catch (...) {
        ok[i] = false;  // the caller reads the page again on its own and reports it
      }
    }
  });
}

void PageCipher::remember_decrypted(std::uint32_t pgno, const std::uint8_t* stored, const std::uint8_t* plain) {
  Contexts& ctx = contexts();
  const std::size_t size = params_.page_size;
  ctx.last_stored.assign(stored, stored + size);
  // The salt at the start of page 1 is outside its HMAC: the image kept has
  // these keys' own, whatever the one read held (a damaged WAL frame), or
  // writing it back would give the file other keys.
  if (pgno == 1) std::memcpy(ctx.last_stored.data(), salt_.data(), k_salt_size);
  ctx.last_plain.assign(plain, plain + size);
  ctx.last_pgno = pgno;
}

bool PageCipher::authenticate(std::uint32_t pgno, const std::uint8_t* in) {
  const std::size_t start = pgno == 1 ? k_salt_size : 0;
  const std::size_t end = params_.page_size - params_.reserve;
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  page_hmac(contexts(), pgno, in + start, end - start, mac);
  return CRYPTO_memcmp(mac, in + end + k_iv_size, params_.hmac_size) == 0;
}

bool PageCipher::decrypt_with(Contexts& ctx, std::uint32_t pgno, const std::uint8_t* in,
                              std::uint8_t* out, bool* authenticated) {
  const std::size_t size = params_.page_size;
  const std::size_t start = pgno == 1 ? k_salt_size : 0;
  const std::size_t end = size - params_.reserve;
  const std::uint8_t* iv = in + end;
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  page_hmac(ctx, pgno, in + start, end - start, mac);
  if (CRYPTO_memcmp(mac, iv + k_iv_size, params_.hmac_size) != 0) {
    std::memset(out, 0, size);
    // A page that was never written reads as zeros.
    return std::all_of(in, in + size, [](std::uint8_t b) { return b == 0; });
  }
  int written = 0;
  int final_written = 0;
  if (EVP_DecryptInit_ex(ctx.dec, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_DecryptUpdate(ctx.dec, out + start, &written, in + start,
                        static_cast<int>(end - start)) != 1 ||
      EVP_DecryptFinal_ex(ctx.dec, out + start + written, &final_written) != 1) {
    crypto_failure("AES decryption");
  }
  std::memcpy(out + end, in + end, params_.reserve);
  if (pgno == 1) std::memcpy(out, "SQLite format 3", k_salt_size);  // with its NUL
  if (authenticated != nullptr) *authenticated = true;
  return true;
}

std::shared_ptr<PageCipher> shared_cipher(CipherProfile profile, const std::string& passphrase,
                                          const Salt& salt) {
  // Keyed by a digest of the passphrase, so the cache holds no copy of it.
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> pass_digest{};
  SHA256(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(),
         pass_digest.data());
  using Key = std::tuple<CipherProfile, Salt, std::array<std::uint8_t, SHA256_DIGEST_LENGTH>>;
  static std::mutex mutex;
  static std::map<Key, std::shared_ptr<PageCipher>> cache;
  std::lock_guard lock(mutex);
  auto& slot = cache[Key{profile, salt, pass_digest}];
  if (!slot) slot = std::make_shared<PageCipher>(profile, passphrase, salt);
  return slot;
}

void random_bytes(std::uint8_t* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) crypto_failure("random bytes");
}

}  // namespace dblib
