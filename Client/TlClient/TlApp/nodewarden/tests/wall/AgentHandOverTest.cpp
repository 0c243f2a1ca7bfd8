// What the agent hands its player at start, as a window-bus peer in the player's place
// sees it: the layout played before, then the text layout once the player reports the
// layout playing; a command of the server given first wins.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <platform/Time.h>

#include "AgentSupport.h"
#include "AgentWallRig.h"

namespace {

class AgentHandOverTest : public AgentWallTest {
 protected:
  // tilora.cfg remembering a layout and a text layout played on monitor VM042.
  static void Remember(AgentPc& pc, const std::string& layout, const std::string& text) {
    ::setenv("TILORA_ROOT", pc.pc->DataRoot().c_str(), 1);
    CConfigManager cm;
    ASSERT_TRUE(cm.OpenDirectly("tilora.cfg", (pc.base / "config").string()));
    ASSERT_TRUE(cm.Write("player", "vmid", "VM042"));
    ASSERT_TRUE(cm.Write("latestcontent", "id", layout));
    ASSERT_TRUE(cm.Write("latestcontent", "filename", "on.tll"));
    ASSERT_TRUE(cm.Write("latestmessage", "id", text));
    ASSERT_TRUE(cm.Write("latestmessage", "filename", "t.tlx"));
    ASSERT_TRUE(cm.Save());
    cm.Close();
  }
  // The player's play-state record naming a layout, written now, under the player's lock.
  static void WritePlayState(const fs::path& file, const std::string& layout) {
    AgentPlayState rec;
    InitPlayStateRecord(rec);
    rec.SetId(74, layout);
    rec.SetScene(0);
    rec.SetWritten(plat::LocalFileTimeNow());
    fs::create_directories(file.parent_path());
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::flock(fd, LOCK_EX);
    EXPECT_EQ(::pwrite(fd, rec.bytes.data(), rec.bytes.size(), 0), static_cast<ssize_t>(rec.bytes.size()));
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
};

TEST_F(AgentHandOverTest, TheTextLayoutFollowsOnceThePlayerReportsTheLayoutPlaying) {
  const std::string layout = Guid(0xB0), text = Guid(0xB1);
  fs::path state;
  AgentPc& a = StartAgent(1, [&](AgentPc& pc) {
    Remember(pc, layout, text);
    // The record the player wrote before it ended names the layout too: it does not count.
    state = pc.base / "log" / "playstate.log";
    WritePlayState(state, layout);
    if (!oldRoot_.empty()) ::setenv("TILORA_ROOT", oldRoot_.c_str(), 1);
  });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor([&] { return !PlayCommands(a).empty(); }, 30s)) << Tail(a.agent->Text());
  Played first = PlayCommands(a)[0];
  EXPECT_EQ(first.contentId, layout);
  EXPECT_EQ(first.fileName, "on.tll");
  EXPECT_EQ(first.vmid, "VM042");
  EXPECT_EQ(first.scene, 0);  // the first scene

  // The agent reads the play state every 3 s: the old record is read and lets nothing by
  // (the agent waits 15 s at most for a new one).
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(PlayCommands(a).size(), 1u);
  WritePlayState(state, layout);
  ASSERT_TRUE(WaitFor([&] { return PlayCommands(a).size() >= 2; }, 30s)) << Tail(a.agent->Text());
  std::vector<Played> plays = PlayCommands(a);
  EXPECT_EQ(plays.size(), 2u);
  EXPECT_EQ(plays[1].contentId, text);
  EXPECT_EQ(plays[1].fileName, "t.tlx");
}

// The player's window is not there yet when a stop arrives from the server: the layout
// played before is not handed over after it.
TEST_F(AgentHandOverTest, AServerCommandGivenFirstWins) {
  const std::string layout = Guid(0xB2), text = Guid(0xB3);
  pcs_.emplace_back();
  AgentPc& a = pcs_.back();
  a.pc = &wall_->pc(1);
  Seed(a);
  Remember(a, layout, text);
  if (!oldRoot_.empty()) ::setenv("TILORA_ROOT", oldRoot_.c_str(), 1);
  if (HasFatalFailure()) return;
  // The agent alone: the peer holds every window but the player's.
  a.peer = std::make_unique<Child>(
      a.pc->Netns(),
      std::vector<std::string>{Bin("tl_buspeer").string(), "Lumetra Player E - Agent", a.SetupTitle(),
                               a.WatcherTitle()},
      a.Env());
  ASSERT_TRUE(a.peer->WaitText("ready", 20s)) << a.peer->Text();
  a.agent = std::make_unique<Child>(a.pc->Netns(), std::vector<std::string>{Bin("nodewarden").string(), "-b"},
                                    a.Env());
  ASSERT_TRUE(a.agent->WaitText("Waiting for the player's window", 60s)) << a.agent->Text();
  Udp(a, "0x1011", kControlPort,
      ", \"object\": \"Stop Play\", \"attrs\": [[\"Type\", \"TLX\"], [\"ID\", \"" + text + "\"]]");
  ASSERT_TRUE(a.agent->WaitText("The player was given a command first", 30s)) << Tail(a.agent->Text());

  // The player comes up: it is given no layout (the stop may still reach it).
  Child player(a.pc->Netns(), std::vector<std::string>{Bin("tl_buspeer").string(), "Lumetra Tilora Player RL"},
               a.Env());
  ASSERT_TRUE(player.WaitText("ready", 20s)) << player.Text();
  std::this_thread::sleep_for(2s);
  for (const std::string& line : player.Lines({"got Lumetra Tilora Player RL msg=74 ", " dwdata=1 "}))
    EXPECT_NE(IdOf(HexOf(line)), 0x1010) << line;
  EXPECT_EQ(a.agent->Text().find("Handed the player"), std::string::npos);
  player.Send("quit");
}

}  // namespace
