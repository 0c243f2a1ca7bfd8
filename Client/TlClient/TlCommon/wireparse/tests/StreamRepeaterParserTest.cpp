/*
 * Tests StreamRepeaterParser in both directions: setters build a body that GetMessageBody hands
 * out as bytes, and a second parser reads such bytes back through Parse and its getters. State
 * messages are compared with stored hex fixtures, so the camera values below are part of the
 * expected bytes. Device information takes one step more, as StreamRepeaterInfo first produces an
 * XML fragment that the parser then wraps. The last tests pin task numbers, attribute names and
 * the reading of system information by position.
 */
#include <gtest/gtest.h>

#include <wireparse/StreamRepeaterParser.h>

#include "XmlTestUtil.h"

namespace {

// Fields not passed here, such as the connected and recording flags, keep the defaults of
// IPCAM_DEVICE; Cameras sets the few that differ.
IPCAM_DEVICE Camera(const char* id, const char* addr, const char* model, const char* user, int camPort, uint16_t w,
                    uint16_t h, int port) {
  IPCAM_DEVICE c;
  c.cameraId = id;
  c.cameraAddress = addr;
  c.modelName = model;
  c.userId = user;
  c.cameraStreamPort = camPort;
  c.width = w;
  c.height = h;
  c.streamPort = port;
  return c;
}

// The golden fixtures depend on these exact values and on their order, so a change here needs
// matching fixtures. The first camera alone also serves as the one-camera case.
std::vector<IPCAM_DEVICE> Cameras() {
  auto a = Camera("CAM-1", "10.0.0.21", "Axis P1", "admin", 554, 1920, 1080, 52001);
  a.connected = a.streaming = 1;
  auto b = Camera("CAM-2", "10.0.0.22", "Axis P2", "viewer", 8554, 1280, 720, 52002);
  b.ptzControl = 1;
  // The ampersand makes the golden body cover a character that XML text must escape.
  auto c = Camera("CAM-3", "10.0.0.23", "Lobby & Door", "op", 554, 640, 480, 52003);
  c.connected = c.recording = 1;
  return {a, b, c};
}

TEST(StreamRepeater, StateBodiesMatchTheGoldenBytes) {
  StreamRepeaterParser p;
  auto cams = Cameras();
  ASSERT_TRUE(p.SetState({cams[0]}, "SR-01", "10.0.0.20"));
  std::vector<uint8_t> body;
  uint16_t len = 0;
  ASSERT_TRUE(p.GetMessageBody(body, len));
  EXPECT_EQ(body, ReadHexFixture("sr_state_one_camera_8003.body.hex"));
  EXPECT_FALSE(p.GetMessageBody(body, len));  // handed over once

  // The body was already taken, so a new SetState is needed before GetMessageBody can succeed
  // again.
  ASSERT_TRUE(p.SetState(cams, "SR-01", "10.0.0.20"));
  ASSERT_TRUE(p.GetMessageBody(body, len));
  EXPECT_EQ(body, ReadHexFixture("sr_state_three_cameras_8003.body.hex"));
  EXPECT_EQ(p.GetMessageW(), 0x8003);

  // An empty camera list and an empty name are each refused.
  EXPECT_FALSE(p.SetState({}, "SR-01", "x"));
  EXPECT_FALSE(p.SetState(cams, "", "x"));
}

TEST(StreamRepeater, StateOfManyCamerasIsRefusedRatherThanWrapped) {
  StreamRepeaterParser p;
  // The length is a uint16_t, so a body above 65535 bytes could not be expressed. 200 cameras must
  // fail outright, while 20 still fit.
  std::vector<IPCAM_DEVICE> many(200, Cameras()[0]);
  EXPECT_FALSE(p.SetState(many, "SR-01", "10.0.0.20"));
  std::vector<IPCAM_DEVICE> fits(20, Cameras()[0]);
  EXPECT_TRUE(p.SetState(fits, "SR-01", "10.0.0.20"));
}

TEST(StreamRepeater, DeviceInformationRoundTrip) {
  StreamRepeaterInfo info;
  std::string frag;
  // Even an unfilled info yields a fragment, with both system attributes present but empty.
  ASSERT_GT(info.GetString(frag), 0);
  EXPECT_EQ(frag, "<object name=\"System\"><attribute type=\"string\" name=\"Name\"></attribute>"
                  "<attribute type=\"string\" name=\"IPAddress\"></attribute></object>");
  EXPECT_FALSE(info.SetSystemInfo("SR", ""));
  // This text has 16 characters, one more than the 15 of the longest dotted IPv4 address.
  EXPECT_FALSE(info.SetSystemInfo("SR", "255.255.255.2550"));
  ASSERT_TRUE(info.SetSystemInfo("SR <one>", "10.0.0.20"));
  ASSERT_TRUE(info.AddIPCameraInfo("CAM-1", "10.0.0.21", "Axis & Co", "admin", 554, 1920, 1080, 52001, 3, 25, 1, 0, 1, 0));
  ASSERT_TRUE(info.AddStreamInfo("Lobby", "RTSP", "10.0.0.30", 554, "File", "", true));
  // A camera id of 37 characters is refused, and the single camera found after the round trip
  // shows that the failed call added nothing.
  EXPECT_FALSE(info.AddIPCameraInfo(std::string(37, 'c'), "", "", "", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  ASSERT_GT(info.GetString(frag), 0);
  EXPECT_NE(frag.find("<attribute type=\"string\" name=\"StreamResolution\">1920 x 1080</attribute>"), std::string::npos);
  // AddStreamInfo was given an empty string, and the Source attribute is expected to carry the
  // word NULL instead of empty text.
  EXPECT_NE(frag.find("<attribute type=\"string\" name=\"Source\">NULL</attribute>"), std::string::npos);

  StreamRepeaterParser b;
  ASSERT_TRUE(b.SetDeviceInformation(frag));
  std::vector<uint8_t> body;
  uint16_t len = 0;
  ASSERT_TRUE(b.GetMessageBody(body, len));
  StreamRepeaterParser r;
  ASSERT_TRUE(r.Parse(0x8007, body.data(), len));
  std::string name, addr;
  ASSERT_TRUE(r.GetSystemInfo(name, addr));
  EXPECT_EQ(name, "SR <one>");
  EXPECT_EQ(addr, "10.0.0.20");
  auto cams = r.GetIPCameraInfo();
  ASSERT_EQ(cams.size(), 1u);
  // Attributes keep the order in which they were written, so index 2 is the model name. Its
  // ampersand has gone through escaping and parsing and comes back plain.
  EXPECT_EQ(cams[0]->attributes[2].value, "Axis & Co");
  ASSERT_EQ(r.GetStreamContentInfo().size(), 1u);
}

TEST(StreamRepeater, SystemInfoIsTakenByPosition) {
  StreamRepeaterParser r;
  // The attributes are deliberately in swapped order, IPAddress before Name, to show that their
  // names play no part in GetSystemInfo.
  ASSERT_TRUE(ParseText(r, 0x8007, std::string(kDecl) +
                                       "<streamrepeater><object name=\"Device Information\"><object name=\"System\">"
                                       "<attribute name=\"IPAddress\">10.0.0.1</attribute>"
                                       "<attribute name=\"Name\">SR</attribute></object></object></streamrepeater>"));
  std::string name, addr;
  // "SR" does not look like an address, but position decides; a too-long address is refused.
  ASSERT_TRUE(r.GetSystemInfo(name, addr));
  EXPECT_EQ(name, "10.0.0.1");
  EXPECT_EQ(addr, "SR");
  // A parser that has parsed nothing has no system information to give.
  StreamRepeaterParser other;
  EXPECT_FALSE(other.GetSystemInfo(name, addr));
}

TEST(StreamRepeater, TwinDifferences) {
  EXPECT_EQ(StreamRepeaterParser::ConvertTaskType("ChangeStreamInfo"), 40);
  EXPECT_EQ(StreamRepeaterParser::ConvertTaskType("PTZ"), 34);
  EXPECT_EQ(StreamRepeaterParser::ConvertTaskType("StopStreaming"), 38);
  EXPECT_EQ(StreamRepeaterParser::GetAttStr(13), "IPCamID");
  EXPECT_EQ(StreamRepeaterParser::GetAttStr(12), "Recording");
  StreamRepeaterParser p;
  ASSERT_TRUE(p.SetRegisterConsoleReponse("239.3.3.3", 6000, 6001));
  EXPECT_NE(BuiltText(p).find("<attribute type=\"string\" name=\"Log Server Port\">6001</attribute>"), std::string::npos);
  // The false in the last argument goes with the text "Not Running" checked below.
  ASSERT_TRUE(p.SetState2("SR", "10.0.0.20", 5, 6, 7, false));
  EXPECT_NE(BuiltText(p).find("<attribute type=\"string\" name=\"StreamingServer\">Not Running</attribute>"),
            std::string::npos);
  std::vector<uint8_t> body;
  uint16_t len = 0;
  ASSERT_TRUE(p.SetJobProcessing("J1", "PC1;PC2"));
  ASSERT_TRUE(p.GetMessageBody(body, len));
  StreamRepeaterParser r;
  // The body carries no message id of its own, so the receiver has to supply it; a job processing
  // body is read under 0x8004.
  ASSERT_TRUE(r.Parse(0x8004, body.data(), len));
  std::string v;
  ASSERT_TRUE(r.GetJobID(v));
  EXPECT_EQ(v, "J1");
}

}  // namespace
