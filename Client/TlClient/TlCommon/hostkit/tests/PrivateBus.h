#pragma once
// A private dbus-daemon for stand-ins of the system's services, and one connection that
// serves them on a thread of its own, with timed steps run on that thread.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace tltest {

class PrivateBus {
 public:
  explicit PrivateBus(const std::string& tag) {
    dir_ = std::filesystem::temp_directory_path() / ("tl-bus-" + tag + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string sock = (dir_ / "bus").string();
    address = "unix:path=" + sock;
    std::string a0 = "dbus-daemon", a1 = "--session", a2 = "--nofork", a3 = "--nopidfile", a4 = "--address=" + address;
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    if (posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) {
      daemon_ = -1;
      return;
    }
    // The socket file appears at bind, a moment before the daemon listens: wait until a
    // connection is taken.
    for (int i = 0; i < 1000 && !up; ++i) {
      up = Accepts(sock);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PrivateBus() {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      int status = 0;
      ::waitpid(daemon_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  static bool Installed() { return ::access("/usr/bin/dbus-daemon", X_OK) == 0; }

  std::string address;
  bool up = false;

 private:
  static bool Accepts(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return false;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path dir_;
  pid_t daemon_ = -1;
};

// One client connection of the private bus. Objects and names are added before Serve;
// after it, the bus belongs to the serving thread, and After queues work for that thread.
class BusConnection {
 public:
  explicit BusConnection(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return;
    bus_ = bus;
    ok_ = sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0;
  }
  ~BusConnection() { Stop(); }
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  bool ok() const { return ok_; }
  sd_bus* bus() { return bus_; }

  void Serve() {
    thread_ = std::thread([this] {
      while (!stop_) {
        RunDueSteps();
        const int r = sd_bus_process(bus_, nullptr);
        if (r > 0) continue;
        if (r < 0) break;
        sd_bus_wait(bus_, 20000);
      }
    });
  }
  // Must run before the members of a class holding this one go away.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }
  // Runs step on the serving thread after ms.
  void After(int ms, std::function<void()> step) {
    std::lock_guard<std::mutex> lock(m_);
    steps_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(step));
  }

 private:
  void RunDueSteps() {
    for (;;) {
      std::function<void()> step;
      {
        std::lock_guard<std::mutex> lock(m_);
        if (steps_.empty() || steps_.begin()->first > std::chrono::steady_clock::now()) return;
        step = std::move(steps_.begin()->second);
        steps_.erase(steps_.begin());
      }
      step();
    }
  }

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> steps_;
};

}  // namespace tltest
