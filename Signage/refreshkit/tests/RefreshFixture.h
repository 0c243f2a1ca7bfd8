/*
 * Builds the input of an update and reads back what it left on disk. A test writes a package with
 * WriteZip, loads its bytes with ReadFile and has a Signer sign exactly those bytes; WritePublic
 * exports the matching key for the program under test. Snapshot turns a folder into a map, so two
 * states compare with ==, and Writable adjusts such a map where only the owner's write bit may
 * differ.
 */
#pragma once
// Shared pieces of the updater tests: zip packages written entry by entry, Ed25519
// signing, and a snapshot of a folder tree (digest and mode of every file).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <minizip/zip.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace rktest {

namespace fs = std::filesystem;

struct ZipItem {
  // The Unix mode sits in the upper 16 bits of external, file type included: 0100755u << 16 makes
  // an executable regular file. The fields without a parameter are set after construction.
  ZipItem(std::string n, std::string d, int h = 3, uint32_t ext = 0100644u << 16)
      : name(std::move(n)), data(std::move(d)), host(h), external(ext) {}
  std::string name;
  std::string data;
  int host = 3;                 // high byte of version-made-by: 0 DOS, 3 Unix
  uint32_t external = 0100644u << 16;
  uint32_t dosDate = 0;         // date << 16 | time; 0: 2020-01-01 12:00
  std::string extra;            // central and local extra fields
  bool store = false;
};

inline bool WriteZip(const fs::path& path, const std::vector<ZipItem>& items) {
  zipFile zf = zipOpen64(path.c_str(), 0);
  if (!zf) return false;
  for (const auto& it : items) {
    zip_fileinfo zi{};
    // DOS dates count years from 1980 (40 is 2020), with the month from bit 5 and the hour from
    // bit 11 of the time.
    zi.dosDate = it.dosDate ? it.dosDate : ((40u << 9 | 1u << 5 | 1u) << 16 | (12u << 11));
    zi.external_fa = it.external;
    // Negative window bits give raw deflate, as zip entries carry no zlib header. Host 3 yields 3
    // << 8 | 20 = 788, format version 2.0 made on Unix.
    if (zipOpenNewFileInZip4_64(zf, it.name.c_str(), &zi, it.extra.data(), it.extra.size(), it.extra.data(),
                                it.extra.size(), nullptr, it.store ? 0 : Z_DEFLATED, it.store ? 0 : 6, 0,
                                -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, (it.host << 8) | 20, 0, 0) != ZIP_OK)
      return false;
    if (!it.data.empty() && zipWriteInFileInZip(zf, it.data.data(), it.data.size()) != ZIP_OK) return false;
    zipCloseFileInZip(zf);
  }
  // The central directory is written only here; until then the file is no complete archive.
  return zipClose(zf, nullptr) == ZIP_OK;
}

// A "UT" extra field with the given times (flags bit 0 mtime, 1 atime, 2 ctime).
inline std::string UtExtra(uint8_t flags, std::vector<int32_t> times) {
  std::string body(1, char(flags));
  for (int32_t t : times)
    for (int i = 0; i < 4; ++i) body.push_back(char((uint32_t(t) >> (8 * i)) & 0xFF));
  // The length is little-endian and counts the flags byte: one time gives a body of 5 bytes, so 5,
  // 0.
  std::string out = {'U', 'T', char(body.size() & 0xFF), char(body.size() >> 8)};
  return out + body;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The chmod sets the exact mode, since creation is subject to the umask and an existing file keeps
// its old mode.
inline void WriteFile(const fs::path& p, const std::string& data, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  { std::ofstream(p, std::ios::binary | std::ios::trunc) << data; }
  ::chmod(p.c_str(), mode);
}

struct Signer {
  EVP_PKEY* key = nullptr;
  // Each Signer generates its own key pair, so a signature verifies only against the public key of
  // the same object.
  Signer() { key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); }
  ~Signer() { EVP_PKEY_free(key); }
  void WritePublic(const fs::path& p) const {
    FILE* f = std::fopen(p.c_str(), "wb");
    PEM_write_PUBKEY(f, key);
    std::fclose(f);
  }
  std::string Sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    // Ed25519 takes no separate digest, hence the null type and the single call over the whole
    // message.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
  }
};

inline std::string Sha256(const std::string& data) {
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// relative path -> "digest mode" of every file, "dir mode" of every folder, "link target"
// of every symbolic link.
inline std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // Links to folders are not followed, and lstat describes the link itself; root gets no entry.
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string rel = e.path().lexically_relative(root).string();
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + fs::read_symlink(e.path()).string();
      continue;
    }
    out[rel] = S_ISDIR(st.st_mode) ? std::string("dir ") + mode : Sha256(ReadFile(e.path())) + " " + mode;
  }
  return out;
}

// A snapshot as a run's start leaves the folder: nothing read-only.
inline std::map<std::string, std::string> Writable(std::map<std::string, std::string> snapshot) {
  for (auto& [name, entry] : snapshot) {
    if (entry.rfind("link ", 0) == 0) continue;
    // The mode follows the last space: "dir 555" is cut at 3, and 0555 | 0200 gives "dir 755".
    const size_t cut = entry.rfind(' ');
    const unsigned mode = unsigned(std::strtoul(entry.c_str() + cut + 1, nullptr, 8));
    char text[16];
    std::snprintf(text, sizeof text, "%o", mode | 0200);
    entry = entry.substr(0, cut + 1) + text;
  }
  return snapshot;
}

}  // namespace rktest
