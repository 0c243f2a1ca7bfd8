// tl_buspeer TITLE...
// Claims each title on the window bus and prints one line per message it receives:
//   got <title> msg=<n> wparam=<n> lparam=<n> dwdata=<n> size=<n> hex=<bytes>
// Reads commands from stdin, one a line, and answers "ok" or "fail":
//   copydata <dwData> <hex> <title...>   WM_COPYDATA to the window of that title
//   udp <ipv4> <port> <hex>              one datagram
//   quit
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <platform/WindowBus.h>

namespace {

// Held for a whole line with its newline and flush, so output from message callbacks and from the
// command loop cannot mix within a line.
std::mutex g_out;

void Line(const std::string& s) {
  std::lock_guard<std::mutex> g(g_out);
  std::fputs(s.c_str(), stdout);
  std::fputc('\n', stdout);
  // Output to a pipe is block buffered, so without the flush a reader waiting for an answer could
  // wait until exit.
  std::fflush(stdout);
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Each pair of digits makes one byte, so "0aff" gives 10 and 255. An odd last digit is dropped.
std::vector<uint8_t> Unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::unique_ptr<plat::BusWindow>> windows;
  for (int i = 1; i < argc; ++i) {
    std::string title = argv[i];
    // The callback holds its own copy of the title, because the loop's string is gone after each
    // turn.
    auto w = plat::BusWindow::Create(title, [title](const plat::WindowMessage& m) -> int64_t {
      std::ostringstream o;
      o << "got " << title << " msg=" << m.msg << " wparam=" << m.wParam << " lparam=" << m.lParam
        << " dwdata=" << m.dwData << " size=" << m.size << " hex=" << Hex(m.data, m.size);
      Line(o.str());
      return 1;
    });
    if (!w) {
      Line("fail claim " + title);
      return 1;
    }
    windows.push_back(std::move(w));
  }
  // Printed once every title is claimed, so a reader can wait for it before sending.
  Line("ready");
  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    std::istringstream in(cmd);
    std::string verb;
    in >> verb;
    if (verb == "quit") break;
    bool ok = false;
    if (verb == "copydata") {
      uint64_t dw = 0;
      std::string hex, title;
      in >> dw >> hex;
      // The title is the rest of the line and may contain spaces. getline also returns the
      // separating space, which is removed next.
      std::getline(in, title);
      if (!title.empty() && title[0] == ' ') title.erase(0, 1);
      // A lone "-" stands for no data, since an empty field could not be read with >>.
      std::vector<uint8_t> data = Unhex(hex == "-" ? std::string() : hex);
      plat::Hwnd to = plat::FindWindow(title);
      plat::Hwnd from = windows.empty() ? 0 : windows[0]->GetHwnd();
      ok = to != 0 && plat::SendCopyData(to, from, dw, data.data(), data.size(), 10000);
    } else if (verb == "udp") {
      std::string ip, hex;
      int port = 0;
      in >> ip >> port >> hex;
      std::vector<uint8_t> data = Unhex(hex);
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      // The conditions run in order and stop at the first failure, so nothing is sent without a
      // socket and a valid IPv4 address.
      ok = fd >= 0 && ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1 &&
           ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
               static_cast<ssize_t>(data.size());
      if (fd >= 0) ::close(fd);
    }
    // Every command except quit gets one answer, and an unknown verb or an empty line gets "fail"
    // because ok starts false.
    Line(ok ? "ok" : "fail");
  }
  return 0;
}
