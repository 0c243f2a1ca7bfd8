/*
 * Checks a detached Ed25519 signature over a whole package with OpenSSL. The key, the signature
 * and the package are loaded in that order, and the first one that fails ends the check with false
 * and a reason in why. On success why is left unchanged.
 */
#include "PackageSignature.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace refreshkit {
namespace {

constexpr size_t kSignatureBytes = 64;

}  // namespace

bool VerifyPackageSignature(const std::filesystem::path& package, const std::filesystem::path& sig,
                            const std::filesystem::path& publicKeyPem, std::string& why) {
  FILE* kf = std::fopen(publicKeyPem.c_str(), "rb");
  if (!kf) {
    why = "no public key " + publicKeyPem.string();
    return false;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PUBKEY(kf, nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  std::fclose(kf);
  // The type is checked here because the verify call below names no digest and takes the algorithm
  // from the key.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    why = "not an Ed25519 public key " + publicKeyPem.string();
    return false;
  }
  std::ifstream sf(sig, std::ios::binary);
  std::vector<unsigned char> signature((std::istreambuf_iterator<char>(sf)), std::istreambuf_iterator<char>());
  // The whole file is read, so even one extra byte, such as a trailing newline, makes it 65 and is
  // refused.
  if (!sf.is_open() || signature.size() != kSignatureBytes) {
    why = "no signature " + sig.string();
    return false;
  }
  int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    why = "can't read " + package.string();
    return false;
  }
  size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty package is not mapped and kEmpty stands in as a valid
  // pointer. The mapping outlives the close of fd.
  void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  ::close(fd);
  if (size && map == MAP_FAILED) {
    why = "can't map " + package.string();
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  static const unsigned char kEmpty = 0;
  // Compared with 1 because OpenSSL may also return negative values on errors, which would count
  // as true. A null ctx gives false.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                             size ? static_cast<const unsigned char*>(map) : &kEmpty, size) == 1;
  if (size) ::munmap(map, size);
  if (!ok) why = "signature does not match " + package.string();
  return ok;
}

}  // namespace refreshkit
