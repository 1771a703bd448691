#pragma once

#include "dblib/codec/cipher_profile.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dblib {

// The page layout and key derivation of one cipher profile.
struct CipherParams {
  std::size_t page_size;
  std::size_t reserve;     // bytes at the end of each page: IV, HMAC, padding
  int kdf_iterations;
  bool sha512;             // PBKDF2 and HMAC digest: SHA-512, else SHA-1
  std::size_t hmac_size;   // 64 for SHA-512, 20 for SHA-1
};

const CipherParams& cipher_params(CipherProfile profile);

inline constexpr std::size_t k_salt_size = 16;
inline constexpr std::size_t k_iv_size = 16;
using Salt = std::array<std::uint8_t, k_salt_size>;

// Encrypts and authenticates pages in SQLCipher's layout. The primitives
// (AES-256-CBC, HMAC, PBKDF2, random bytes) all come from OpenSSL's libcrypto;
// this class only arranges bytes the way the file format wants them. Safe
// to use from several threads at once.
class PageCipher {
 public:
  // Derives the keys from the passphrase and salt: the costly step, done
  // once per (profile, passphrase, salt) in a process (see shared_cipher).
  PageCipher(CipherProfile profile, const std::string& passphrase, const Salt& salt);
  ~PageCipher();
  PageCipher(const PageCipher&) = delete;
  PageCipher& operator=(const PageCipher&) = delete;

  const CipherParams& params() const noexcept { return params_; }
  const Salt& salt() const noexcept { return salt_; }

  // plain and out are page_size bytes each and may not overlap. Page 1 gets
  // the salt in place of SQLite's 16-byte magic. A page that this thread's
  // last decrypt() authenticated (or that remember_decrypted() named),
  // written back unchanged, gets the image it was read from.
  void encrypt(std::uint32_t pgno, const std::uint8_t* plain, std::uint8_t* out);

  // encrypt() for `count` pages spread over the worker threads: page i has
  // number pgnos[i], is read from plain + i * plain_stride and written to
  // out + i * out_stride.
  void encrypt_run(std::size_t count, const std::uint32_t* pgnos, const std::uint8_t* plain,
                   std::size_t plain_stride, std::uint8_t* out, std::size_t out_stride);

  // Checks the page's HMAC, then decrypts. false when the page does not
  // authenticate (damaged, or another key); out is then left zeroed. A page
  // of zeros (never written) decrypts to zeros, as SQLCipher does.
  bool decrypt(std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out);

  // decrypt() for `count` consecutive pages from first_pgno, spread over the
  // worker threads. in and out hold count pages each; ok[i] tells whether
  // page first_pgno + i authenticated. Not for page 1.
  void decrypt_run(std::uint32_t first_pgno, std::size_t count, const std::uint8_t* in,
                   std::uint8_t* out, bool* ok);

  // decrypt() for `count` pages spread over the worker threads: page i has
  // number pgnos[i] and is read from in + i * in_stride into
  // out + i * page_size. ok[i] is what decrypt() returns; authenticated[i]
  // tells a page that passed its HMAC from a page of zeros.
  void decrypt_each(std::size_t count, const std::uint32_t* pgnos, const std::uint8_t* in,
                    std::size_t in_stride, std::uint8_t* out, bool* ok, bool* authenticated);

  // What a decrypt() of `stored` into `plain` on this thread would have
  // remembered for encrypt(), for a page that decrypt_each() authenticated
  // on another thread.
  void remember_decrypted(std::uint32_t pgno, const std::uint8_t* stored, const std::uint8_t* plain);

  // Checks the page's HMAC and nothing else: no decryption, which a check of
  // every page of a file does not need. Unlike decrypt(), a page of zeros
  // does not authenticate: SQLCipher 4 refuses to read one (outside
  // auto-vacuum mode), so it is damage wherever SQLite would read it.
  bool authenticate(std::uint32_t pgno, const std::uint8_t* in);

 private:
  struct Contexts;
  // *authenticated (when given) is set when the page passed its HMAC, as
  // opposed to a blank page read as zeros.
  bool decrypt_with(Contexts& ctx, std::uint32_t pgno, const std::uint8_t* in, std::uint8_t* out,
                    bool* authenticated = nullptr);
  void page_hmac(Contexts& ctx, std::uint32_t pgno, const std::uint8_t* region,
                 std::size_t region_size, std::uint8_t* mac_out);
  // This thread's copy of ctx_: OpenSSL contexts are not shared between
  // threads, and one cipher serves every connection of the process.
  Contexts& contexts() const;

  CipherParams params_;
  Salt salt_;
  std::uint64_t serial_;
  // The keyed contexts; only copied after the constructor, never used.
  std::unique_ptr<Contexts> ctx_;
};

// One PageCipher per (profile, passphrase, salt) for the whole process, so
// the live file and its byte copies share a single key derivation.
std::shared_ptr<PageCipher> shared_cipher(CipherProfile profile, const std::string& passphrase,
                                          const Salt& salt);

// Fills the buffer from the system's secure random source.
void random_bytes(std::uint8_t* out, std::size_t size);

}  // namespace dblib
