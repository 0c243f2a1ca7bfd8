#pragma once
// A loopback matrix switcher for the driver tests, written from the switchers' text
// dialogue: it greets, asks for a password when it has one, takes one command, answers
// it and records every byte it was sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class FakeSwitcher {
 public:
  struct Script {
    std::string greeting;                 // sent on connect; empty: say nothing at all
    std::optional<std::string> password;  // ask for it, expecting it and CR
    std::string loginOk = "Login Administrator\r\n";
    std::string passwordPrompt = "\r\nPassword:";
    std::string reply;  // answer to the command
  };

  struct Session {
    std::string login;    // the login line received (with its CR)
    std::string command;  // every byte after the login
  };

  explicit FakeSwitcher(Script script) : m_script(std::move(script)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_listen, 8);
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Run(); });
  }

  ~FakeSwitcher() {
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
  }

  int Port() const { return m_port; }

  // Waits until n dialogues ended (the driver closed), at most a few seconds.
  std::vector<Session> Sessions(size_t n = 1) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_sessions.size() >= n || std::chrono::steady_clock::now() > until) return m_sessions;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  // One read with a bounded wait; empty at EOF or time-out.
  std::string ReadSome(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {};
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  void Send(int fd, const std::string& s) {
    if (!s.empty()) ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
  }

  void Serve(int fd) {
    Session s;
    Send(fd, m_script.greeting);
    std::string pending;
    if (m_script.password) {
      while (pending.find('\r') == std::string::npos) {
        std::string more = ReadSome(fd, 5000);
        if (more.empty()) break;
        pending += more;
      }
      size_t cr = pending.find('\r');
      s.login = pending.substr(0, cr == std::string::npos ? pending.size() : cr + 1);
      pending = cr == std::string::npos ? std::string() : pending.substr(cr + 1);
      Send(fd, s.login == *m_script.password + "\r" ? m_script.loginOk : m_script.passwordPrompt);
    }
    std::string first = pending.empty() ? ReadSome(fd, 5000) : pending;
    s.command = first;
    if (!first.empty()) Send(fd, m_script.reply);
    for (;;) {
      std::string more = ReadSome(fd, 5000);
      if (more.empty()) break;
      s.command += more;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.push_back(std::move(s));
  }

  void Run() {
    while (!m_stop) {
      pollfd p{m_listen, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Serve(fd);
      ::close(fd);
    }
  }

  Script m_script;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::vector<Session> m_sessions;
  std::thread m_thread;
};

// Captures the debug lines of a test and gives them back.
#include <platform/DebugOut.h>
class DebugCapture {
 public:
  DebugCapture() {
    plat::SetDebugSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lines.emplace_back(line);
    });
  }
  ~DebugCapture() { plat::SetDebugSink({}); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  bool Contains(std::string_view text) {
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};
