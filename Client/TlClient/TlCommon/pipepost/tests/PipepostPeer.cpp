// A separate program for the channel tests.
//   pipepost_peer window <title> <sleep ms> <out folder>
//     owns a window; each WM_COPYDATA is written to <out>/block (data type, length,
//     wParam in <out>/meta), the handler then sleeps and writes <out>/done.
//   pipepost_peer hang <title>
//     owns a window whose handler never returns.
//   pipepost_peer pipe-client <pipe name> <size>
//     connects to the pipe (trying for 10 s), sends one message of <size> bytes
//     (byte i is i * 7 + 3) and one of a single byte 0xEE, then closes.
// Prints READY once its window exists, and ends when its standard input closes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <pipepost/IPCHandler.h>
#include <pipepost/ProcessComm.h>
#include <platform/EventLoop.h>
#include <platform/WindowBus.h>

namespace {

void WaitForStdinClose() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

int RunWindow(const std::string& title, int sleepMs, const std::string& out) {
  plat::EventLoop loop;
  if (!loop.Start()) return 2;
  std::unique_ptr<plat::BusWindow> win;
  win = plat::BusWindow::Create(
      title,
      [&](const plat::WindowMessage& msg) -> int64_t {
        if (msg.msg != plat::kWmCopyData) return 0;
        IPCHandler ipc;
        if (!ipc.Open(plat::HwndOfTitle(title), msg.wParam, &msg)) return 0;
        const uint8_t* data = nullptr;
        int len = 0;
        bool ok = ipc.Receive(&data, &len);
        {
          std::ofstream meta(out + "/meta");
          meta << ipc.GetDataType() << " " << len << " " << msg.wParam << " " << (ok ? 1 : 0) << "\n";
          std::ofstream block(out + "/block", std::ios::binary);
          if (ok) block.write(reinterpret_cast<const char*>(data), len);
        }
        ipc.Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        std::ofstream(out + "/done") << "1\n";
        return 1;
      },
      &loop);
  if (!win) return 3;
  std::printf("READY\n");
  std::fflush(stdout);
  WaitForStdinClose();
  return 0;
}

int RunHang(const std::string& title) {
  auto win = plat::BusWindow::Create(title, [](const plat::WindowMessage&) -> int64_t {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  });
  if (!win) return 3;
  std::printf("READY\n");
  std::fflush(stdout);
  WaitForStdinClose();
  std::_Exit(0);  // its handler never returns, so the window can't be closed in order
}

int RunPipeClient(const std::string& name, int size) {
  ProcessCommClient client;
  bool connected = false;
  for (int i = 0; i < 200 && !connected; ++i) {
    connected = client.Connect(name);
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!connected) return 2;
  std::vector<uint8_t> msg(static_cast<size_t>(size));
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7 + 3);
  if (!client.Send(msg.data(), size)) return 3;
  uint8_t last = 0xEE;
  if (!client.Send(&last, 1)) return 4;
  client.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  std::string mode = argv[1];
  if (mode == "window" && argc == 5) return RunWindow(argv[2], std::atoi(argv[3]), argv[4]);
  if (mode == "hang" && argc == 3) return RunHang(argv[2]);
  if (mode == "pipe-client" && argc == 4) return RunPipeClient(argv[2], std::atoi(argv[3]));
  return 1;
}
