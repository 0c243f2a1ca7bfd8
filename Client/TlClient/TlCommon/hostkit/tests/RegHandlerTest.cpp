/*
 * Runs a registry helper against a registry kept below a fresh temporary directory, which the
 * fixture names through TILORA_ROOT for the length of one test. Reader tests store raw bytes with
 * the plat:: calls and read them back through RegHandler; writer tests go the other way, so the
 * helper is mostly checked against the platform layer and not against itself. Sizes matter
 * throughout: lengths passed to the string writers count UTF-16 bytes, while the text handed over
 * is UTF-8. The last test forks two writers that share the parent's root.
 */
#include <hostkit/RegHandler.h>
#include <platform/LastError.h>
#include <platform/Text.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "SOFTWARE\\Kelma\\Test";

// The helper is a member, so it is constructed before SetUp sets the variable; the root therefore
// has to be looked up when a call is made, not when the helper is built.
class RegHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tl-reghandler-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // With an error code remove_all reports trouble through ec and does not throw out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
    ::unsetenv("TILORA_ROOT");
  }
  // Stores raw bytes with a kind, as another program of the PC might have.
  void PutRaw(std::string_view name, std::vector<uint8_t> bytes, uint32_t type = plat::kRegBinary) {
    // A failed ASSERT here leaves only PutRaw; the calling test is marked as failed but runs on.
    ASSERT_EQ(plat::RegCreateKey(plat::RegRoot::kLocalMachine, kKey), 0u);
    ASSERT_EQ(plat::RegSetValue(plat::RegRoot::kLocalMachine, kKey, name, type, bytes.data(), bytes.size()), 0u);
  }
  // UTF-16LE bytes of s, with two zero bytes at the end if terminated: "abc" gives 8 bytes, or 6
  // without the terminator.
  static std::vector<uint8_t> Wide(std::string_view s, bool terminated = true) {
    auto w = plat::Utf8ToUtf16Le(s);
    if (terminated) w.insert(w.end(), {0, 0});
    return w;
  }

  fs::path root_;
  RegHandler reg_;
};

// The size rules of the copying readers: only a value strictly smaller than the
// caller's buffer is copied; anything else fails and leaves the buffer alone.
TEST_F(RegHandlerTest, CopyingReadersSizeRules) {
  // The cases sit on both sides of the limit: 519 bytes fit into 520, 520 do not. Zero into zero
  // fails too, as 0 is not smaller than 0.
  struct Case {
    size_t valueBytes;
    unsigned long bufferBytes;
    bool ok;
  } cases[] = {
      {0, 520, true}, {518, 520, true}, {519, 520, true}, {520, 520, false}, {600, 520, false}, {0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.valueBytes << " bytes into " << c.bufferBytes);
    std::vector<uint8_t> value(c.valueBytes);
    // Letters in the even bytes and zeros in the odd ones make valid UTF-16LE, so the same value
    // serves the binary and the text reader.
    for (size_t i = 0; i < value.size(); ++i) value[i] = (i % 2 == 0) ? 'a' + (i / 2) % 26 : 0;
    PutRaw("v", value);

    // One byte more than the reader is told of, so that a write just past the limit shows, and so
    // that buffer[c.valueBytes] exists in every successful case.
    std::vector<uint8_t> buffer(c.bufferBytes + 1, 0xEE);
    EXPECT_EQ(reg_.GetBinaryValue(HKEY_LOCAL_MACHINE, kKey, "v", buffer.data(), c.bufferBytes), c.ok);
    if (c.ok) {
      EXPECT_TRUE(std::equal(value.begin(), value.end(), buffer.begin()));
      EXPECT_EQ(buffer[c.valueBytes], 0xEE);  // the rest is not touched
    } else {
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xEE; }));
    }

    std::string text = "unchanged";
    EXPECT_EQ(reg_.GetStringValue(HKEY_LOCAL_MACHINE, kKey, "v", text, c.bufferBytes), c.ok);
    // The value has no terminator, and a trailing odd byte counts as a character of its own: 519
    // bytes give 259 + 1 = 260.
    if (c.ok)
      EXPECT_EQ(text.size(), c.valueBytes / 2 + c.valueBytes % 2);
    else
      EXPECT_EQ(text, "unchanged");
  }
}

// Each value is read both as a number and as text, whatever kind it was stored with. A number
// needs at least four bytes and takes the first four, little-endian; text takes all of them as
// UTF-16 units.
TEST_F(RegHandlerTest, ReadersTable) {
  PutRaw("empty", {}, plat::kRegSz);
  PutRaw("str", Wide("D:\\Lumetra"), plat::kRegSz);
  PutRaw("unterminated", Wide("abc", false), plat::kRegSz);
  PutRaw("short", {1, 2, 3});
  PutRaw("dword", {0x78, 0x56, 0x34, 0x12, 0xFF});

  struct Case {
    const char* name;
    bool dwordOk;
    unsigned long dword;
    const char* text;
    // Counted in UTF-16 units, not in bytes of the UTF-8 result: "dword" holds the units 0x5678,
    // 0x1234 and 0x00FF, so the length is 3 although the text has 8 bytes.
    unsigned long length;
  } cases[] = {
      {"empty", false, 0, "", 0},
      {"str", true, 0x003A0044, "D:\\Lumetra", 10},  // "D:" as four bytes
      {"unterminated", true, 0x00620061, "abc", 3},
      {"short", false, 0, "\xC8\x81\x03", 2},  // the three bytes as 0x0201, 0x0003
      {"dword", true, 0x12345678, "\xE5\x99\xB8\xE1\x88\xB4\xC3\xBF", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A mark that must survive a failed read.
    unsigned long d = 0xDEAD;
    EXPECT_EQ(reg_.GetDWORDValue(HKEY_LOCAL_MACHINE, kKey, c.name, &d), c.dwordOk);
    EXPECT_EQ(d, c.dwordOk ? c.dword : 0xDEADul);
    if (!c.dwordOk) {
      EXPECT_EQ(plat::GetLastError(), plat::kRegErrorInvalidData);
    }

    // Both outputs start with something else, so the empty value has to overwrite them and still
    // count as a success.
    std::string text = "x";
    unsigned long length = 99;
    EXPECT_TRUE(reg_.GetStringValue(HKEY_LOCAL_MACHINE, kKey, c.name, &text, &length));
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(length, c.length);
  }

  // A missing value fails with "file not found" and leaves every output alone.
  std::vector<uint8_t> data = {9};
  unsigned long size = 7, d = 5, length = 3;
  std::string text = "kept";
  EXPECT_FALSE(reg_.GetBinaryValue(HKEY_LOCAL_MACHINE, kKey, "missing", &data, &size));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);
  EXPECT_EQ(data, std::vector<uint8_t>{9});
  EXPECT_EQ(size, 7u);
  EXPECT_FALSE(reg_.GetDWORDValue(HKEY_LOCAL_MACHINE, kKey, "missing", &d));
  EXPECT_FALSE(reg_.GetStringValue(HKEY_LOCAL_MACHINE, kKey, "missing", &text, &length));
  EXPECT_EQ(text, "kept");
  EXPECT_FALSE(reg_.GetDWORDValue(HKEY_LOCAL_MACHINE, "No\\Such\\Key", "v", &d));
  EXPECT_EQ(plat::GetLastError(), plat::kErrorFileNotFound);

  // The five stored bytes replace the one byte that data still holds; they are not appended to it.
  ASSERT_TRUE(reg_.GetBinaryValue(HKEY_LOCAL_MACHINE, kKey, "dword", &data, &size));
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(data.size(), 5u);
}

// The length is the caller's byte count with the terminator: nine characters of "C:\Tilora" need 9
// * 2 + 2 = 20. At most 520 bytes may be stored, and a multi string gets two more zero bytes, so
// 518 is the most it can ask for.
TEST_F(RegHandlerTest, WritersTable) {
  const std::string s259(259, 'x'), s260(260, 'x'), s258(258, 'y');
  struct Case {
    const char* what;
    // A default-constructed view has a null data pointer, which is how the null case is told from
    // an empty string.
    std::string_view value;
    unsigned long length;
    bool multi;
    bool ok;
  } cases[] = {
      {"plain", "C:\\Tilora", 20, false, true},
      {"null", std::string_view(), 2, false, false},
      {"zero length", "abc", 0, false, false},
      {"259 characters", s259, 520, false, true},
      {"260 characters", s260, 522, false, false},
      {"length past the copy", "abc", 600, false, false},
      {"short length cuts", "abcdef", 4, false, true},
      {"multi", "one", 8, true, true},
      {"multi 258", s258, 518, true, true},
      {"multi 259", s259, 520, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool ok = c.multi ? reg_.SetMultiStringValue(HKEY_CURRENT_USER, "W", c.what, c.value, c.length)
                      : reg_.SetStringValue(HKEY_CURRENT_USER, "W", c.what, c.value, c.length);
    EXPECT_EQ(ok, c.ok);
    plat::RegValue v;
    uint32_t e = plat::RegQueryValue(plat::RegRoot::kCurrentUser, "W", c.what, v);
    if (!c.ok) {
      // Every case writes under a name of its own, so nothing stored by an earlier case can hide a
      // refused write that left something behind.
      EXPECT_EQ(e, plat::kErrorFileNotFound);
      continue;
    }
    ASSERT_EQ(e, 0u);
    EXPECT_EQ(v.type, c.multi ? REG_MULTI_SZ : REG_SZ);
    EXPECT_EQ(v.data.size(), c.length + (c.multi ? 2 : 0));
    // The expected bytes are the terminated text, cut or padded with zeros to the stored size.
    // "abcdef" with length 4 leaves just "ab" and no terminator; "one" as a multi string gives 8 +
    // 2 = 10 bytes.
    std::vector<uint8_t> want = Wide(c.value);
    if (c.multi) want.insert(want.end(), {0, 0});
    want.resize(v.data.size(), 0);
    EXPECT_EQ(v.data, want);
  }
  // DWORD: four little-endian bytes, read back as a number.
  ASSERT_TRUE(reg_.SetDWORDValue(HKEY_CURRENT_USER, "W", "n", 0x01020304));
  plat::RegValue v;
  ASSERT_EQ(plat::RegQueryValue(plat::RegRoot::kCurrentUser, "W", "n", v), 0u);
  EXPECT_EQ(v.type, REG_DWORD);
  EXPECT_EQ(v.data, (std::vector<uint8_t>{4, 3, 2, 1}));
  // A string round-trips through the two readers.
  ASSERT_TRUE(reg_.SetStringValue(HKEY_CURRENT_USER, "W", "path", "/srv/tilöra", 24));
  // The 24 given to the writer is 11 characters * 2 + 2. The same text has 12 bytes in UTF-8, so a
  // length taken from the view's size would be wrong.
  std::string text;
  ASSERT_TRUE(reg_.GetStringValue(HKEY_CURRENT_USER, "W", "path", text, 520));
  EXPECT_EQ(text, "/srv/tilöra");
}

TEST_F(RegHandlerTest, KeysValuesAndNullNames) {
  // Writing below a missing key creates it, and every key above it.
  EXPECT_FALSE(plat::RegOpenKey(plat::RegRoot::kLocalMachine, "SOFTWARE\\Kelma") == 0);
  ASSERT_TRUE(reg_.SetDWORDValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelma\\Deep\\Key", "a", 1));
  ASSERT_TRUE(reg_.SetDWORDValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelma\\Deep\\Key", "b", 2));

  // The entry already present must stay in front: names are appended to the caller's list.
  std::vector<std::string> names = {"earlier"};
  ASSERT_TRUE(reg_.GetEnumerateKeyValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelma\\Deep\\Key", &names));
  // Only the new names are sorted, so the test does not depend on the order of enumeration.
  std::sort(names.begin() + 1, names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"earlier", "a", "b"}));
  // An existing empty key lists nothing and succeeds; a missing key fails.
  names = {"kept"};
  // This key has a subkey but no values of its own; the subkey must not be listed as a value.
  EXPECT_TRUE(reg_.GetEnumerateKeyValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelma\\Deep", &names));
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
  EXPECT_FALSE(reg_.GetEnumerateKeyValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", &names));
  // The key exists by now, so it is the null list that makes this fail.
  EXPECT_FALSE(reg_.GetEnumerateKeyValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelma", nullptr));

  EXPECT_TRUE(reg_.DeletValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelma\\Deep\\Key", "a"));
  EXPECT_FALSE(reg_.DeletValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelma\\Deep\\Key", "a"));

  // Null key or value names fail at once and create nothing.
  const std::string_view null;
  unsigned long d = 0;
  std::string text;
  EXPECT_FALSE(reg_.SetDWORDValue(HKEY_LOCAL_MACHINE, null, "a", 1));
  EXPECT_FALSE(reg_.SetDWORDValue(HKEY_LOCAL_MACHINE, "K", null, 1));
  EXPECT_FALSE(reg_.GetDWORDValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelma\\Deep\\Key", null, &d));
  EXPECT_FALSE(reg_.GetStringValue(HKEY_LOCAL_MACHINE, null, "b", text, 520));
  EXPECT_FALSE(reg_.DeletValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelma\\Deep\\Key", null));
  // Neither refused write may leave the key "K" behind, not even the one that had a valid key name
  // and lacked just the value name.
  EXPECT_NE(plat::RegOpenKey(plat::RegRoot::kLocalMachine, "K"), 0u);

  // Copies of the helper are as good as the original.
  RegHandler copy = reg_;
  // "b" is still there, as only "a" was deleted above.
  EXPECT_TRUE(copy.GetDWORDValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelma\\Deep\\Key", "b", &d));
  EXPECT_EQ(d, 2u);
}

// Two processes writing different values of one (new) key at once lose neither.
TEST_F(RegHandlerTest, TwoProcessesWritingOneKeyLoseNothing) {
  constexpr int kValues = 150;
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = ::fork();
    ASSERT_GE(kids[k], 0);
    // The child must leave through _exit. Returning would run the fixture's TearDown in the child
    // and delete the root while the other writer still uses it.
    if (kids[k] == 0) {
      RegHandler reg;
      bool ok = true;
      for (int i = 0; i < kValues; ++i) {
        // The letter keeps the writers' names apart, A0 to A149 and B0 to B149, so a lost value
        // can only come from one writer overwriting the other's copy of the key.
        std::string name = std::string(1, static_cast<char>('A' + k)) + std::to_string(i);
        ok &= reg.SetDWORDValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared\\Key", name, 1000 * k + i);
        // Rewrite an earlier one now and then, racing the other writer's renames.
        if (i % 10 == 0) ok &= reg.SetDWORDValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared\\Key", name, 1000 * k + i);
      }
      ::_exit(ok ? 0 : 1);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    // The exit status means something only if the child ended by itself and was not killed by a
    // signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> names;
  ASSERT_TRUE(reg_.GetEnumerateKeyValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared\\Key", &names));
  EXPECT_EQ(names.size(), 2u * kValues);
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < kValues; ++i) {
      unsigned long d = 0;
      std::string name = std::string(1, static_cast<char>('A' + k)) + std::to_string(i);
      ASSERT_TRUE(reg_.GetDWORDValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared\\Key", name, &d)) << name;
      // The number tells the writer as well: B7 must hold 1007, while the first writer's numbers
      // stay below 150.
      EXPECT_EQ(d, static_cast<unsigned long>(1000 * k + i));
    }
  }
}

}  // namespace
