#pragma once
// Watches one network interface on a thread of its own and reports to its owner's
// event loop: bandwidth use at a set period, the interface going down, and coming back.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <platform/EventLoop.h>

// Messages posted to the parent (wParam in brackets).
constexpr uint32_t NETMON_MSG_NIC_ABNORMAL = 1554;  // [0, or NETMON_ERR_GET_IF_TABLE]
constexpr uint32_t NETMON_MSG_NIC_NORMAL = 1555;    // [interface index]
constexpr uint32_t NETMON_MSG_BW_REPORT = 1556;     // [usage in percent]

// Commands handed to the monitor thread.
constexpr unsigned NETMON_CMD_STOP = 1550;
constexpr unsigned NETMON_CMD_REPORT = 1551;
constexpr unsigned NETMON_CMD_PAUSE = 1552;
constexpr unsigned NETMON_CMD_RESUME = 1553;
constexpr unsigned NETMON_CMD_CHECK_NIC = 1554;

// Results of GetEthernetCardIndex besides an interface index.
constexpr int NETMON_ERR_GET_IF_NUMBER = static_cast<int>(0xA0000258u);
constexpr int NETMON_ERR_NO_IF = static_cast<int>(0xA0000259u);
constexpr int NETMON_ERR_NO_ETHERNET = static_cast<int>(0xA000025Au);
constexpr int NETMON_ERR_GET_IF_TABLE = static_cast<int>(0xA000025Bu);
constexpr int NETMON_ERR_NO_OPERATIONAL = static_cast<int>(0xA000025Cu);

class CNetMonitor {
 public:
  // Monitor states.
  enum { STATE_CREATED = 0, STATE_STARTED = 1, STATE_WAITING = 2, STATE_MONITORING = 3 };
  static constexpr int kMaxInterfaces = 10;

  CNetMonitor();
  // Stops the thread.
  virtual ~CNetMonitor();
  CNetMonitor(const CNetMonitor&) = delete;
  CNetMonitor& operator=(const CNetMonitor&) = delete;

  // The last operational Ethernet or wireless interface (index), or a NETMON_ERR_ code.
  int GetEthernetCardIndex();
  // Report period in milliseconds; the interface is taken when GetEthernetCardIndex listed it.
  int SetConfigure(unsigned period, int index);
  int SetConfigure(unsigned period);
  // The loop the messages are posted to; not owned, it must outlive the monitor's thread.
  void SetParent(plat::EventLoop* parent);
  int Start();
  // Lets the started thread begin; 1 when it did not come up within about 3 s.
  int Run();
  // Ends and joins the thread.
  int Stop();
  void ReqBWReport();
  void NICAbNormalReport();
  // 0 when the interface is an operational Ethernet or wireless link with an IPv4 address.
  int isNicNormal(int index);
  // First IPv4 address of the interface in host order, 0 when none.
  unsigned GetLocalIP(unsigned index);

 protected:
  void Init();
  // Hands a command to the thread (only while monitoring); waits up to waitSeconds for an
  // earlier command to be taken, else drops this one.
  void NetMntCmd(unsigned command, unsigned value, void* data, int waitSeconds);
  static void TimerProc(void* self);
  void NetMonitorProc();

 private:
  void Post(uint32_t msg, uint64_t wParam);
  // Waits for a command or a link notice; what woke it in the flags.
  void Wait(int ms, int linkFd, bool& command, bool& link);
  bool SleepUnlessStopped(int ms);

  std::thread thread_;
  plat::EventLoop* parent_ = nullptr;
  std::atomic<unsigned> period_{0};
  std::vector<int> list_;
  std::atomic<int> selected_{0};
  int listCount_ = 0;
  int ethCount_ = 0;
  std::atomic<bool> stop_{false};
  int cmdFd_ = -1;  // eventfd: the command event
  unsigned cmd_ = 0;
  unsigned cmdValue_ = 0;
  void* cmdData_ = nullptr;
  bool cmdPending_ = false;
  std::atomic<int> state_{STATE_CREATED};
  std::mutex lock_;
  std::atomic<bool> stopping_{false};
};
