// Session descriptions of RTP sessions: where their media arrive, fetched over HTTP or read
// from a file, and refused when they cannot be had whole.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/DebugOut.h"
#include "rtspsource/SdpSession.h"
#include "rtspsource/SdpSource.h"
#include "rtspsource/StreamReceiver.h"
#include "rtspsource/tests/SdpHttpServer.h"

namespace rtspsource {
namespace {

const char kSdp[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=wall\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "m=audio 5002 RTP/AVP 0\r\nc=IN IP4 239.1.2.3/16\r\n";

// The video has no address line of its own and takes the session's; the audio's own line wins, and
// its "/16" is cut off.
TEST(SdpSourceTest, MediaLinesGiveTheirPortAndAddress) {
  std::vector<SubsessionInfo> all;
  ASSERT_TRUE(ParseSdp(kSdp, &all));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].port, 5000);
  EXPECT_EQ(all[0].connection, "127.0.0.1") << "the session's address";
  EXPECT_EQ(all[1].port, 5002);
  EXPECT_EQ(all[1].connection, "239.1.2.3") << "the media's own, without its time to live";
}

class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/tl-sdp-XXXXXX";
    // mkstemp creates the file and writes the chosen name over the X's, so the array must be
    // writable and is copied to path_ after the call.
    int fd = ::mkstemp(name);
    path_ = name;
    if (fd >= 0) ::close(fd);
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(SdpSourceTest, FilesAndHttpBodiesAreTheDescription) {
  plat::SetDebugEnabled(false);
  SdpHttpServer server;
  server.Serve("/wall.sdp", {200, kSdp});
  // The body is a good description, so the status alone must cause the refusal.
  server.Serve("/gone.sdp", {500, kSdp});
  // One byte over the limit must give an empty result, not a text cut to size.
  server.Serve("/huge.sdp", {200, std::string(kMaxSdpBytes + 1, 'a')});
  TempFile file(kSdp);
  TempFile huge(std::string(kMaxSdpBytes + 1, 'a'));

  struct Case {
    std::string url;
    std::string expected;
  } cases[] = {
      {file.Path(), kSdp},
      {server.Url("/wall.sdp"), kSdp},
      {server.Url("/wall.sdp", "HTTP"), kSdp},  // the scheme in capitals is still HTTP
      {server.Url("/missing.sdp"), ""},         // an error page is no description
      {server.Url("/gone.sdp"), ""},
      {server.Url("/huge.sdp"), ""},
      {huge.Path(), ""},
      {"/nonexistent/tl/wall.sdp", ""},
      {"http://127.0.0.1:1/wall.sdp", ""},  // nobody listens
  };
  for (const Case& c : cases) EXPECT_EQ(FetchSdpText(c.url), c.expected) << c.url;

  std::vector<std::string> requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  // The first case reads a file and asks the server nothing, so the first recorded request belongs
  // to the second case. rfind from position 0 tests for a prefix.
  EXPECT_EQ(requests[0].rfind("GET /wall.sdp HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("User-Agent: Dravik HTTP Client\r\n"), std::string::npos) << requests[0];
}

// Captures the debug output while a URL with a user name and password fails to load, once through
// FetchSdpText and once through the receiver's Open.
TEST(SdpSourceTest, CredentialsOfAnHttpUrlNeverReachTheLog) {
  std::string log;
  plat::SetDebugEnabled(true);
  plat::SetDebugSink([&log](std::string_view line) { log.append(line); });
  SdpHttpServer server;
  std::string url = server.Url("/missing.sdp");
  url.insert(url.find("127.0.0.1"), "viewer:s3cr3t@");
  EXPECT_EQ(FetchSdpText(url), "");
  gst_init(nullptr, nullptr);
  RTPStreamReceiver r;
  EXPECT_FALSE(r.Open(url));
  // The sink refers to the local log, so it is removed before that string goes away.
  plat::SetDebugSink(nullptr);
  plat::SetDebugEnabled(false);
  // Finding the path proves that the failures were logged at all; without it, the missing password
  // would prove nothing.
  EXPECT_NE(log.find("/missing.sdp"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
}

TEST(SdpSourceTest, ADescriptionWithoutAudioOrVideoDoesNotOpen) {
  gst_init(nullptr, nullptr);
  plat::SetDebugEnabled(false);
  TempFile app("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=application 5004 RTP/AVP 107\r\n"
               "a=rtpmap:107 vnd.onvif.metadata/90000\r\n");
  TempFile empty("");
  // Three ways to have no usable media: a description with just an application line, an empty file
  // and no file. MakeReceiver still returns the RTP receiver for these paths, and it is Open that
  // fails and leaves the state closed.
  for (const std::string& url : {app.Path(), empty.Path(), std::string("/nonexistent/tl/wall.sdp")}) {
    std::unique_ptr<StreamReceiver> r = MakeReceiver(url, "", "", 4000);
    EXPECT_EQ(dynamic_cast<RTPStreamReceiver*>(r.get()) != nullptr, true) << url;
    EXPECT_FALSE(r->Open(url)) << url;
    EXPECT_EQ(r->GetState(), StreamReceiver::kClosed);
  }
  // The scheme in capitals must still select the RTSP receiver. The temporary lives until the end
  // of the statement, long enough for the null check.
  EXPECT_NE(dynamic_cast<RTSPStreamReceiver*>(MakeReceiver("RTSP://127.0.0.1/wall", "", "", 4000).get()), nullptr);
}

}  // namespace
}  // namespace rtspsource
