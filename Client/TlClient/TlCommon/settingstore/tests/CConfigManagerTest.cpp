/*
 * Exercises CConfigManager against real files: finding the config folder through registry values,
 * reading and writing by section and key, saving, and sharing one file between objects, threads
 * and processes. The fixture gives each test its own temporary root and points the first registry
 * key at a folder in it, so a test only has to place a document and open it. Results follow one
 * convention, 1 for success and 0 for refusal. The later tests run several writers on one file and
 * check that nothing saved is lost and that the file can still be read after a writer is killed.
 */
#include <hostkit/RegHandler.h>
#include <settingstore/CConfigManager.h>
#include <settingstore/DefaultConfig.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

// Creates the missing parent folders first, since an ofstream does not make them and would fail
// without a word.
void WriteText(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs body in a forked child; its result is the child's exit status (0 = true).
bool InChild(const std::function<bool()>& body) {
  // The child leaves through _exit, so it runs neither the fixture's TearDown, which would delete
  // the folder the parent still uses, nor the exit handlers and buffered output copied from the
  // parent. A child that dies from a signal counts as false, like one that returns false.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Owns the temporary root and the TILORA_ROOT variable for one test. The variable has to be set
// before the first registry write in SetUp.
class CConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/tl-config-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    root_ = t;
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
    base_ = root_ / "tilora";
    fs::create_directories(base_);
    SetConfigMainPath(CConfigManager::kPlayerKey1, "ConfigMainPath", base_.string());
  }
  void TearDown() override {
    // The error code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
    ::unsetenv("TILORA_ROOT");
  }
  static void SetConfigMainPath(const char* key, const char* value, const std::string& dir) {
    RegHandler reg;
    // The size is in bytes of two-byte characters with the terminator: a folder of 20 ASCII
    // characters gives 2 * 20 + 2 = 42.
    ASSERT_TRUE(reg.SetStringValue(HKEY_LOCAL_MACHINE, key, value, dir,
                                   static_cast<unsigned long>(2 * dir.size() + 2)));
  }
  fs::path CfgPath() const { return base_ / "Config" / "tilora.cfg"; }
  // A document of our own in the Config folder, opened.
  void OpenDoc(CConfigManager& cfg, std::string_view xml) {
    WriteText(CfgPath(), xml);
    // A failed ASSERT returns from this helper only; the calling test runs on with the failure
    // recorded.
    ASSERT_EQ(cfg.Open("tilora.cfg"), 1);
  }
  std::string SavedText(CConfigManager& cfg) {
    // Reads the path the object itself reports, so the text comes from the file it was opened from
    // and saved to.
    EXPECT_EQ(cfg.Save(), 1);
    return ReadAll(cfg.LoadedPath());
  }

  fs::path root_, base_;
};

TEST_F(CConfigManagerTest, DefaultFileIsWrittenOpenedAndSharedBetweenProcesses) {
  CConfigManager cfg;
  // The registry already names the base folder here, so the 0 comes from the missing file and not
  // from a failed lookup.
  EXPECT_EQ(cfg.Open("tilora.cfg"), 0);  // nothing there yet
  std::string folder;
  ASSERT_EQ(cfg.GetBaseDir(folder), 1);
  EXPECT_EQ(folder, base_.string());
  // The file is created in the Config subfolder, which does not exist until this call; Open is
  // given the bare name and finds it there.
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
  // The last case spells section and key in capitals, which shows that Read matches names without
  // regard to case.
  for (const auto& c : cases) {
    std::string v;
    EXPECT_EQ(cfg.Read(c.section, c.key, v), 1) << c.key;
    EXPECT_EQ(v, c.value) << c.key;
  }
  // A refused Read must leave the output string alone, so callers can put a fallback value in it
  // beforehand. One string serves both refusals and is checked after them.
  std::string untouched = "kept";
  EXPECT_EQ(cfg.Read("player", "alternativeimage", untouched), 0);  // present, but empty
  EXPECT_EQ(cfg.Read("agent", "capturesyncport", untouched), 0);    // not in the default
  EXPECT_EQ(untouched, "kept");

  // vmid exists in the default document and is replaced, and the string and integer forms of Write
  // are both used. The child later reads the integer 7 back as the text "7".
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
  // Opening again loads what the child saved; the child's copy of memory is separate, so the value
  // can have come only through the file.
  ASSERT_EQ(cfg.Open("tilora.cfg"), 1);
  std::string id;
  EXPECT_EQ(cfg.Read("latestcontent", "id", id), 1);
  EXPECT_EQ(id, "abc");
}

TEST_F(CConfigManagerTest, BaseFolderLookup) {
  // Each file carries a different vmid, so the value read tells which folder and file were really
  // opened: VM1 for the first key, VM2 and VM3 for the second folder.
  WriteText(CfgPath(), "<tilora><player><vmid>VM1</vmid></player></tilora>");
  fs::path other = root_ / "second";
  WriteText(other / "Config" / "tilora.cfg", "<tilora><player><vmid>VM2</vmid></player></tilora>");
  WriteText(other / "Config" / "pre_tilora.cfg", "<tilora><player><vmid>VM3</vmid></player></tilora>");

  // The second key only when the first has no such value.
  SetConfigMainPath(CConfigManager::kPlayerKey2, "ConfigMainPath", other.string());
  // AltPath exists under the second key only, while ConfigMainPath exists under both. Opening by
  // AltPath must therefore fall through to the second key, and opening by the default name must
  // stop at the first.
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
    // The same number serves both checks: after a refused Open there is no document, so Read
    // returns 0 and vmid stays empty.
    EXPECT_EQ(cfg.Read("player", "vmid", vmid), c.result);
    EXPECT_EQ(vmid, c.vmid);
  }
  RegHandler reg;
  // With the value gone from the first key, the same Open call moves on to the second folder and
  // yields VM2.
  ASSERT_TRUE(reg.DeletValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "ConfigMainPath"));
  CConfigManager cfg;
  EXPECT_EQ(cfg.Open("tilora.cfg"), 1);  // now from the second key
  std::string vmid;
  cfg.Read("player", "vmid", vmid);
  EXPECT_EQ(vmid, "VM2");
  ASSERT_TRUE(reg.DeletValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey2, "ConfigMainPath"));
  // Neither key has the value now, so the lookup fails although both files are still on disk.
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
  // The expected values fix the search order: for b/k the search goes down into the inner element
  // before it reaches the sibling k, so it finds "deep" and not "shallow". The two long values sit
  // on either side of the length limit, 1024 characters refused and 1023 returned whole.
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
    // A marker instead of an empty string shows the difference between a value that was left alone
    // and one that was cleared.
    std::string v = "untouched";
    EXPECT_EQ(cfg.Read(c.section, c.key, v), c.result);
    EXPECT_EQ(v, c.result ? c.value : "untouched");
  }
  cfg.Close();
  std::string v;
  // Close drops the document, so a key that was readable a moment ago now gives 0.
  EXPECT_EQ(cfg.Read("a", "k", v), 0);
}

TEST_F(CConfigManagerTest, WriteForms) {
  CConfigManager cfg;
  OpenDoc(cfg, "<r><s><k>old</k><c><![CDATA[x]]></c><n/><el><x>1</x></el></s></r>");
  // Four targets exist already: k has text, c has CDATA, n is empty, and the section itself is
  // found under another case. The rest are new keys, except for the missing section.
  EXPECT_EQ(cfg.Write("S", "K", "new"), 1);
  EXPECT_EQ(cfg.Write("s", "c", "cdata kept"), 1);
  EXPECT_EQ(cfg.Write("s", "n", 42L), 1);
  EXPECT_EQ(cfg.Write("s", "f", 1.5f), 1);
  EXPECT_EQ(cfg.Write("s", "g", 0.1f), 1);
  EXPECT_EQ(cfg.Write("s", "neg", -7), 1);
  // Write adds a missing key but not a missing section; that takes Add.
  EXPECT_EQ(cfg.Write("nosection", "k", "v"), 0);
  // New keys follow the last child in the order they were written, and existing ones keep their
  // place. 0.1f is saved as 0.1 and not with the extra digits of its binary value, and the element
  // el, which nobody wrote to, is unchanged. The saved text ends in a CR LF that the source did
  // not have.
  EXPECT_EQ(SavedText(cfg),
            "<r><s><k>new</k><c><![CDATA[cdata kept]]></c><n>42</n><el><x>1</x></el>"
            "<f>1.5</f><g>0.1</g><neg>-7</neg></s></r>\r\n");
}

TEST_F(CConfigManagerTest, AddWhitespaceAndPlacement) {
  // Add makes a new element even when the key exists, and the section it touched ends up last
  // under the root. Section names are compared with case and only among the root's direct
  // children, unlike in Read and Write, so a nested s does not count. It refuses a section and key
  // of the same name, and a root without child elements.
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
      // A refused Add must not touch the file, so its text is compared with the source, without
      // the CR LF that a Save appends.
      EXPECT_EQ(ReadAll(CfgPath()), c.doc);
    }
    // What was added reads back (unless an earlier element of that name hides it).
    if (c.result && std::string(c.section) != "A" && std::string(c.doc) != "<r><a><s/></a></r>") {
      // Opening again replaces the document in memory, so the value read now comes from the saved
      // file. The two excluded documents hold an earlier match, which Read would find first.
      ASSERT_EQ(cfg.Open("tilora.cfg"), 1);
      std::string v;
      EXPECT_EQ(cfg.Read(c.section, c.key, v), 1);
    }
  }
  CConfigManager closed;
  // An object that never opened a file has no document to add to and no path to save to.
  EXPECT_EQ(closed.Add("a", "b", "c"), 0);
  EXPECT_EQ(closed.Save(), 0);
}

TEST_F(CConfigManagerTest, SaveGoesBackToTheOpenedFile) {
  WriteText(CfgPath(), "<r><s><k>registry folder</k></s></r>");
  fs::path elsewhere = root_ / "elsewhere";
  WriteText(elsewhere / "direct.cfg", "<r><s><k>direct</k></s></r>");
  // This file has the same name as the one in the registry folder, so a Save that looked its path
  // up again by name would change the wrong file.
  WriteText(elsewhere / "tilora.cfg", "<r><s><k>direct</k></s></r>");
  for (const char* name : {"direct.cfg", "tilora.cfg"}) {
    CConfigManager cfg;
    ASSERT_EQ(cfg.OpenDirectly(name, elsewhere.string()), 1);
    ASSERT_EQ(cfg.Write("s", "k", "changed"), 1);
    ASSERT_EQ(cfg.Save(), 1);
    EXPECT_EQ(ReadAll(elsewhere / name), "<r><s><k>changed</k></s></r>\r\n");
  }
  // The file in the registry folder still has its text without the CR LF, so neither Save wrote
  // there.
  EXPECT_EQ(ReadAll(CfgPath()), "<r><s><k>registry folder</k></s></r>");
  CConfigManager cfg;
  EXPECT_EQ(cfg.OpenDirectly("missing.cfg", elsewhere.string()), 0);
  // The path leads to a file that exists, so the refusal is due to the folder part in the name.
  EXPECT_EQ(cfg.OpenDirectly("../elsewhere/direct.cfg", elsewhere.string()), 0);

  // The registry moving on after the open changes nothing either.
  ASSERT_EQ(cfg.Open("tilora.cfg"), 1);
  // elsewhere holds a tilora.cfg but no Config folder. The expected text in CfgPath() shows that
  // Save used the path fixed at Open.
  SetConfigMainPath(CConfigManager::kPlayerKey1, "ConfigMainPath", elsewhere.string());
  ASSERT_EQ(cfg.Write("s", "k", "saved"), 1);
  ASSERT_EQ(cfg.Save(), 1);
  EXPECT_EQ(ReadAll(CfgPath()), "<r><s><k>saved</k></s></r>\r\n");
}

TEST_F(CConfigManagerTest, DefaultFileRefusals) {
  CConfigManager cfg;
  fs::path dir = root_ / "d";
  // The first three calls each leave one argument empty; the next two pass a document that is not
  // well-formed and one that declares an external entity.
  EXPECT_EQ(cfg.CreateDefaultConfigFile("tilora.cfg", dir.string(), ""), 0);
  EXPECT_EQ(cfg.CreateDefaultConfigFile("", dir.string(), "<r/>"), 0);
  EXPECT_EQ(cfg.CreateDefaultConfigFile("tilora.cfg", "", "<r/>"), 0);
  EXPECT_EQ(cfg.CreateDefaultConfigFile("tilora.cfg", dir.string(), "<r><unclosed></r>"), 0);
  EXPECT_EQ(cfg.CreateDefaultConfigFile("tilora.cfg", dir.string(),
                                        "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>"),
            0);
  // From dir the name leads one level up to root_, which is why escape.cfg is looked for there
  // below.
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
  // The path has eleven characters but twelve bytes in UTF-8, because of the ö. A size of 2 * 11 +
  // 2 = 24 thus proves that characters were counted; counting bytes would give 26.
  EXPECT_EQ(size, 2u * 11 + 2);  // eleven characters and the terminator
  std::string text;
  ASSERT_TRUE(reg.GetStringValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelma", "ConfigPath", text, 520));
  EXPECT_EQ(text, "/srv/tilöra");
}

// Two objects (of two programs) open the same file, change it and save in turn: each
// Save keeps what the other saved meanwhile; on the same key the later Save wins.
TEST_F(CConfigManagerTest, SaveKeepsWhatOthersSavedMeanwhile) {
  // The comment, line breaks and tabs are there to show that a Save by either object keeps the
  // layout around the values it changes.
  const std::string original =
      "<?xml version=\"1.0\"?><!-- note -->\n<r>\n\t<s>\n\t\t<a>1</a>\n\t\t<b>1</b>\n\t</s>\n\t<t/>\n</r>\n";
  WriteText(CfgPath(), original);
  CConfigManager player, agent;
  ASSERT_EQ(player.Open("tilora.cfg"), 1);
  ASSERT_EQ(agent.Open("tilora.cfg"), 1);
  // Both objects loaded the same text, so each document now holds a stale copy of the key the
  // other one changes. Saving whole documents in turn would put the old b back; the checks below
  // demand a of the player and b of the agent together.
  ASSERT_EQ(player.Write("s", "a", "player"), 1);
  ASSERT_EQ(player.Write("s", "same", "player"), 1);
  ASSERT_EQ(agent.Write("s", "b", 2), 1);
  ASSERT_EQ(agent.Write("s", "same", "agent"), 1);
  ASSERT_EQ(agent.Add("u", "added", "by agent"), 1);
  ASSERT_EQ(agent.Save(), 1);
  // The player saves last, so "same" must end as "player", while the section u that only the agent
  // added stays.
  ASSERT_EQ(player.Save(), 1);

  std::string saved = ReadAll(CfgPath());
  EXPECT_NE(saved.find("<!-- note -->"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\n\t\t<a>player</a>\n\t\t<b>2</b>\n\t"), std::string::npos) << saved;
  CConfigManager reader;
  ASSERT_EQ(reader.Open("tilora.cfg"), 1);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {{"s", "a", "player"}, {"s", "b", "2"}, {"s", "same", "player"}, {"u", "added", "by agent"}};
  for (const auto& c : cases) {
    std::string v;
    EXPECT_EQ(reader.Read(c.section, c.key, v), 1) << c.key;
    EXPECT_EQ(v, c.value) << c.key;
    // After its Save the saver's document holds the file as saved.
    v.clear();
    // The player never wrote b or u/added, so finding them in its document shows that Save took in
    // the agent's changes as well.
    EXPECT_EQ(player.Read(c.section, c.key, v), 1) << c.key;
    EXPECT_EQ(v, c.value) << c.key;
  }

  // Saved changes are not made again: a value the agent saves later stays.
  ASSERT_EQ(agent.Write("s", "a", "agent later"), 1);
  ASSERT_EQ(agent.Save(), 1);
  // The player has nothing pending here. Its Save still returns 1, and it must not write its older
  // value of s/a again.
  ASSERT_EQ(player.Save(), 1);
  std::string a;
  ASSERT_EQ(reader.Open("tilora.cfg"), 1);
  ASSERT_EQ(reader.Read("s", "a", a), 1);
  EXPECT_EQ(a, "agent later");

  // The file lost the section meanwhile: that change is refused, the others are saved.
  ASSERT_EQ(player.Write("t", "kept", "yes"), 1);
  ASSERT_EQ(player.Write("s", "gone", "no"), 1);
  WriteText(CfgPath(), "<r>\n\t<t/>\n</r>\n");
  // A result of 0 does not mean that nothing was written: t/kept reaches the file, and only the
  // change to the vanished section s is dropped.
  EXPECT_EQ(player.Save(), 0);
  EXPECT_EQ(ReadAll(CfgPath()), "<r>\n\t<t><kept>yes</kept></t>\n</r>\r\n");

  // The file removed meanwhile: the document is written as it is.
  fs::remove(CfgPath());
  // With no file left to merge into, the player's document is the only source, and Save creates
  // the file again.
  ASSERT_EQ(player.Write("t", "kept", "again"), 1);
  ASSERT_EQ(player.Save(), 1);
  ASSERT_EQ(reader.Open("tilora.cfg"), 1);
  std::string kept;
  ASSERT_EQ(reader.Read("t", "kept", kept), 1);
  EXPECT_EQ(kept, "again");
}

// The player and the agent save their own keys at full speed at the same time, as two
// processes or as two threads: every Save succeeds and no saved value is lost.
TEST_F(CConfigManagerTest, ConcurrentWritersLoseNothing) {
  constexpr int kRounds = 200;
  // Saves after every single Write, so each writer makes 200 saves that interleave with the
  // other's. The prefix keeps the keys apart, p0 to p199 and a0 to a199, so a missing key can only
  // be a lost update.
  auto writer = [](const char* prefix) {
    CConfigManager cfg;
    if (cfg.Open("tilora.cfg") != 1) return false;
    for (int i = 0; i < kRounds; ++i) {
      if (cfg.Write("player", std::string(prefix) + std::to_string(i), i) != 1) return false;
      if (cfg.Save() != 1) return false;
    }
    return true;
  };
  for (bool processes : {true, false}) {
    SCOPED_TRACE(processes ? "processes" : "threads");
    // Each pass starts from the default document again, so keys from the process pass cannot hide
    // a loss in the thread pass.
    WriteText(CfgPath(), TiloraDefaultConfigText());
    if (processes) {
      // Both start together at the gate.
      int gate[2];
      ASSERT_EQ(::pipe(gate), 0);
      pid_t pids[2];
      const char* prefixes[2] = {"p", "a"};
      for (int w = 0; w < 2; ++w) {
        pids[w] = ::fork();
        ASSERT_GE(pids[w], 0);
        if (pids[w] == 0) {
          ::close(gate[1]);
          char c;
          // Nobody writes to the pipe. The read returns 0 only once every write end is closed,
          // which happens when the parent closes its own after both forks; each child must close
          // its inherited copy first, or it would wait for itself.
          if (::read(gate[0], &c, 1) != 0) ::_exit(2);
          ::_exit(writer(prefixes[w]) ? 0 : 1);
        }
      }
      ::close(gate[0]);
      ::close(gate[1]);
      // Exit status 1 means that an Open, Write or Save failed in the writer, and 2 that the gate
      // did not work.
      for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
    } else {
      // Each thread writes only its own flag, and the flags are read after both joins. Every
      // writer call has its own CConfigManager, so the file is all they share.
      std::atomic<bool> ok[2] = {false, false};
      std::thread t1([&] { ok[0] = writer("p"); });
      std::thread t2([&] { ok[1] = writer("a"); });
      t1.join();
      t2.join();
      EXPECT_TRUE(ok[0] && ok[1]);
    }
    CConfigManager reader;
    ASSERT_EQ(reader.Open("tilora.cfg"), 1);
    int found = 0;
    for (const char* prefix : {"p", "a"}) {
      for (int i = 0; i < kRounds; ++i) {
        std::string v;
        // The value is compared as well as the key, since a key present with the wrong number is
        // also a loss.
        if (reader.Read("player", std::string(prefix) + std::to_string(i), v) == 1 && v == std::to_string(i)) ++found;
      }
    }
    // Two writers with 200 keys each make 400.
    EXPECT_EQ(found, 2 * kRounds);
    std::string vmid;
    // The default content must come through the 400 saves too, both the values and the comment at
    // the top.
    EXPECT_EQ(reader.Read("player", "vmid", vmid), 1);
    EXPECT_NE(ReadAll(CfgPath()).find("<!-- Lumetra Tilora Player & Agent Configuration -->"), std::string::npos);
  }
}

// A writer killed at any moment of its Save leaves a file that opens and reads.
TEST_F(CConfigManagerTest, KilledDuringSaveNeverLeavesABrokenFile) {
  // A file large enough that a save takes a while.
  {
    CConfigManager cfg;
    WriteText(CfgPath(), TiloraDefaultConfigText());
    ASSERT_EQ(cfg.Open("tilora.cfg"), 1);
    // About 3000 elements of 20 characters each, all in one section that the first Add creates.
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(cfg.Add("bulk", "k" + std::to_string(i), std::string(20, 'z')), 1);
    ASSERT_EQ(cfg.Save(), 1);
  }
  // A fixed seed gives the same series of delays on every run.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayUs(0, 20000);
  for (int round = 0; round < 200; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CConfigManager cfg;
      if (cfg.Open("tilora.cfg") != 1) ::_exit(3);
      // The loop has no normal end. The child leaves it by SIGKILL, or with status 4 when a Save
      // fails.
      for (long n = 0;; ++n) {
        cfg.Write("player", "wallid", n);
        if (cfg.Save() != 1) ::_exit(4);
      }
    }
    // Up to 20 ms, so over the 200 rounds the kill may fall before the first Save, within one, or
    // between two.
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // If the child ended by itself, the round tested nothing, and the exit status tells whether
    // Open (3) or Save (4) failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << WEXITSTATUS(status);

    CConfigManager reader;
    ASSERT_EQ(reader.Open("tilora.cfg"), 1) << "round " << round;
    std::string vmid, last;
    ASSERT_EQ(reader.Read("player", "vmid", vmid), 1);
    EXPECT_EQ(vmid, "VM999");
    // k2999 was added last, so reading it shows that the bulk section was not cut short.
    ASSERT_EQ(reader.Read("bulk", "k2999", last), 1) << "round " << round;
  }
  // No stray temp files pile up.
  int files = 0;
  // The bool counts as 0 or 1. The sum covers all 200 kills, so a temp file left behind by each
  // round would show at once.
  for (auto& e : fs::directory_iterator(CfgPath().parent_path())) files += e.is_regular_file();
  EXPECT_LE(files, 3);  // the file, its lock, at most one temp
}

}  // namespace
