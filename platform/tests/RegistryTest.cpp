/*
 * Runs the file-backed registry against a temp folder, where a key is a folder and a value is a
 * file whose name starts with "=". TILORA_ROOT leads the registry calls to that folder, so it has
 * to be set before the first of them. The tests write and read through the registry functions, and
 * also look at or alter the files directly to check layout, permissions and refusals. A key has to
 * be created before a value can be put in it.
 */
#include <platform/LastError.h>
#include <platform/Registry.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace plat;

namespace {

// Gives each test an empty registry: gtest builds a new fixture per test, SetUp makes a new root
// and TearDown deletes it, so no key carries over from one test to the next.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tl-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed clean-up here instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
    ::unsetenv("TILORA_ROOT");
  }

  // Takes the bytes as a view with a length, so a value may contain NULs and no terminator is
  // added. Returns the registry's error code, 0 on success; the key must already exist.
  uint32_t Put(std::string_view key, std::string_view name, std::string_view bytes, uint32_t type = kRegBinary) {
    return RegSetValue(RegRoot::kLocalMachine, key, name, type, reinterpret_cast<const uint8_t*>(bytes.data()),
                       bytes.size());
  }
  // The returned string alone cannot tell an empty value from a failed read, so tests of a failure
  // pass err and look at that.
  std::string Get(std::string_view key, std::string_view name, uint32_t* err = nullptr, uint32_t* type = nullptr) {
    RegValue v;
    uint32_t e = RegQueryValue(RegRoot::kLocalMachine, key, name, v);
    if (err) *err = e;
    if (type) *type = v.type;
    return std::string(v.data.begin(), v.data.end());
  }

  fs::path root_;
};

TEST_F(RegistryTest, ValuesLiveInOwnFilesBelowTheirRoot) {
  EXPECT_EQ(RegOpenKey(RegRoot::kLocalMachine, "SOFTWARE\\Kelma"), kErrorFileNotFound);
  ASSERT_EQ(RegCreateKey(RegRoot::kLocalMachine, "SOFTWARE\\Kelma"), 0u);
  EXPECT_EQ(RegOpenKey(RegRoot::kLocalMachine, "SOFTWARE\\Kelma"), 0u);
  // The two roots are separate trees: a key made under one does not exist under the other.
  EXPECT_EQ(RegOpenKey(RegRoot::kCurrentUser, "SOFTWARE\\Kelma"), kErrorFileNotFound);
  ASSERT_EQ(Put("SOFTWARE\\Kelma", "ConfigPath", std::string("a\0b", 3), kRegSz), 0u);

  fs::path file = root_ / "registry/HKLM/SOFTWARE/Kelma/=ConfigPath";
  ASSERT_TRUE(fs::is_regular_file(file));
  // The file holds an 8-byte head before the data, so "a", NUL, "b" gives 11 bytes.
  EXPECT_EQ(fs::file_size(file), 8u + 3u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);

  // err starts at 99 so that the 0 expected below can only come from the query.
  uint32_t err = 99, type = 0;
  EXPECT_EQ(Get("SOFTWARE\\Kelma", "ConfigPath", &err, &type), std::string("a\0b", 3));
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(type, kRegSz);
  // No temp file stays behind.
  int entries = 0;
  // Counts names that begin with a dot. Value files begin with "=", so they do not add to it.
  for (auto& e : fs::directory_iterator(file.parent_path())) entries += e.path().filename().string()[0] == '.';
  EXPECT_EQ(entries, 0);
}

TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepTheirSpelling) {
  ASSERT_EQ(RegCreateKey(RegRoot::kLocalMachine, "SOFTWARE\\Dravik\\Player"), 0u);
  EXPECT_EQ(RegOpenKey(RegRoot::kLocalMachine, "software\\DRAVIK\\player"), 0u);
  ASSERT_EQ(Put("Software\\dravik\\PLAYER", "ConfigMainPath", "x"), 0u);
  EXPECT_EQ(Get("SOFTWARE\\Dravik\\Player", "configmainpath"), "x");
  // Another spelling must reach the value that is already there: the data turns from "x" to "y",
  // and the listing still shows one name, spelled as first written.
  ASSERT_EQ(Put("SOFTWARE\\Dravik\\Player", "CONFIGMAINPATH", "y"), 0u);
  std::vector<std::string> names;
  ASSERT_EQ(RegEnumValues(RegRoot::kLocalMachine, "SOFTWARE\\Dravik\\Player", names), 0u);
  EXPECT_EQ(names, std::vector<std::string>{"ConfigMainPath"});
  EXPECT_EQ(Get("SOFTWARE\\Dravik\\Player", "ConfigMainPath"), "y");
}

TEST_F(RegistryTest, AwkwardNamesRoundTrip) {
  // Several of these cannot be file names as they stand, yet each must come back exactly, the
  // empty name included. Taken as a path, "a/b" would leave an entry called "b", which the walk at
  // the end looks for.
  const char* names[] = {"", "a/b", "a\\b", "..", ".hidden", "=x", "100%", "Lumetra Ostrel e", "naïve"};
  ASSERT_EQ(RegCreateKey(RegRoot::kCurrentUser, "K"), 0u);
  for (const char* n : names) {
    std::string v = std::string("value of ") + n;
    ASSERT_EQ(RegSetValue(RegRoot::kCurrentUser, "K", n, kRegBinary, reinterpret_cast<const uint8_t*>(v.data()),
                          v.size()),
              0u)
        << n;
  }
  std::vector<std::string> listed;
  ASSERT_EQ(RegEnumValues(RegRoot::kCurrentUser, "K", listed), 0u);
  // The listing promises no order, so both sides are sorted before they are compared.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want(std::begin(names), std::end(names));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  for (const char* n : names) {
    RegValue v;
    ASSERT_EQ(RegQueryValue(RegRoot::kCurrentUser, "K", n, v), 0u) << n;
    EXPECT_EQ(std::string(v.data.begin(), v.data.end()), std::string("value of ") + n);
  }
  // Everything stayed inside the key's folder.
  for (auto& e : fs::recursive_directory_iterator(root_ / "registry"))
    EXPECT_NE(e.path().filename(), "b") << e.path();
}

TEST_F(RegistryTest, MissingAndRefusedPaths) {
  struct Case {
    const char* key;
    uint32_t open;
  } cases[] = {
      {"Nope", kErrorFileNotFound},
      {"A\\..\\B", kErrorInvalidParameter},
      {"A\\.", kErrorInvalidParameter},
      {"A\\\\B\\", 0},  // empty parts are skipped
  };
  // The last row needs this key, since "A\\B\" opens as "A\B". The rows with dot parts are refused
  // as invalid rather than reported as not found.
  ASSERT_EQ(RegCreateKey(RegRoot::kLocalMachine, "A\\B"), 0u);
  for (const auto& c : cases) EXPECT_EQ(RegOpenKey(RegRoot::kLocalMachine, c.key), c.open) << c.key;
  EXPECT_EQ(RegCreateKey(RegRoot::kLocalMachine, "A\\..\\..\\etc"), kErrorInvalidParameter);
  uint32_t err = 0;
  Get("A\\B", "missing", &err);
  EXPECT_EQ(err, kErrorFileNotFound);
  // A missing key and a missing value in an existing key give the same code.
  Get("No\\Key", "missing", &err);
  EXPECT_EQ(err, kErrorFileNotFound);
  // Writing a value does not create its key.
  EXPECT_EQ(Put("No\\Key", "v", "1"), kErrorFileNotFound);
  EXPECT_EQ(RegDeleteValue(RegRoot::kLocalMachine, "A\\B", "missing"), kErrorFileNotFound);
  ASSERT_EQ(Put("A\\B", "v", "1"), 0u);
  // Deleting ignores case too: "V" removes the value stored as "v".
  EXPECT_EQ(RegDeleteValue(RegRoot::kLocalMachine, "A\\B", "V"), 0u);
  Get("A\\B", "v", &err);
  EXPECT_EQ(err, kErrorFileNotFound);
}

TEST_F(RegistryTest, ForeignOrBrokenFilesAreRefused) {
  ASSERT_EQ(RegCreateKey(RegRoot::kLocalMachine, "S\\P"), 0u);
  ASSERT_EQ(Put("S\\P", "ConfigMainPath", "/safe"), 0u);
  fs::path key = root_ / "registry/HKLM/S/P";

  // A key folder that others may write could have been redirected.
  fs::permissions(key, fs::perms::group_write, fs::perm_options::add);
  uint32_t err = 0;
  Get("S\\P", "ConfigMainPath", &err);
  EXPECT_EQ(err, kErrorAccessDenied);
  // The refused write must also leave the old data alone; the last read in this test still expects
  // "/safe".
  EXPECT_EQ(Put("S\\P", "ConfigMainPath", "/evil"), kErrorAccessDenied);
  fs::permissions(key, fs::perms::group_write, fs::perm_options::remove);

  // So could a value file.
  fs::permissions(key / "=ConfigMainPath", fs::perms::others_write, fs::perm_options::add);
  // The folder's permissions are back to normal here, so the refusal comes from the value file
  // alone.
  Get("S\\P", "ConfigMainPath", &err);
  EXPECT_EQ(err, kErrorAccessDenied);
  fs::permissions(key / "=ConfigMainPath", fs::perms::others_write, fs::perm_options::remove);

  // A folder or value file of another user (only root can make one here).
  if (::geteuid() == 0) {
    // First only the file has another owner, then only the folder, so each check is tested by
    // itself. Ownership is put back each time, or the later reads would be denied for this reason
    // instead of their own.
    ASSERT_EQ(::chown((key / "=ConfigMainPath").c_str(), 65534, 65534), 0);
    Get("S\\P", "ConfigMainPath", &err);
    EXPECT_EQ(err, kErrorAccessDenied);
    ASSERT_EQ(::chown((key / "=ConfigMainPath").c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
    Get("S\\P", "ConfigMainPath", &err);
    EXPECT_EQ(err, kErrorAccessDenied);
    ASSERT_EQ(::chown(key.c_str(), 0, 0), 0);
  }

  // A link is never followed.
  { std::ofstream(root_ / "elsewhere") << "TLRV\x01\0\0\0x"; }
  fs::create_symlink(root_ / "elsewhere", key / "=Linked");
  Get("S\\P", "Linked", &err);
  EXPECT_NE(err, 0u);

  // A file that is not a value file.
  { std::ofstream(key / "=Junk") << "garbage!!"; }
  { std::ofstream(key / "=Short") << "TLR"; }
  // "garbage!!" has 9 bytes, enough for the 8-byte head, so it fails on its content; "TLR" is too
  // short to hold a head. Both count as a damaged store, not as a missing value.
  Get("S\\P", "Junk", &err);
  EXPECT_EQ(err, kRegErrorBadDb);
  Get("S\\P", "Short", &err);
  EXPECT_EQ(err, kRegErrorBadDb);
  EXPECT_EQ(Get("S\\P", "ConfigMainPath", &err), "/safe");
  EXPECT_EQ(err, 0u);
}

TEST_F(RegistryTest, EmptyValueAndOversizeValue) {
  ASSERT_EQ(RegCreateKey(RegRoot::kLocalMachine, "K"), 0u);
  // A null pointer is accepted together with size 0 and stores an empty value.
  ASSERT_EQ(RegSetValue(RegRoot::kLocalMachine, "K", "empty", kRegSz, nullptr, 0), 0u);
  RegValue v;
  // Old bytes are put in first, so the empty result shows that the query replaces them.
  v.data = {1, 2, 3};
  ASSERT_EQ(RegQueryValue(RegRoot::kLocalMachine, "K", "empty", v), 0u);
  EXPECT_TRUE(v.data.empty());
  EXPECT_EQ(v.type, kRegSz);
  // One byte over the limit is the smallest size that must be refused.
  std::vector<uint8_t> big(kRegMaxValueBytes + 1);
  EXPECT_EQ(RegSetValue(RegRoot::kLocalMachine, "K", "big", kRegBinary, big.data(), big.size()),
            kErrorInvalidParameter);
}

}  // namespace
