/*
 * Seals text with ChaCha20-Poly1305 under a 32-byte key kept in a file of the current user. A
 * sealed value is the marker followed by the base64 of nonce, ciphertext and tag; unsealing splits
 * it the same way and returns text only if the tag verifies. Creating a key ends by opening the
 * file like any existing one, so processes that race to create it end up with the same key.
 */
#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/base64.hpp"
#include "base/paths.hpp"
#include "base/socket.hpp"

namespace corvane {
namespace fs = std::filesystem;
namespace {

// The cipher's nonce and tag sizes. Five bytes of text make 12 + 5 + 16 = 33 bytes before base64.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The marker is authenticated too, so a value cannot be re-labelled as another version.
const unsigned char* aad() { return reinterpret_cast<const unsigned char*>(kSealedMarker.data()); }

// A read may return fewer bytes than asked or be interrupted by a signal, so it goes on until the
// buffer is full; an earlier end of file is an error.
Result<void> read_exact(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error("reading key file"));
    if (n == 0) return fail("key file is too short");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error("writing key file"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Looks at the prefix only; whether the value opens is known after unseal.
bool is_sealed(std::string_view text) { return text.starts_with(kSealedMarker); }

std::optional<fs::path> user_key_file() {
  auto data = app_data_dir();
  if (!data) return std::nullopt;
  return *data / "keys" / "secrets.key";
}

Result<SecretKey> SecretKey::open(const fs::path& key_file) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. The checks below use the
  // descriptor, so they apply to the very file that is read, even if the path is replaced
  // meanwhile.
  UniqueFd fd(::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_error(fmt::format("opening {}", key_file.string())));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error(fmt::format("checking {}", key_file.string())));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail("{} is not a key file of this user", key_file.string());
  }
  if (st.st_size != 32) return fail("{} does not hold a key", key_file.string());
  // Someone loosened its mode: close it again rather than refuse the user's own secrets.
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), 0600);
  SecretKey key;
  if (auto read = read_exact(fd.get(), key.key_.data(), key.key_.size()); !read) return std::unexpected(read.error());
  return key;
}

Result<SecretKey> SecretKey::open_or_create(const fs::path& key_file) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as present and is
  // refused by open. A status error also goes there and is reported, rather than leading to a new
  // key.
  if (fs::symlink_status(key_file, ec).type() != fs::file_type::not_found) return open(key_file);

  const fs::path dir = key_file.parent_path();
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  std::array<std::uint8_t, 32> fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return fail("no random bytes for a new key");

  // Written in full under a unique name, then linked into place: link() fails when another
  // process created the key first, and nobody ever sees a half-written key.
  std::string temp = (dir / (key_file.filename().string() + ".new-XXXXXX")).string();
  // Replaces the six X's in temp with a unique suffix and creates the file with mode 0600.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(errno_error(fmt::format("creating a key file in {}", dir.string())));
  auto written = write_all(fd.get(), fresh.data(), fresh.size());
  // Wiped whether or not the write succeeded; the key is read back from the file at the end.
  OPENSSL_cleanse(fresh.data(), fresh.size());
  // The content reaches the disk before the final name exists, so a crash cannot leave that name
  // on an incomplete key.
  if (written && ::fsync(fd.get()) != 0) written = std::unexpected(errno_error("syncing key file"));
  fd.reset();
  // EEXIST counts as success: the other process's key stands, and this one is discarded with the
  // temporary file.
  if (written && ::link(temp.c_str(), key_file.c_str()) != 0 && errno != EEXIST) {
    written = std::unexpected(errno_error(fmt::format("creating {}", key_file.string())));
  }
  ::unlink(temp.c_str());
  if (!written) return std::unexpected(written.error());
  // Makes the new directory entry durable too; a failure here is ignored, since the key is already
  // usable.
  if (UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd) (void)::fsync(dir_fd.get());
  return open(key_file);
}

Result<std::string> SecretKey::seal(std::string_view plain) const {
  std::vector<std::uint8_t> out(kNonceBytes + plain.size() + kTagBytes);
  // Each value gets a fresh nonce, because reusing one under the same key would break the cipher's
  // secrecy. It is stored in front, as unseal needs it.
  if (RAND_bytes(out.data(), kNonceBytes) != 1) return fail("no random bytes for a nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  // The order matters: key and nonce, then the marker with a null output so that it is only
  // authenticated, then the text, and the tag once the final call has completed it.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key_.data(), out.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad(), static_cast<int>(kSealedMarker.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceBytes, &length,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceBytes + length, &length) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagBytes, out.data() + kNonceBytes + plain.size()) == 1;
  if (!ok) return fail("sealing failed");
  return std::string(kSealedMarker) + base64_encode(out);
}

Result<std::string> SecretKey::unseal(std::string_view sealed) const {
  if (!is_sealed(sealed)) return fail("not a sealed value");
  auto bytes = base64_decode(sealed.substr(kSealedMarker.size()));
  // The minimum is 12 + 16 = 28 bytes, which is a sealed empty text; anything shorter would make
  // the subtraction below wrap around.
  if (!bytes || bytes->size() < kNonceBytes + kTagBytes) return fail("malformed sealed value");
  const std::size_t cipher_size = bytes->size() - kNonceBytes - kTagBytes;
  std::string plain(cipher_size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  // Mirrors seal, except that the expected tag is set before the final call, which does the
  // comparison.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key_.data(), bytes->data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad(), static_cast<int>(kSealedMarker.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                        bytes->data() + kNonceBytes, static_cast<int>(cipher_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagBytes,
                          bytes->data() + kNonceBytes + cipher_size) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &length) == 1;
  if (!ok) {
    // The text was decrypted before the tag was checked, so the unverified bytes are wiped and not
    // returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("sealed value does not open with this user's key");
  }
  return plain;
}

}  // namespace corvane
