#include <hostkit/RegHandler.h>
#include <settingstore/CConfigManager.h>
#include <settingstore/DefaultConfig.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs body in a forked child; its result is the child's exit status (0 = true).
bool InChild(const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class CConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/tl-config-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    root_ = t;
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
    base_ = root_ / "tilora";
    fs::create_directories(base_);
    SetConfigMainPath(CConfigManager::kPlayerKey1, "ConfigMainPath", base_.string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
    ::unsetenv("TILORA_ROOT");
  }
  static void SetConfigMainPath(const char* key, const char* value, const std::string& dir) {
    RegHandler reg;
    ASSERT_TRUE(reg.SetStringValue(HKEY_LOCAL_MACHINE, key, value, dir,
                                   static_cast<unsigned long>(2 * dir.size() + 2)));
  }
  fs::path CfgPath() const { return base_ / "Config" / "tilora.cfg"; }
  // A document of our own in the Config folder, opened.
  void OpenDoc(CConfigManager& cfg, std::string_view xml) {
    WriteText(CfgPath(), xml);
    ASSERT_EQ(cfg.Open("tilora.cfg"), 1);
  }
  std::string SavedText(CConfigManager& cfg) {
    EXPECT_EQ(cfg.Save(), 1);
    return ReadAll(cfg.LoadedPath());
  }

  fs::path root_, base_;
};

TEST_F(CConfigManagerTest, DefaultFileIsWrittenOpenedAndSharedBetweenProcesses) {
  CConfigManager cfg;
  EXPECT_EQ(cfg.Open("tilora.cfg"), 0);  // nothing there yet
  std::string folder;
  ASSERT_EQ(cfg.GetBaseDir(folder), 1);
  EXPECT_EQ(folder, base_.string());
  ASSERT_EQ(cfg.CreateDefaultConfigFile("tilora.cfg", folder + "/Config", TiloraDefaultConfigText()), 1);
  EXPECT_EQ(ReadAll(CfgPath()), TiloraDefaultConfigText());

  ASSERT_EQ(cfg.Open("tilora.cfg"), 1);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"player", "vmid", "VM999"},       {"mode", "mode", "Signage"},
      {"group", "port", "51004"},        {"tiloraserver", "downloadport", "51005"},
      {"agent", "ipaddress", "0.0.0.0"}, {"player", "RotationAngle", "0"},
      {"PLAYER", "STREAMCTRLPORT", "51010"},
  };
  for (const auto& c : cases) {
    std::string v;
    EXPECT_EQ(cfg.Read(c.section, c.key, v), 1) << c.key;
    EXPECT_EQ(v, c.value) << c.key;
  }
  std::string untouched = "kept";
  EXPECT_EQ(cfg.Read("player", "alternativeimage", untouched), 0);  // present, but empty
  EXPECT_EQ(cfg.Read("agent", "capturesyncport", untouched), 0);    // not in the default
  EXPECT_EQ(untouched, "kept");

  ASSERT_EQ(cfg.Write("player", "vmid", "VM042"), 1);
  ASSERT_EQ(cfg.Write("player", "wallid", 7), 1);
  ASSERT_EQ(cfg.Save(), 1);
  cfg.Close();

  // Another process sees both values and writes one back.
  EXPECT_TRUE(InChild([] {
    CConfigManager other;
    std::string vmid, wallid;
    bool ok = other.Open("tilora.cfg") == 1 && other.Read("player", "vmid", vmid) == 1 &&
              other.Read("player", "wallid", wallid) == 1 && vmid == "VM042" && wallid == "7";
    return ok && other.Write("latestcontent", "id", "abc") == 1 && other.Save() == 1;
  }));
  ASSERT_EQ(cfg.Open("tilora.cfg"), 1);
  std::string id;
  EXPECT_EQ(cfg.Read("latestcontent", "id", id), 1);
  EXPECT_EQ(id, "abc");
}

TEST_F(CConfigManagerTest, BaseFolderLookup) {
  WriteText(CfgPath(), "<tilora><player><vmid>VM1</vmid></player></tilora>");
  fs::path other = root_ / "second";
  WriteText(other / "Config" / "tilora.cfg", "<tilora><player><vmid>VM2</vmid></player></tilora>");
  WriteText(other / "Config" / "pre_tilora.cfg", "<tilora><player><vmid>VM3</vmid></player></tilora>");

  // The second key only when the first has no such value.
  SetConfigMainPath(CConfigManager::kPlayerKey2, "ConfigMainPath", other.string());
  SetConfigMainPath(CConfigManager::kPlayerKey2, "AltPath", other.string());
  struct Case {
    const char* file;
    const char* valueName;  // null: the default value
    int result;
    const char* vmid;
  } cases[] = {
      {"tilora.cfg", nullptr, 1, "VM1"}, {"TILORA.CFG", nullptr, 1, "VM1"},  // names without case
      {"tilora.cfg", "AltPath", 1, "VM2"}, {"pre_tilora.cfg", "AltPath", 1, "VM3"},
      {"tilora.cfg", "NoSuchValue", 0, ""}, {"../tilora/Config/tilora.cfg", nullptr, 0, ""},
      {"/etc/passwd", nullptr, 0, ""},     {"missing.cfg", nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    CConfigManager cfg;
    int r = c.valueName ? cfg.Open(c.file, c.valueName) : cfg.Open(c.file);
    EXPECT_EQ(r, c.result);
    std::string vmid;
    EXPECT_EQ(cfg.Read("player", "vmid", vmid), c.result);
    EXPECT_EQ(vmid, c.vmid);
  }
  RegHandler reg;
  ASSERT_TRUE(reg.DeletValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "ConfigMainPath"));
  CConfigManager cfg;
  EXPECT_EQ(cfg.Open("tilora.cfg"), 1);  // now from the second key
  std::string vmid;
  cfg.Read("player", "vmid", vmid);
  EXPECT_EQ(vmid, "VM2");
  ASSERT_TRUE(reg.DeletValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey2, "ConfigMainPath"));
  EXPECT_EQ(cfg.Open("tilora.cfg"), 0);
  EXPECT_EQ(cfg.Open(std::string_view()), 0);
}

TEST_F(CConfigManagerTest, ReadAddressing) {
  CConfigManager cfg;
  OpenDoc(cfg,
          "<?xml version=\"1.0\"?><!-- c --><tilora>"
          "<a>own text<k>1</k></a>"
          "<B><inner><K>deep</K></inner><k>shallow</k></B>"
          "<empty><k></k><n/></empty>"
          "<mixed><c><!--note-->after</c><d><e>x</e></d><cd><![CDATA[<raw & text>]]></cd><ws>  </ws></mixed>"
          "<a><k>second a</k></a>"
          "<long><v>" + std::string(1024, 'x') + "</v><w>" + std::string(1023, 'y') + "</w></long>"
          "</tilora>");
  struct Case {
    const char* section;
    const char* key;
    int result;
    std::string value;
  } cases[] = {
      {"a", "k", 1, "1"},
      {"A", "K", 1, "1"},
      {"a", "a", 1, "own text"},     // the key is the section itself
      {"b", "k", 1, "deep"},         // first in document order, depth first
      {"empty", "k", 0, ""},         // no content at all
      {"empty", "n", 0, ""},
      {"mixed", "c", 1, "note"},     // the first child decides, a comment too
      {"mixed", "d", 0, ""},         // first child is an element
      {"mixed", "cd", 1, "<raw & text>"},
      {"mixed", "ws", 0, ""},        // whitespace only is no value
      {"missing", "k", 0, ""},
      {"a", "missing", 0, ""},       // the first <a> decides
      {"long", "v", 0, ""},          // longer than 1023 characters
      {"long", "w", 1, std::string(1023, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    std::string v = "untouched";
    EXPECT_EQ(cfg.Read(c.section, c.key, v), c.result);
    EXPECT_EQ(v, c.result ? c.value : "untouched");
  }
  cfg.Close();
  std::string v;
  EXPECT_EQ(cfg.Read("a", "k", v), 0);
}

TEST_F(CConfigManagerTest, WriteForms) {
  CConfigManager cfg;
  OpenDoc(cfg, "<r><s><k>old</k><c><![CDATA[x]]></c><n/><el><x>1</x></el></s></r>");
  EXPECT_EQ(cfg.Write("S", "K", "new"), 1);
  EXPECT_EQ(cfg.Write("s", "c", "cdata kept"), 1);
  EXPECT_EQ(cfg.Write("s", "n", 42L), 1);
  EXPECT_EQ(cfg.Write("s", "f", 1.5f), 1);
  EXPECT_EQ(cfg.Write("s", "g", 0.1f), 1);
  EXPECT_EQ(cfg.Write("s", "neg", -7), 1);
  EXPECT_EQ(cfg.Write("nosection", "k", "v"), 0);
  EXPECT_EQ(SavedText(cfg),
            "<r><s><k>new</k><c><![CDATA[cdata kept]]></c><n>42</n><el><x>1</x></el>"
            "<f>1.5</f><g>0.1</g><neg>-7</neg></s></r>\r\n");
}

TEST_F(CConfigManagerTest, AddWhitespaceAndPlacement) {
  struct Case {
    const char* doc;
    const char* section;
    const char* key;
    int result;
    const char* saved;  // null: the file as it was
  } cases[] = {
      {"<r><a><k>1</k></a><b/></r>", "a", "x", 1,
       "<r><b/><a><k>1</k>\n\t\t<x>y</x>\n\t</a>\n</r>\r\n"},  // moved to the end
      {"<r><a/></r>", "new", "x", 1, "<r><a/><new>\n\t\t<x>y</x>\n\t</new>\n</r>\r\n"},
      {"<r><a/></r>", "A", "x", 1, "<r><a/><A>\n\t\t<x>y</x>\n\t</A>\n</r>\r\n"},  // names with case
      {"<r><s><x>1</x></s></r>", "s", "x", 1, "<r><s><x>1</x>\n\t\t<x>y</x>\n\t</s>\n</r>\r\n"},  // twice
      {"<r><a><s/></a></r>", "s", "x", 1, "<r><a><s/></a><s>\n\t\t<x>y</x>\n\t</s>\n</r>\r\n"},  // direct only
      {"<r><a/></r>", "x", "x", 0, nullptr},
      {"<r></r>", "a", "x", 0, nullptr},
      {"<r>\n</r>", "a", "x", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    CConfigManager cfg;
    OpenDoc(cfg, c.doc);
    EXPECT_EQ(cfg.Add(c.section, c.key, "y"), c.result);
    if (c.saved) {
      EXPECT_EQ(SavedText(cfg), c.saved);
    } else {
      EXPECT_EQ(ReadAll(CfgPath()), c.doc);
    }
    // What was added reads back (unless an earlier element of that name hides it).
    if (c.result && std::string(c.section) != "A" && std::string(c.doc) != "<r><a><s/></a></r>") {
      ASSERT_EQ(cfg.Open("tilora.cfg"), 1);
      std::string v;
      EXPECT_EQ(cfg.Read(c.section, c.key, v), 1);
    }
  }
  CConfigManager closed;
  EXPECT_EQ(closed.Add("a", "b", "c"), 0);
  EXPECT_EQ(closed.Save(), 0);
}

TEST_F(CConfigManagerTest, SaveGoesBackToTheOpenedFile) {
  WriteText(CfgPath(), "<r><s><k>registry folder</k></s></r>");
  fs::path elsewhere = root_ / "elsewhere";
  WriteText(elsewhere / "direct.cfg", "<r><s><k>direct</k></s></r>");
  WriteText(elsewhere / "tilora.cfg", "<r><s><k>direct</k></s></r>");
  for (const char* name : {"direct.cfg", "tilora.cfg"}) {
    CConfigManager cfg;
    ASSERT_EQ(cfg.OpenDirectly(name, elsewhere.string()), 1);
    ASSERT_EQ(cfg.Write("s", "k", "changed"), 1);
    ASSERT_EQ(cfg.Save(), 1);
    EXPECT_EQ(ReadAll(elsewhere / name), "<r><s><k>changed</k></s></r>\r\n");
  }
  EXPECT_EQ(ReadAll(CfgPath()), "<r><s><k>registry folder</k></s></r>");
  CConfigManager cfg;
  EXPECT_EQ(cfg.OpenDirectly("missing.cfg", elsewhere.string()), 0);
  EXPECT_EQ(cfg.OpenDirectly("../elsewhere/direct.cfg", elsewhere.string()), 0);

  // The registry moving on after the open changes nothing either.
  ASSERT_EQ(cfg.Open("tilora.cfg"), 1);
  SetConfigMainPath(CConfigManager::kPlayerKey1, "ConfigMainPath", elsewhere.string());
  ASSERT_EQ(cfg.Write("s", "k", "saved"), 1);
  ASSERT_EQ(cfg.Save(), 1);
  EXPECT_EQ(ReadAll(CfgPath()), "<r><s><k>saved</k></s></r>\r\n");
}

TEST_F(CConfigManagerTest, DefaultFileRefusals) {
  CConfigManager cfg;
  fs::path dir = root_ / "d";
  EXPECT_EQ(cfg.CreateDefaultConfigFile("tilora.cfg", dir.string(), ""), 0);
  EXPECT_EQ(cfg.CreateDefaultConfigFile("", dir.string(), "<r/>"), 0);
  EXPECT_EQ(cfg.CreateDefaultConfigFile("tilora.cfg", "", "<r/>"), 0);
  EXPECT_EQ(cfg.CreateDefaultConfigFile("tilora.cfg", dir.string(), "<r><unclosed></r>"), 0);
  EXPECT_EQ(cfg.CreateDefaultConfigFile("tilora.cfg", dir.string(),
                                        "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>"),
            0);
  EXPECT_EQ(cfg.CreateDefaultConfigFile("../escape.cfg", dir.string(), "<r/>"), 0);
  EXPECT_FALSE(fs::exists(dir / "tilora.cfg"));
  EXPECT_FALSE(fs::exists(root_ / "escape.cfg"));
}

TEST_F(CConfigManagerTest, SetBaseDirStoresConfigPath) {
  CConfigManager cfg;
  EXPECT_EQ(cfg.SetBaseDir(std::string_view()), 0);
  ASSERT_EQ(cfg.SetBaseDir("/srv/tilöra"), 1);
  RegHandler reg;
  std::vector<uint8_t> bytes;
  unsigned long size = 0;
  ASSERT_TRUE(reg.GetBinaryValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelma", "ConfigPath", &bytes, &size));
  EXPECT_EQ(size, 2u * 11 + 2);  // eleven characters and the terminator
  std::string text;
  ASSERT_TRUE(reg.GetStringValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelma", "ConfigPath", text, 520));
  EXPECT_EQ(text, "/srv/tilöra");
}

// A writer killed at any moment of its Save leaves a file that opens and reads.
TEST_F(CConfigManagerTest, KilledDuringSaveNeverLeavesABrokenFile) {
  // A file large enough that a save takes a while.
  {
    CConfigManager cfg;
    WriteText(CfgPath(), TiloraDefaultConfigText());
    ASSERT_EQ(cfg.Open("tilora.cfg"), 1);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(cfg.Add("bulk", "k" + std::to_string(i), std::string(20, 'z')), 1);
    ASSERT_EQ(cfg.Save(), 1);
  }
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayUs(0, 20000);
  for (int round = 0; round < 200; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CConfigManager cfg;
      if (cfg.Open("tilora.cfg") != 1) ::_exit(3);
      for (long n = 0;; ++n) {
        cfg.Write("player", "wallid", n);
        if (cfg.Save() != 1) ::_exit(4);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << WEXITSTATUS(status);

    CConfigManager reader;
    ASSERT_EQ(reader.Open("tilora.cfg"), 1) << "round " << round;
    std::string vmid, last;
    ASSERT_EQ(reader.Read("player", "vmid", vmid), 1);
    EXPECT_EQ(vmid, "VM999");
    ASSERT_EQ(reader.Read("bulk", "k2999", last), 1) << "round " << round;
  }
  // No stray temp files pile up.
  int files = 0;
  for (auto& e : fs::directory_iterator(CfgPath().parent_path())) files += e.is_regular_file();
  EXPECT_LE(files, 3);  // the file, its lock, at most one temp
}

}  // namespace
