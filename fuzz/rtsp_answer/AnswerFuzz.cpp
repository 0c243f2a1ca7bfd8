// What an RTSP server answers is outside input: the whole dialogue (OPTIONS, DESCRIBE with
// its session description, SETUP, PLAY, a keep-alive, PAUSE, TEARDOWN) reads the bytes as
// the server's side of the connection and never steps outside them.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/DebugOut.h"
#include "rtspsource/RtspDialogue.h"
#include "rtspsource/SdpSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    plat::SetDebugEnabled(false);
    return true;
  }();
  (void)quiet;
  if (size > 60000) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // The server's bytes wait in the socket; then it hangs up.
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fds[1], data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  int64_t now = 0;
  {
    rtspsource::RtspDialogue d("rtsp://u:p@127.0.0.1:554/wall", "", "", 20, [&] { return now; });
    if (d.AdoptSocket(fds[0])) {
      d.Options();
      std::string sdp, base;
      if (d.Describe(&sdp, &base) == 0) {
        std::vector<rtspsource::SubsessionInfo> subs;
        rtspsource::ParseSdp(sdp, &subs);
      }
      std::string transport;
      d.Setup(base.empty() ? d.RequestUri() : base, 5000, &transport);
      d.Play(0);
      now = 100000000;
      d.KeepAliveTick();
      d.Pause();
      d.Teardown();
    } else {
      ::close(fds[0]);
    }
  }
  ::close(fds[1]);
  return 0;
}
