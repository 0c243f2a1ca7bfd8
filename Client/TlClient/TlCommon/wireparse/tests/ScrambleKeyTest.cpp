/*
 * Checks where the scramble key comes from and how it is applied to a message body. The fixture
 * gives each settings test an empty value store under a temporary root, so the key can be looked
 * up from the program override, the environment, the stored value and the default in turn.
 * Settings are changed first and ResetScrambleKey is called after them, because the next
 * GetScrambleKey must see the new state. The remaining tests need no store: they cover the hex
 * text form of the key and the XOR over whole four-byte groups.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <platform/Registry.h>
#include <platform/Text.h>
#include <wireparse/ScrambleKey.h>

namespace {

class ScrambleKeySetting : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's store.
    root_ = std::filesystem::temp_directory_path() / ("wireparse-key-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    // Copied into a string at once, since the pointer from getenv may not survive the setenv that
    // follows.
    if (const char* old = std::getenv("TILORA_ROOT")) oldRoot_ = old;
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
    ::unsetenv("TILORA_SCRAMBLE_KEY");
    ResetScrambleKey();
  }
  void TearDown() override {
    ::unsetenv("TILORA_SCRAMBLE_KEY");
    ResetScrambleKey();
    std::filesystem::remove_all(root_);
    // Later tests of this binary see the value store they started with.
    if (oldRoot_)
      ::setenv("TILORA_ROOT", oldRoot_->c_str(), 1);
    else
      ::unsetenv("TILORA_ROOT");
  }
  std::filesystem::path root_;
  std::optional<std::string> oldRoot_;
};

TEST_F(ScrambleKeySetting, FreshInstallUsesTheDocumentedDefault) {
  EXPECT_EQ(GetScrambleKey(), kDefaultScrambleKey);
}

TEST_F(ScrambleKeySetting, StoredValueThenEnvironmentThenProgramOverride) {
  ASSERT_EQ(plat::RegCreateKey(plat::RegRoot::kLocalMachine, "SOFTWARE\\Kelma"), 0u);
  const uint8_t bin[4] = {1, 2, 3, 4};
  ASSERT_EQ(plat::RegSetValue(plat::RegRoot::kLocalMachine, "SOFTWARE\\Kelma", "ScrambleKey", plat::kRegBinary, bin, 4),
            0u);
  ResetScrambleKey();
  EXPECT_EQ(GetScrambleKey(), (ScrambleKeyBytes{1, 2, 3, 4}));

  auto text = plat::Utf8ToUtf16Le("a0B1c2D3");
  // Adds the UTF-16 terminator, so eight digits are stored as 16 + 2 = 18 bytes.
  text.insert(text.end(), {0, 0});
  ASSERT_EQ(plat::RegSetValue(plat::RegRoot::kLocalMachine, "SOFTWARE\\Kelma", "ScrambleKey", plat::kRegSz,
                              text.data(), text.size()),
            0u);
  ResetScrambleKey();
  EXPECT_EQ(GetScrambleKey(), (ScrambleKeyBytes{0xA0, 0xB1, 0xC2, 0xD3}));

  ::setenv("TILORA_SCRAMBLE_KEY", "00ff00ff", 1);
  // The stored text is still present here, so this shows that the environment wins over it.
  ResetScrambleKey();
  EXPECT_EQ(GetScrambleKey(), (ScrambleKeyBytes{0x00, 0xFF, 0x00, 0xFF}));

  // No reset follows, unlike the steps above: the override must hold at once, even with the
  // environment variable still set.
  SetScrambleKey({9, 8, 7, 6});
  EXPECT_EQ(GetScrambleKey(), (ScrambleKeyBytes{9, 8, 7, 6}));
}

TEST_F(ScrambleKeySetting, MalformedSettingsFallBack) {
  ::setenv("TILORA_SCRAMBLE_KEY", "xyz", 1);
  ASSERT_EQ(plat::RegCreateKey(plat::RegRoot::kLocalMachine, "SOFTWARE\\Kelma"), 0u);
  // One byte short of a key. With "xyz" in the environment as well, both sources are unusable and
  // only the default remains.
  const uint8_t bin[3] = {1, 2, 3};
  ASSERT_EQ(plat::RegSetValue(plat::RegRoot::kLocalMachine, "SOFTWARE\\Kelma", "ScrambleKey", plat::kRegBinary, bin, 3),
            0u);
  ResetScrambleKey();
  EXPECT_EQ(GetScrambleKey(), kDefaultScrambleKey);
}

TEST(ScrambleKeyText, ParsesExactlyEightHexDigits) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"7E3AC519", true}, {" 7e3ac519\n", true}, {"7E3AC51", false}, {"7E3AC5190", false},
               {"7E3AC51G", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(ParseScrambleKey(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(*ParseScrambleKey("7E3AC519"), kDefaultScrambleKey);
}

TEST(ScrambleBytes, WholeGroupsOnlyAndItsOwnInverse) {
  const ScrambleKeyBytes key = {0x11, 0x22, 0x33, 0x44};
  std::vector<uint8_t> body(10);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i);
  auto original = body;
  ScrambleBytes(body.data(), body.size(), key);
  // Ten bytes hold two whole groups, so bytes 8 and 9 stay. Byte 5, for example, becomes 0x05 ^
  // 0x22 = 0x27.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(body[i], original[i] ^ key[i % 4]) << i;
  EXPECT_EQ(body[8], 8);
  EXPECT_EQ(body[9], 9);
  ScrambleBytes(body.data(), body.size(), key);
  EXPECT_EQ(body, original);

  // Every length against the byte-by-byte rule, from aligned and unaligned starts, past
  // several wide blocks; the bytes around the body stay as they were.
  for (size_t offset : {0, 1, 3}) {
    for (size_t n = 0; n <= 70; ++n) {
      std::vector<uint8_t> v(offset + n + 2), want;
      for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(0xA5 + 7 * i);
      want = v;
      // The key index counts from the start of the body, not of the buffer. For n = 7 the bound is
      // 7 - 3 = 4, so three bytes stay plain.
      for (size_t i = 0; i < n - n % 4; ++i) want[offset + i] ^= key[i % 4];
      ScrambleBytes(v.data() + offset, n, key);
      EXPECT_EQ(v, want) << "length " << n << " offset " << offset;
    }
  }
}

}  // namespace
