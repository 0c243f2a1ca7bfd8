#pragma once
// A wall of simulated PCs on one machine: one network namespace per PC, all joined by a
// Linux bridge that lives in a namespace of its own (the "hub"), so no traffic ever
// reaches the host's own network. Each PC has its own MAC, an IPv4 address on one /24
// with broadcast, a window-bus prefix and a data root; optionally a clock offset (a time
// namespace shifting CLOCK_MONOTONIC and CLOCK_BOOTTIME) and a link that delays, jitters
// or loses frames. Everything is removed when the Wall goes, and a Wall left behind by a
// harness that died (SIGKILL, crash) is swept by the next one that starts.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallsim {

// What one PC's link does to every frame, in both directions.
struct LinkShape {
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};  // uniform within -jitter .. +jitter around delay
  double lossPercent = 0;
  // When not empty, only IPv4 UDP datagrams to these ports are shaped; every other frame
  // passes at once (a wall whose one kind of datagram comes late, the rest on time).
  std::vector<uint16_t> udpPorts;
  bool Active() const { return delay.count() > 0 || jitter.count() > 0 || lossPercent > 0; }
};

// A PC's own clocks as a real PC keeps them: its calendar clock off the host's by an offset,
// both its clocks fast or slow by a rate (a crystal's drift moves both), its calendar
// stepped at given instants (a time client's first answer). Every program started on the
// PC gets them through a preloaded library; instants are on the host's calendar clock.
struct PcClock {
  std::chrono::nanoseconds offset{0};
  double ratePpm = 0;
  // The drift counts from here; unset: when the PC's clock was set.
  std::chrono::system_clock::time_point epoch{};
  std::vector<std::pair<std::chrono::system_clock::time_point, std::chrono::nanoseconds>> steps;
  bool Active() const { return offset.count() != 0 || ratePpm != 0 || !steps.empty(); }
  // "offset +25 ms, rate +0 ppm, steps +1000 ms at 20 s": for reports.
  std::string Describe(std::chrono::system_clock::time_point start) const;
};

struct PcOptions {
  // Added to CLOCK_MONOTONIC and CLOCK_BOOTTIME of every program started on this PC.
  std::chrono::nanoseconds clockOffset{0};
  PcClock clock;
  LinkShape link;
  bool connected = true;  // false: a PC with its loopback only
  int mtu = 1500;
  std::string ifname = "eth0";  // the PC's one adapter
};

struct WallOptions {
  int pcs = 3;                     // used when pc is empty
  std::vector<PcOptions> pc;       // one entry per PC
  std::string subnet = "10.60.0";  // PC i gets <subnet>.<i+1>/24
};

// The offset that puts a PC's 32-bit millisecond tick count `before` short of its wrap.
std::chrono::nanoseconds OffsetBeforeTickWrap(std::chrono::milliseconds before);

// A program running on one PC. It gets SIGKILL when the thread that started it ends (so
// a harness that dies takes its programs along); start programs from a long-lived thread.
class Child {
 public:
  ~Child();  // kills the program's process group (SIGKILL) and reaps it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // Signals the program's process group.
  bool Kill(int sig);
  // The wait status (as waitpid gives it) once the program ended within the time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  // Everything the program wrote to stdout and stderr so far.
  std::string Output() const;
  const std::filesystem::path& OutputFile() const { return out_; }

 private:
  friend class Pc;
  Child() = default;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_;
};

class Pc {
 public:
  int Index() const { return index_; }
  const std::string& Netns() const { return netns_; }  // name below /run/netns
  const std::string& Address() const { return address_; }
  const std::string& Broadcast() const { return broadcast_; }
  const std::string& Mac() const { return mac_; }
  const std::string& IfName() const { return opt_.ifname; }
  const std::string& BusPrefix() const { return busPrefix_; }
  const std::filesystem::path& DataRoot() const { return dataRoot_; }
  const PcOptions& Options() const { return opt_; }
  // The PC's clocks: programs started after the first call follow every later one.
  void SetClock(const PcClock& clock);
  // The PC's end of the wall in the hub namespace: frames it sends and, after its link's
  // delay, frames it receives pass there.
  std::string HubPort() const { return "p" + std::to_string(index_); }

  // Runs fn on a thread of its own inside the PC's network namespace (not its time
  // namespace); sockets made there stay in it. False when the namespace cannot be entered.
  bool RunInside(const std::function<void()>& fn) const;
  // "ip -n <netns> args..."; true on exit code 0.
  bool Ip(std::vector<std::string> args) const;
  // Starts argv[0] (looked up in PATH) inside the PC: its network and time namespaces,
  // TILORA_ROOT and TILORA_BUS_PREFIX set to this PC's, plus env ("NAME=value"), working
  // folder the data root, stdout and stderr into a file. Null when it cannot start.
  std::unique_ptr<Child> Start(const std::vector<std::string>& argv,
                               const std::vector<std::string>& env = {}) const;

 private:
  friend class Wall;
  int index_ = 0;
  PcOptions opt_;
  std::string netns_, address_, broadcast_, mac_, busPrefix_;
  std::filesystem::path dataRoot_;
  int timeFd_ = -1;  // the PC's time namespace, when it has a clock offset
  std::string clockFile_;  // the PC's clock settings, once set
};

class LinkShaper;

class Wall {
 public:
  explicit Wall(const WallOptions& opt = {});
  ~Wall();
  Wall(const Wall&) = delete;
  Wall& operator=(const Wall&) = delete;

  // Why walls cannot be made here (not root), empty when they can.
  static std::string Unavailable();
  // Empty when the wall stands; otherwise why it could not be made.
  const std::string& Error() const { return error_; }

  size_t Size() const { return pcs_.size(); }
  const Pc& pc(size_t i) const { return *pcs_.at(i); }
  Pc& pc(size_t i) { return *pcs_.at(i); }
  const std::string& Name() const { return name_; }     // unique prefix of this wall
  const std::string& HubNetns() const { return hub_; }  // namespace holding the bridge
  static constexpr const char* kBridge = "br0";
  const std::string& BroadcastAddress() const { return broadcast_; }
  const std::filesystem::path& Folder() const { return folder_; }  // data roots and outputs

  // Removes walls whose harness is gone (also done by every new Wall).
  static void SweepStale();

 private:
  bool Build(const WallOptions& opt);
  bool MakeTimeNamespace(Pc& pc);
  void Teardown();
  std::string name_, hub_, broadcast_;
  std::filesystem::path folder_;
  std::vector<std::unique_ptr<Pc>> pcs_;
  std::vector<std::unique_ptr<LinkShaper>> shapers_;
  std::string error_;
};

// Runs a program with an argv (no shell) and waits; exit code, or -1 when it did not run.
// The program's stderr is appended to err when given.
int RunProgram(const std::vector<std::string>& argv, std::string* err = nullptr);

}  // namespace wallsim
