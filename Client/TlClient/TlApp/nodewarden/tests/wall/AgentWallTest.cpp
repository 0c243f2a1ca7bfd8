// The agent as a program on simulated wall PCs beside the simulated wall server: state
// reports, mode switch, heartbeat, relays to the player, capture sync across two agents,
// listeners rebound on a reload, and a burst of server requests.
#include "AgentWallRig.h"

namespace {

TEST_F(AgentWallTest, ServerJobsPlayerCommandsAndCaptureSync) {
  AgentPc& a = StartAgent(1);
  AgentPc& b = StartAgent(2);
  const std::string node = "\"node\": \"" + a.Node() + "\"";

  // Scene-control mode asked while in signage mode: the file changes, two reports, the
  // player is told edit mode and then the idle content.
  Udp(a, "0x1009");
  ASSERT_TRUE(WaitLog({"\"hex\": \"0x1012\"", "Scene Control", node}, 30s)) << a.agent->Text();
  auto first = Log({"\"hex\": \"0x1009\"", "\"Class\", \"Scene Control\"", "\"Status\", \"Ok\"", node});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("\"version\": \"2.2\""), std::string::npos) << first[0];
  EXPECT_NE(a.CfgText().find("<mode>Scene Control</mode>"), std::string::npos);
  EXPECT_NE(a.CfgText().find("<editmode>Edit</editmode>"), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return !a.Got("Lumetra Tilora Player RL", 1).empty(); }, 20s)) << a.peer->Text();
  auto notices = a.Got("Lumetra Tilora Player RL", 15);
  ASSERT_EQ(notices.size(), 1u) << a.peer->Text();
  std::vector<uint8_t> notice = HexOf(notices[0]);
  ASSERT_EQ(notice.size(), 25u);
  EXPECT_EQ(IdOf(notice), 0x3001);
  EXPECT_EQ(std::string(notice.begin(), notice.begin() + 4), "QRTA");
  EXPECT_EQ(notice[4], 2);
  EXPECT_EQ(notice[5], 0);
  WallMsg idle = ReadWallMsg(HexOf(a.Got("Lumetra Tilora Player RL", 1)[0]));
  EXPECT_EQ(idle.id, 0x1013);
  std::string file;
  ASSERT_TRUE(idle.body && idle.body->GetFilename(file));
  EXPECT_EQ(file, "IDLE");
  // The notice came before the play command.
  std::string peerText = a.peer->Text();
  EXPECT_LT(peerText.find(" dwdata=15 "), peerText.find(" dwdata=1 "));

  // The same switch again plays no idle content; back to signage with the edit flag clear
  // writes no edit mode and sends no notice.
  Udp(a, "0x1009");
  ASSERT_TRUE(WaitLog({"\"hex\": \"0x1012\"", "Scene Control", node}, 30s, 2)) << a.agent->Text();
  Udp(a, "0x1008");
  ASSERT_TRUE(WaitLog({"\"hex\": \"0x1012\"", "\"Class\", \"Signage\"", node}, 30s)) << a.agent->Text();
  EXPECT_EQ(Log({"\"hex\": \"0x1008\"", "\"Class\", \"Signage\"", node}).size(), 1u);
  EXPECT_NE(a.CfgText().find("<mode>Signage</mode>"), std::string::npos);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.Got("Lumetra Tilora Player RL", 1).size(), 1u);
  EXPECT_EQ(a.Got("Lumetra Tilora Player RL", 15).size(), 2u);  // the second switch's 0x3001 only

  // State: one connection whose message has the header and the idle play state; the
  // answer's mode reaches the file and the setup program.
  Udp(b, "0x1001");
  const std::string nodeB = "\"node\": \"" + b.Node() + "\"";
  ASSERT_TRUE(WaitLog({"\"hex\": \"0x1001\"", nodeB, "\"via\": \"tcp\""}, 30s)) << b.agent->Text();
  auto state = Log({"\"hex\": \"0x1001\"", nodeB, "\"via\": \"tcp\""});
  ASSERT_EQ(state.size(), 1u);
  for (const char* part : {"\"version\": \"2.2\"", "\"message\": \"State\"",
                           "[\"Schedule ID\", \"IDLESCHE-DULE-ID00-0000-000000000000\"]",
                           "[\"Last Schedule ID\", \"IDLESCHE-DULE-ID00-0000-000000000000\"]",
                           "[\"Content ID\", \"IDLECONT-ENTI-D000-0000-000000000000\"]",
                           "[\"Text ID\", \"IDLETEXT-ID00-0000-0000-000000000000\"]", "\"Signage\""})
    EXPECT_NE(state[0].find(part), std::string::npos) << part << "\n" << state[0];
  EXPECT_EQ(state[0].find("Scene No"), std::string::npos) << state[0];
  ASSERT_TRUE(WaitFor([&] { return !b.Got(b.SetupTitle(), 4).empty(); }, 20s)) << b.peer->Text() << b.agent->Text();
  std::vector<uint8_t> setup = HexOf(b.Got(b.SetupTitle(), 4)[0]);
  ASSERT_EQ(setup.size(), 25u);
  EXPECT_EQ(IdOf(setup), 0x6001);
  EXPECT_TRUE(WaitFor([&] { return b.CfgText().find("<mode>Scene Control</mode>") != std::string::npos; }, 10s));
  EXPECT_TRUE(b.Got("Lumetra Tilora Player RL", 1).empty());  // the player hears nothing of it

  // Heartbeat from the program watcher, answered to the watcher's window.
  a.CopyData(8, Header(0x5001));
  ASSERT_TRUE(WaitFor([&] { return !a.Got(a.WatcherTitle(), 8).empty(); }, 20s)) << a.peer->Text();
  std::vector<uint8_t> beat = HexOf(a.Got(a.WatcherTitle(), 8)[0]);
  ASSERT_GT(beat.size(), 25u);
  EXPECT_EQ(IdOf(beat), 0x5002);
  EXPECT_EQ(beat.back(), 0);
  std::string wide(beat.begin() + 24, beat.end());
  std::vector<uint8_t> name = plat::Utf8ToUtf16Le("nodewarden.exe");
  EXPECT_NE(wide.find(std::string(name.begin(), name.end())), std::string::npos);

  // Relays reach the player byte for byte: a command with a 40-byte body (with bytes
  // beyond its body that are not relayed), and the playlist block whole.
  std::vector<uint8_t> conf = Corvex(40, 0x5A);
  std::vector<uint8_t> sent = conf;
  sent.resize(conf.size() + 8, 0xEE);
  a.CopyData(3925, sent);
  ASSERT_TRUE(WaitFor([&] { return !a.Got("Lumetra Tilora Player RL", 3925).empty(); }, 20s)) << a.agent->Text();
  EXPECT_EQ(HexOf(a.Got("Lumetra Tilora Player RL", 3925)[0]), conf);
  std::vector<uint8_t> playlist(687276);
  for (size_t i = 0; i < playlist.size(); ++i) playlist[i] = static_cast<uint8_t>(i * 7 + 3);
  a.CopyData(3948, playlist);
  ASSERT_TRUE(WaitFor([&] { return !a.Got("Lumetra Tilora Player RL", 3948).empty(); }, 30s)) << a.agent->Text();
  auto relayed = a.Got("Lumetra Tilora Player RL", 3948)[0];
  EXPECT_NE(relayed.find(" size=687276 "), std::string::npos);
  EXPECT_TRUE(HexOf(relayed) == playlist);

  // Capture: one 49-byte broadcast on the configured port, each agent's player gets the
  // capture command, and a second capture at once is refused with 2034.
  a.CopyData(3952, Corvex(0, 0));
  ASSERT_TRUE(WaitLog({"\"via\": \"udp:" + std::to_string(kCapturePort) + "\"", "\"length\": 49"}, 20s))
      << a.agent->Text();
  std::string dgram = Log({"\"via\": \"udp:" + std::to_string(kCapturePort) + "\""})[0];
  std::string hex = dgram.substr(dgram.find("\"hex\": \"") + 8, 98);
  std::vector<uint8_t> sync = Unhex(hex);
  ASSERT_EQ(sync.size(), 49u);
  EXPECT_EQ(sync[0], 0x83);
  std::vector<uint8_t> ip(sync.begin() + 29, sync.begin() + 33);
  EXPECT_EQ(std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
                std::to_string(ip[3]),
            a.pc->Address());
  for (AgentPc* p : {&a, &b}) {
    ASSERT_TRUE(WaitFor([&] { return !p->Got("Lumetra Tilora Player RL", 3952).empty(); }, 20s)) << p->peer->Text();
    std::vector<uint8_t> cmd = HexOf(p->Got("Lumetra Tilora Player RL", 3952)[0]);
    ASSERT_EQ(cmd.size(), 52u);
    EXPECT_EQ(std::string(cmd.begin() + 6, cmd.begin() + 42), "11111111-2222-3333-4444-555555555555");
  }
  a.CopyData(3952, Corvex(0, 0));
  EXPECT_TRUE(a.peer->WaitText("got Lumetra Player E - Agent msg=2034 wparam=0 lparam=1", 20s)) << a.peer->Text();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Log({"\"via\": \"udp:" + std::to_string(kCapturePort) + "\""}).size(), 1u);

  // Stop of a layout named in lower case: the latest-content keys are cleared and the
  // player is told to stop it.
  const std::string playing = "ABCDEF01-2345-6789-ABCD-EF0123456789";
  {
    ::setenv("TILORA_ROOT", a.pc->DataRoot().c_str(), 1);
    CConfigManager cm;
    ASSERT_TRUE(cm.OpenDirectly("tilora.cfg", (a.base / "config").string()));
    ASSERT_TRUE(cm.Write("latestcontent", "id", playing));
    ASSERT_TRUE(cm.Write("latestcontent", "filename", "layout.tll"));
    ASSERT_TRUE(cm.Save());
    cm.Close();
    if (!oldRoot_.empty()) ::setenv("TILORA_ROOT", oldRoot_.c_str(), 1);
  }
  Udp(a, "0x1011", kControlPort,
      ", \"object\": \"Stop Play\", \"attrs\": [[\"Type\", \"tll\"], [\"ID\", \"" + playing + "\"]]");
  ASSERT_TRUE(WaitFor([&] { return a.Got("Lumetra Tilora Player RL", 1).size() >= 2; }, 20s)) << a.agent->Text();
  WallMsg stop = ReadWallMsg(HexOf(a.Got("Lumetra Tilora Player RL", 1)[1]));
  EXPECT_EQ(stop.id, 0x1011);
  std::string type, id;
  ASSERT_TRUE(stop.body && stop.body->GetStopObjectType(type) && stop.body->GetStopObjectID(id));
  EXPECT_EQ(type, "tll");
  EXPECT_EQ(id, playing);
  EXPECT_EQ(a.CfgText().find(playing), std::string::npos);
  EXPECT_EQ(a.CfgText().find("layout.tll"), std::string::npos);

  // Cancel while no update runs: the first report Ok, the second Error. A schedule cancel
  // without its id sends nothing.
  Udp(a, "0x1003");
  ASSERT_TRUE(WaitLog({"\"hex\": \"0x1003\"", "\"Contents Cancel\"", node}, 20s, 2)) << a.agent->Text();
  auto cancel = Log({"\"hex\": \"0x1003\"", "\"Contents Cancel\"", node});
  EXPECT_NE(cancel[0].find("[\"Status\", \"Ok\"]"), std::string::npos) << cancel[0];
  EXPECT_NE(cancel[1].find("[\"Status\", \"Error\"]"), std::string::npos) << cancel[1];
  Udp(a, "0x1005", kControlPort, ", \"object\": \"Schedule Cancel\", \"attrs\": []");
  EXPECT_TRUE(a.agent->WaitText("[ERR] Invalid Schedule ID for cancel", 20s));
  EXPECT_TRUE(Log({"\"hex\": \"0x1005\""}).empty());

  // A reload with changed ports rebinds the listeners.
  {
    ::setenv("TILORA_ROOT", a.pc->DataRoot().c_str(), 1);
    CConfigManager cm;
    ASSERT_TRUE(cm.OpenDirectly("tilora.cfg", (a.base / "config").string()));
    ASSERT_TRUE(cm.Write("tiloraserver", "controlport", "51012"));
    ASSERT_TRUE(cm.Write("agent", "capturesyncport", "20018"));
    ASSERT_TRUE(cm.Save());
    cm.Close();
    if (!oldRoot_.empty()) ::setenv("TILORA_ROOT", oldRoot_.c_str(), 1);
  }
  a.CopyData(4, Header(0x6001));
  auto ports = [&] { return Sh("ip netns exec " + a.pc->Netns() + " ss -ulnH"); };
  EXPECT_TRUE(WaitFor([&] {
    std::string p = ports();
    return p.find(":51012 ") != std::string::npos && p.find(":20018 ") != std::string::npos &&
           p.find(":51002 ") == std::string::npos && p.find(":20017 ") == std::string::npos;
  }, 30s)) << ports() << a.agent->Text();
}

// A burst of 1,000 server requests within a second: each is run or logged as dropped,
// and the program watcher's heartbeats are answered meanwhile.
TEST_F(AgentWallTest, BurstOfRequestsIsRunOrLoggedAndHeartbeatsAnswered) {
  server_->Send("{\"cmd\": \"set\", \"oper_mode\": \"Signage\"}");
  AgentPc& a = StartAgent(1);
  const std::string node = "\"node\": \"" + a.Node() + "\"";
  auto snmp = [&] {
    std::string s = Sh("ip netns exec " + a.pc->Netns() + " cat /proc/net/snmp");
    // "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors ..." twice: names, values.
    size_t first = s.find("Udp: ");
    size_t second = s.find("Udp: ", first + 1);
    if (first == std::string::npos || second == std::string::npos) return 0L;
    std::istringstream names(s.substr(first + 5, s.find('\n', first) - first - 5));
    std::istringstream values(s.substr(second + 5, s.find('\n', second) - second - 5));
    std::string n;
    long v = 0;
    while (names >> n && values >> v)
      if (n == "RcvbufErrors") return v;
    return 0L;
  };
  long lostBefore = snmp();
  Udp(a, "0x1001", kControlPort, ", \"count\": 1000, \"seconds\": 1.0");
  ASSERT_TRUE(server_->WaitText("ok", 30s));
  // Heartbeats during the aftermath of the burst are answered.
  auto beats = [&] { return a.Got(a.WatcherTitle(), 8).size(); };
  auto start = Clock::now();
  a.CopyData(8, Header(0x5001));
  ASSERT_TRUE(WaitFor([&] { return beats() >= 1; }, 30s)) << a.agent->Text().substr(0, 4000);
  EXPECT_LT(Clock::now() - start, 20s);

  auto handled = [&] {
    // Run (the server got the report, or the report's failure is logged) or dropped.
    return Log({"\"hex\": \"0x1001\"", node, "\"via\": \"tcp\""}).size() + a.agent->Count("Failed to Connect") +
           a.agent->Count("Failed to Receive") + a.agent->Count("Request queue full") +
           a.agent->Count("No idle worker");
  };
  long lost = 0;
  EXPECT_TRUE(WaitFor([&] {
    lost = snmp() - lostBefore;
    return handled() + static_cast<size_t>(lost) >= 1000;
  }, 40s))
      << handled() << " handled, " << lost << " lost in the kernel";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(handled() + static_cast<size_t>(lost), 1000u);
  EXPECT_GE(Log({"\"hex\": \"0x1001\"", node, "\"via\": \"tcp\""}).size(), 50u);
  a.CopyData(8, Header(0x5001));
  EXPECT_TRUE(WaitFor([&] { return beats() >= 2; }, 10s));
}


// A contents update of 55 distinct files (one listed twice): every file arrives whole
// through parallel downloads, the player is told to play with the scene, the server gets
// the result; room was made first by deleting the oldest content folder only.
TEST_F(AgentWallTest, ContentsUpdateDownloadsEveryFilePlaysAndMakesRoom) {
  const std::string cid = Guid(0xC0);
  const std::string old1 = Guid(1), old2 = Guid(2), playing = Guid(3), playingMedia = Guid(4), text = Guid(5);
  std::vector<std::pair<std::string, std::string>> items;
  for (unsigned i = 0; i < 55; ++i) {
    std::string id = Guid(0x100 + i);
    items.emplace_back(id, "C:\\media\\clip" + std::to_string(i) + ".bin");
    WriteBytes(files_ / id / ("clip" + std::to_string(i) + ".bin"), 64 * 1024 + i, i);
  }
  items.emplace_back(items[7].first, "C:\\media\\clip7.bin");
  WriteText(files_ / cid / "wall.tll", Layout(items));
  Offer(*server_, "contents", cid, "wall.tll", ", \"scene\": 3");
  // Slow enough per transfer that the downloads overlap.
  server_->Send("{\"cmd\": \"set\", \"rate\": 262144}");

  // A small disk already holding older contents: two old folders, the layout on screen
  // with the file it lists, the text layout on screen, and a folder of something else.
  fs::path contents;
  const auto now = fs::file_time_type::clock::now();
  AgentPc& a = StartAgent(1, [&](AgentPc& pc) {
    contents = pc.Contents();
    fs::create_directories(contents);
    ASSERT_EQ(Sh("mount -t tmpfs -o size=16m tilora-test '" + contents.string() + "' 2>&1; echo $?"), "0\n");
    mounts_.push_back(contents);
    const size_t MiB = 1 << 20;
    WriteBytes(contents / old1 / "a.bin", 6 * MiB, 1);
    WriteBytes(contents / old2 / "b.bin", 3 * MiB, 2);
    WriteText(contents / playing / "on.tll", Layout({{playingMedia, "x\\m.bin"}}));
    WriteBytes(contents / playing / "pad.bin", MiB, 3);
    WriteBytes(contents / playingMedia / "m.bin", MiB / 4, 4);
    WriteBytes(contents / text / "t.tlx", MiB / 2, 5);
    WriteBytes(contents / "keep-me" / "k.bin", MiB / 2, 6);
    int age = 5000;
    for (const std::string& id : {old1, playingMedia, playing, old2, text})
      fs::last_write_time(contents / id, now - std::chrono::seconds(age -= 1000));
    ::setenv("TILORA_ROOT", pc.pc->DataRoot().c_str(), 1);
    CConfigManager cm;
    ASSERT_TRUE(cm.OpenDirectly("tilora.cfg", (pc.base / "config").string()));
    ASSERT_TRUE(cm.Write("latestcontent", "id", playing));
    ASSERT_TRUE(cm.Write("latestcontent", "filename", "on.tll"));
    ASSERT_TRUE(cm.Write("latestmessage", "id", text));
    ASSERT_TRUE(cm.Write("latestmessage", "filename", "t.tlx"));
    ASSERT_TRUE(cm.Save());
    cm.Close();
    if (!oldRoot_.empty()) ::setenv("TILORA_ROOT", oldRoot_.c_str(), 1);
  });
  const std::string node = "\"node\": \"" + a.Node() + "\"";

  Udp(a, "0x1002");
  ASSERT_TRUE(WaitLog({"\"hex\": \"0x1012\"", "\"Contents Update\"", node}, 90s)) << a.agent->Text();
  auto report = Log({"\"hex\": \"0x1012\"", "\"Contents Update\"", node});
  ASSERT_EQ(report.size(), 1u);
  EXPECT_NE(report[0].find("[\"Status\", \"Ok\"]"), std::string::npos) << report[0];
  EXPECT_NE(report[0].find("[\"ID\", \"" + cid + "\"]"), std::string::npos) << report[0];
  // The server's reply was acknowledged Ok on the exchange's connection.
  EXPECT_EQ(Log({"\"hex\": \"0x1002\"", "\"Class\", \"Contents Update\"", "\"Status\", \"Ok\"", node}).size(), 1u);

  // Every distinct file once, whole; the layout first, then the media side by side.
  auto transfers = Log({"\"via\": \"download\""});
  EXPECT_EQ(transfers.size(), 56u);
  double peak = 0;
  for (const std::string& t : transfers) peak = std::max(peak, JsonNumber(t, "active"));
  EXPECT_GT(peak, 1);
  EXPECT_LE(peak, 50);
  EXPECT_EQ(ReadAll(contents / cid / "wall.tll"), ReadAll(files_ / cid / "wall.tll"));
  for (unsigned i = 0; i < 55; ++i) {
    std::string name = "clip" + std::to_string(i) + ".bin";
    std::string got = ReadAll(contents / items[i].first / name);
    EXPECT_EQ(got.size(), 64u * 1024 + i) << name;
    EXPECT_TRUE(got == ReadAll(files_ / items[i].first / name)) << name;
  }

  // The player is told to play it; scenes count from 0 at the player.
  ASSERT_TRUE(WaitFor([&] { return PlaysOf(a, cid) == 1; }, 20s)) << a.peer->Text();
  // (The layout on screen before, handed over at the agent's start, is not this one.)
  Played play;
  for (const Played& p : PlayCommands(a))
    if (p.contentId == cid) play = p;
  EXPECT_EQ(play.fileName, "wall.tll");
  EXPECT_EQ(play.vmid, "VM042");
  EXPECT_EQ(play.scene, 2);
  EXPECT_NE(a.CfgText().find("<vmid>VM042</vmid>"), std::string::npos);
  EXPECT_NE(a.CfgText().find("<mode>Scene Control</mode>"), std::string::npos);

  // Room: the oldest folder went, enough was then free; what plays and what is not a
  // content folder stayed.
  EXPECT_FALSE(fs::exists(contents / old1));
  for (const std::string& kept : {old2, playing, playingMedia, text, std::string("keep-me")})
    EXPECT_TRUE(fs::exists(contents / kept)) << kept;
}

// Update outcomes one after another on one PC: a layout without files, a missing file,
// a reply without a file name, a cancel during a slow download, a schedule update, a
// text update, and the server killed in the middle of a download.
TEST_F(AgentWallTest, UpdateOutcomes) {
  AgentPc& a = StartAgent(1);
  const std::string node = "\"node\": \"" + a.Node() + "\"";
  auto reportsOf = [&](const std::string& cls, const std::string& id) {
    return Log({"\"hex\": \"0x1012\"", "\"" + cls + "\"", "[\"ID\", \"" + id + "\"]", node});
  };
  auto waitReport = [&](const std::string& cls, const std::string& id) {
    EXPECT_TRUE(WaitLog({"\"hex\": \"0x1012\"", "\"" + cls + "\"", "[\"ID\", \"" + id + "\"]", node}, 60s))
        << cls << " " << id << "\n" << Tail(a.agent->Text());
    auto r = reportsOf(cls, id);
    return r.empty() ? std::string() : r.back();
  };

  // A layout without files: only the layout, played at once.
  const std::string plain = Guid(0x10);
  WriteText(files_ / plain / "plain.tll", Layout({}));
  Offer(*server_, "contents", plain, "plain.tll");
  Udp(a, "0x1002");
  EXPECT_NE(waitReport("Contents Update", plain).find("[\"Status\", \"Ok\"]"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return PlaysOf(a, plain) == 1; }, 20s));

  // A file the server does not have: Error, described, nothing played.
  const std::string missing = Guid(0x11);
  WriteText(files_ / missing / "miss.tll", Layout({{Guid(0x12), "x\\gone.bin"}}));
  Offer(*server_, "contents", missing, "miss.tll");
  Udp(a, "0x1002");
  std::string r = waitReport("Contents Update", missing);
  EXPECT_NE(r.find("[\"Status\", \"Error\"]"), std::string::npos) << r;
  EXPECT_NE(r.find("Error Code [10054|File not found.]"), std::string::npos) << r;

  // A reply without a file name: acknowledged with Error; the server answers Ok, so the
  // download fails at once and an Error report follows.
  const std::string noName = Guid(0x13);
  Offer(*server_, "contents", noName, "");
  Udp(a, "0x1002");
  r = waitReport("Contents Update", noName);
  EXPECT_NE(r.find("[\"Status\", \"Error\"]"), std::string::npos) << r;
  auto ack = Log({"\"hex\": \"0x1002\"", "\"Status\", \"Error\"", "Invalid filename", node});
  EXPECT_EQ(ack.size(), 1u);

  // A cancel during a slow download is taken: Ok_False, the cancel reported taken, no play.
  const std::string slow = Guid(0x14), slowMedia = Guid(0x15);
  WriteText(files_ / slow / "slow.tll", Layout({{slowMedia, "x\\slow.bin"}}));
  WriteBytes(files_ / slowMedia / "slow.bin", 4 << 20, 15);
  Offer(*server_, "contents", slow, "slow.tll");
  server_->Send("{\"cmd\": \"set\", \"rate\": 131072}");
  Udp(a, "0x1002");
  ASSERT_TRUE(WaitLog({"\"via\": \"download\"", slowMedia}, 60s)) << a.agent->Text();
  Udp(a, "0x1003");
  r = waitReport("Contents Update", slow);
  EXPECT_NE(r.find("[\"Status\", \"Ok_False\"]"), std::string::npos) << r;
  ASSERT_TRUE(WaitLog({"\"hex\": \"0x1003\"", "\"Contents Cancel\"", node}, 20s, 2));
  auto cancels = Log({"\"hex\": \"0x1003\"", "\"Contents Cancel\"", node});
  EXPECT_NE(cancels[1].find("[\"Status\", \"Ok\"]"), std::string::npos) << cancels[1];
  server_->Send("{\"cmd\": \"set\", \"rate\": 0}");
  EXPECT_EQ(PlaysOf(a, slow), 0u);
  EXPECT_EQ(PlaysOf(a, missing) + PlaysOf(a, noName), 0u);

  // A schedule: the schedule file, its layout and the media this PC's monitor shows.
  const std::string sch = Guid(0x20), lay = Guid(0x21), shown = Guid(0x22), other = Guid(0x23);
  WriteText(files_ / sch / "Schedule.sch",
            "<schedule><frame_schedule><content><file><id>" + lay + "</id><name>day.tll</name></file></content>"
            "</frame_schedule></schedule>");
  WriteText(files_ / lay / "day.tll",
            "<TLL><FileItems/><MonitorMap><Monitor><MapID>VM042</MapID><ID>MON-7</ID></Monitor></MonitorMap>"
            "<Scenes><Scene><Screen><ID>MON-7</ID><McID>MC-1</McID></Screen><Screen><ID>MON-8</ID><McID>MC-2</McID>"
            "</Screen></Scene></Scenes><MediaContents id=\"MC-1\"><MediaSource type=\"Video\"><FileName FileID=\"" +
                shown + "\">c:\\v\\shown.mp4</FileName></MediaSource><MediaSource type=\"ip camera\"><FileName "
                        "FileID=\"x\">cam</FileName></MediaSource></MediaContents><MediaContents id=\"MC-2\">"
                        "<MediaSource type=\"Video\"><FileName FileID=\"" +
                other + "\">other.mp4</FileName></MediaSource></MediaContents></TLL>");
  WriteBytes(files_ / shown / "shown.mp4", 300000, 22);
  WriteBytes(files_ / other / "other.mp4", 1000, 23);
  Offer(*server_, "schedule", sch, "Schedule.sch");
  Udp(a, "0x1004", kControlPort, ", \"object\": \"Schedule Update\", \"attrs\": [[\"Schedule ID\", \"" + sch + "\"]]");
  r = waitReport("Schedule Update", sch);
  EXPECT_NE(r.find("[\"Status\", \"Ok\"]"), std::string::npos) << r;
  EXPECT_EQ(ReadAll(a.Repository() / "schedule" / sch / "Schedule.sch"), ReadAll(files_ / sch / "Schedule.sch"));
  EXPECT_EQ(ReadAll(a.Contents() / shown / "shown.mp4"), ReadAll(files_ / shown / "shown.mp4"));
  EXPECT_FALSE(fs::exists(a.Contents() / other));
  EXPECT_NE(a.CfgText().find("<mode>Signage</mode>"), std::string::npos);

  // A text layout: its message file and the message's background picture, and nothing
  // old deleted.
  const std::string tid = Guid(0x30), msg = Guid(0x31), bg = Guid(0x32), stale = Guid(0x33);
  WriteText(files_ / tid / "news.tlx",
            "<tlx><messagefiles><filename id=\"" + msg + "\">d:\\m\\m1.xml</filename></messagefiles></tlx>");
  WriteText(files_ / msg / "m1.xml", "<message><bgimage id=\"" + bg + "\">d:\\img\\bg.png</bgimage></message>");
  WriteBytes(files_ / bg / "bg.png", 5000, 32);
  WriteBytes(a.Contents() / stale / "old.bin", 1000, 33);
  fs::last_write_time(a.Contents() / stale, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  Offer(*server_, "text", tid, "news.tlx");
  Udp(a, "0x1006", kControlPort, ", \"object\": \"Text Update\", \"attrs\": [[\"Text ID\", \"" + tid + "\"]]");
  r = waitReport("Text Update", tid);
  EXPECT_NE(r.find("[\"Status\", \"Ok\"]"), std::string::npos) << r;
  EXPECT_EQ(ReadAll(a.Contents() / bg / "bg.png"), ReadAll(files_ / bg / "bg.png"));
  EXPECT_TRUE(fs::exists(a.Contents() / stale / "old.bin"));
  EXPECT_TRUE(WaitFor([&] { return PlaysOf(a, tid) == 1; }, 20s));
  // The request named the announced text id.
  EXPECT_EQ(Log({"\"hex\": \"0x1006\"", "\"Text Process\"", tid, node}).size(), 1u);

  // The server dies in the middle of a download and comes back: the update ends without
  // playing the partial file; the next one resumes it and plays.
  const std::string big = Guid(0x40), bigMedia = Guid(0x41);
  WriteText(files_ / big / "big.tll", Layout({{bigMedia, "x\\big.bin"}}));
  WriteBytes(files_ / bigMedia / "big.bin", 6 << 20, 41);
  Offer(*server_, "contents", big, "big.tll");
  server_->Send("{\"cmd\": \"set\", \"rate\": 1048576}");
  Udp(a, "0x1002");
  ASSERT_TRUE(WaitLog({"\"via\": \"download\"", bigMedia}, 60s)) << a.agent->Text();
  std::this_thread::sleep_for(1500ms);
  StartServer();
  ASSERT_TRUE(a.agent->WaitText("Failed to Download : [big.bin]", 60s)) << Tail(a.agent->Text());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(PlaysOf(a, big), 0u);
  uintmax_t partial = fs::file_size(a.Contents() / bigMedia / "big.bin");
  EXPECT_GT(partial, 0u);
  EXPECT_LT(partial, 6u << 20);
  // The failed update's report went to the restarted server or was lost; either way the
  // update has ended before the next request.
  ASSERT_TRUE(WaitFor([&] {
    return !reportsOf("Contents Update", big).empty() || a.agent->Count("UpdateFiles] Can't connect") > 0;
  }, 30s)) << Tail(a.agent->Text());
  std::this_thread::sleep_for(500ms);
  Offer(*server_, "contents", big, "big.tll");
  size_t before = reportsOf("Contents Update", big).size();
  Udp(a, "0x1002");
  ASSERT_TRUE(WaitLog({"\"hex\": \"0x1012\"", "\"Contents Update\"", "[\"ID\", \"" + big + "\"]", node}, 60s,
                      before + 1))
      << Tail(a.agent->Text());
  r = waitReport("Contents Update", big);
  auto resumed = Log({"\"via\": \"download\"", bigMedia});
  ASSERT_FALSE(resumed.empty());
  EXPECT_GT(JsonNumber(resumed.back(), "offset"), 0) << resumed.back();
  EXPECT_NE(r.find("[\"Status\", \"Ok\"]"), std::string::npos) << r;
  EXPECT_TRUE(ReadAll(a.Contents() / bigMedia / "big.bin") == ReadAll(files_ / bigMedia / "big.bin"));
  EXPECT_TRUE(WaitFor([&] { return PlaysOf(a, big) == 1; }, 20s));
}

// Download sync on two PCs: the fast one plays only once the slow one has broadcast its
// completion; a PC that announced a start and never completes holds a player back for
// the download-sync time-out.
TEST_F(AgentWallTest, DownloadSyncHoldsPlayUntilTheWallHasItsFiles) {
  AgentPc& fast = StartAgent(1);
  AgentPc& slow = StartAgent(2);
  const std::string cid = Guid(0x50);
  std::vector<std::pair<std::string, std::string>> items;
  for (unsigned i = 0; i < 4; ++i) {
    items.emplace_back(Guid(0x51 + i), "x\\s" + std::to_string(i) + ".bin");
    WriteBytes(files_ / items.back().first / ("s" + std::to_string(i) + ".bin"), 256 * 1024, 0x51 + i);
  }
  WriteText(files_ / cid / "sync.tll", Layout(items));
  Offer(*server_, "contents", cid, "sync.tll");
  std::string slowNode = slow.Node();
  for (char& c : slowNode) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  server_->Send("{\"cmd\": \"set\", \"node_rate\": [\"" + slowNode + "\", 65536]}");
  Udp(fast, "0x1002");
  Udp(slow, "0x1002");
  double fastPlayed = 0;
  auto wallClock = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  ASSERT_TRUE(WaitFor([&] {
    if (fastPlayed == 0 && PlaysOf(fast, cid) > 0) fastPlayed = wallClock();
    return fastPlayed != 0 && PlaysOf(slow, cid) > 0;
  }, 90s)) << Tail(fast.agent->Text());
  auto slowDone = Log({"\"via\": \"udp:" + std::to_string(kDownSyncPort) + "\"", "\"from\": \"" + slow.pc->Address(),
                       "\"hex\": \"82"});
  ASSERT_FALSE(slowDone.empty());
  EXPECT_GE(fastPlayed, JsonNumber(slowDone[0], "time") - 0.05);
  auto fastDone = Log({"\"via\": \"udp:" + std::to_string(kDownSyncPort) + "\"", "\"from\": \"" + fast.pc->Address(),
                       "\"hex\": \"82"});
  ASSERT_FALSE(fastDone.empty());
  // The fast PC really finished first and waited.
  EXPECT_LT(JsonNumber(fastDone[0], "time") + 1, JsonNumber(slowDone[0], "time"));

  // A peer that announces a start and never completes: the play waits the time-out.
  const std::string alone = Guid(0x60);
  WriteText(files_ / alone / "alone.tll", Layout({}));
  Offer(*server_, "contents", alone, "alone.tll");
  std::vector<uint8_t> start(49, 0);
  start[0] = 0x81;
  std::istringstream ip(wall_->pc(0).Address());
  std::string octet;
  for (int i = 0; i < 4 && std::getline(ip, octet, '.'); ++i) start[29 + i] = static_cast<uint8_t>(std::stoi(octet));
  Udp(fast, "0x1002");
  server_->Send("{\"cmd\": \"raw\", \"to\": \"" + wall_->BroadcastAddress() + "\", \"port\": " +
                std::to_string(kDownSyncPort) + ", \"hex\": \"" + Hex(start) + "\"}");
  double played = 0;
  ASSERT_TRUE(WaitFor([&] {
    if (PlaysOf(fast, alone) > 0) played = wallClock();
    return played != 0;
  }, 60s)) << Tail(fast.agent->Text());
  auto done = Log({"\"via\": \"udp:" + std::to_string(kDownSyncPort) + "\"", "\"from\": \"" + fast.pc->Address(),
                   "\"hex\": \"82"});
  ASSERT_GE(done.size(), 2u);
  double waited = played - JsonNumber(done.back(), "time");
  EXPECT_GT(waited, 9.0);
  EXPECT_LT(waited, 30.0);
}

// The player announces a new wall id (0x6002) once a layout names one: the agents' own
// download-sync datagrams must carry it too, or every later update waits out the time-out.
TEST_F(AgentWallTest, DownloadSyncFollowsTheWallIdThePlayerAnnounces) {
  AgentPc& a = StartAgent(1);
  AgentPc& b = StartAgent(2);
  for (AgentPc* pc : {&a, &b}) {
    ::setenv("TILORA_ROOT", pc->pc->DataRoot().c_str(), 1);
    CConfigManager cm;
    ASSERT_TRUE(cm.OpenDirectly("tilora.cfg", (pc->base / "config").string()));
    ASSERT_TRUE(cm.Write("player", "wallid", "3"));
    ASSERT_TRUE(cm.Save());
    cm.Close();
    pc->CopyData(4, Header(0x6002));
  }
  if (!oldRoot_.empty()) ::setenv("TILORA_ROOT", oldRoot_.c_str(), 1);
  const std::string cid = Guid(0x70);
  WriteBytes(files_ / Guid(0x71) / "w.bin", 256 * 1024, 0x71);
  WriteText(files_ / cid / "id.tll", Layout({{Guid(0x71), "x\\w.bin"}}));
  Offer(*server_, "contents", cid, "id.tll");
  std::string slowNode = b.Node();
  for (char& c : slowNode) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  server_->Send("{\"cmd\": \"set\", \"node_rate\": [\"" + slowNode + "\", 131072]}");
  std::this_thread::sleep_for(500ms);  // the wall id is read on the agent's own thread
  Udp(a, "0x1002");
  Udp(b, "0x1002");
  double aPlayed = 0;
  auto wallClock = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  ASSERT_TRUE(WaitFor([&] {
    if (aPlayed == 0 && PlaysOf(a, cid) > 0) aPlayed = wallClock();
    return aPlayed != 0 && PlaysOf(b, cid) > 0;
  }, 60s)) << Tail(a.agent->Text());
  auto slowDone = Log({"\"via\": \"udp:" + std::to_string(kDownSyncPort) + "\"", "\"from\": \"" + b.pc->Address(),
                       "\"hex\": \"82"});
  ASSERT_FALSE(slowDone.empty());
  // Bytes 17-18 of the datagram: the announced wall id.
  const size_t hex = slowDone[0].find("\"hex\": \"") + 8;
  EXPECT_EQ(slowDone[0].substr(hex + 34, 4), "0300") << slowDone[0];
  // The fast PC waited for the slow one's completion, and no longer than that.
  EXPECT_GE(aPlayed, JsonNumber(slowDone[0], "time") - 0.05);
  EXPECT_LT(aPlayed, JsonNumber(slowDone[0], "time") + 5.0);
}

}  // namespace
