#include "internal/utils/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <optional>
#include <string>

namespace utils {

namespace {

constexpr size_t kMaxPasswordBytes = 72;
constexpr int kCost = 10;
constexpr size_t kSaltBytes = 16;
constexpr size_t kSaltChars = 22;
constexpr size_t kHashChars = 31;
constexpr size_t kMinHashText = 59;  // "$2$NN$" + salt + hash
constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Runs bcrypt on `setting` ("$2b$NN$" + 22 salt characters). The "2b" variant is plain
// bcrypt; "2a" in the library adds a countermeasure for one historic bug that would make
// our hashes differ from everyone else's for some 8-bit passwords, so the stored "2a" label
// is only a label and the computation is always the plain one. Fails for a password holding
// a NUL byte, which the C interface would silently cut short.
std::optional<std::string> bcrypt(std::string_view password, const std::string& setting) {
  if (password.find('\0') != std::string_view::npos) return std::nullopt;
  // bcrypt reads at most 72 key bytes; longer input hashes like its first 72 bytes.
  const std::string phrase(password.substr(0, kMaxPasswordBytes));
  // One work area per thread, wiped after each use, so a hash allocates nothing and never
  // takes the malloc arena lock that the I/O threads need too. A buffer: nothing in it
  // carries from one hash to the next.
  thread_local crypt_data data{};
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), &data, sizeof(crypt_data));
  std::optional<std::string> result;
  if (out != nullptr && out[0] != '*') result.emplace(out);
  OPENSSL_cleanse(&data, sizeof data);
  return result;
}

std::string openSSLError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::expected<std::string, std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return std::unexpected(std::string("bcrypt: password length exceeds 72 bytes"));
  }
  if (password.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("bcrypt: password contains a NUL byte"));
  }
  std::array<unsigned char, kSaltBytes> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return std::unexpected("crypto/rand: " + openSSLError());
  }
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn("$2b$", kCost, reinterpret_cast<const char*>(random.data()),
                       static_cast<int>(random.size()), setting.data(),
                       static_cast<int>(setting.size())) == nullptr) {
    return std::unexpected(std::string("bcrypt: cannot build salt"));
  }
  auto hash = bcrypt(password, setting.data());
  if (!hash || hash->size() != 60) {
    return std::unexpected(std::string("bcrypt: hashing failed"));
  }
  (*hash)[2] = 'a';
  return *hash;
}

// Accepts "$2$", "$2a$" (any minor letter), a two-digit cost 4..31, then 22 salt and 31 hash
// characters; anything else reads as a wrong password.
bool CheckPassword(std::string_view password, std::string_view hash) {
  if (hash.size() < kMinHashText || hash[0] != '$' || hash[1] != '2') return false;
  size_t pos = 2;
  if (hash[pos] != '$') {
    if (!isLetter(hash[pos])) return false;
    ++pos;
  }
  if (hash[pos] != '$') return false;
  ++pos;
  if (hash.size() < pos + 3 || !isDigit(hash[pos]) || !isDigit(hash[pos + 1]) ||
      hash[pos + 2] != '$') {
    return false;
  }
  const int cost = (hash[pos] - '0') * 10 + (hash[pos + 1] - '0');
  if (cost < 4 || cost > 31) return false;
  pos += 3;
  if (hash.size() != pos + kSaltChars + kHashChars) return false;
  const std::string_view salt = hash.substr(pos, kSaltChars);
  const std::string_view stored = hash.substr(pos + kSaltChars);
  if (salt.find_first_not_of(kBcryptAlphabet) != std::string_view::npos) return false;

  std::string setting = "$2b$";
  setting.append(hash.substr(pos - 3, 2)).push_back('$');
  setting.append(salt);
  auto computed = bcrypt(password, setting);
  if (!computed || computed->size() != setting.size() + kHashChars) return false;
  const std::string_view fresh = std::string_view(*computed).substr(setting.size());
  return CRYPTO_memcmp(fresh.data(), stored.data(), kHashChars) == 0;
}

}  // namespace utils
