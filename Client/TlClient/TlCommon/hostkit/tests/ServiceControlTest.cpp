/*
 * Drives the start and stop logic against services held in a table, with a clock that moves only
 * when the code under test sleeps, so limits of many seconds pass at once. Each status query
 * brings a pending service one step closer to its target state, or leaves it pending for good. The
 * backend is shared with the tests, which change services between calls and afterwards look at the
 * result, the debug lines, the recorded commands and the elapsed time.
 */
#include <hostkit/ServiceControl.h>
#include <hostkit/SystemMgr.h>
#include <platform/DebugOut.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

// Services are written as designated initialisers naming only what matters.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Services as a table, time as a counter: the waits cost nothing.
class FakeServices : public IServiceBackend {
 public:
  // Designated initialisers must follow the order of declaration, so moving a field here can break
  // the tests that name several of them.
  struct Svc {
    std::string display;
    uint32_t state = SERVICE_STOPPED;
    uint32_t waitHint = 0;
    int queriesToFinish = 1;  // queries a pending state takes; -1: never
    bool progress = false;    // the check point grows while pending
    // The state entered when the count runs out. StartService and ControlStop set it; a test that
    // begins with a pending service has to set it itself.
    uint32_t target = 0;
    uint32_t checkPoint = 0;
    std::vector<std::string> dependents;
    bool startFails = false;
    int left = -2;  // queries the pending state still takes; -2: not begun
  };
  std::map<std::string, Svc> svcs;
  std::vector<std::string> events;
  uint64_t now = 0;

  bool GetServiceKeyName(std::string_view display, std::string& name) override {
    for (auto& [n, s] : svcs)
      if (s.display == display) {
        name = n;
        return true;
      }
    err = 1060;
    return false;
  }
  // The error is set even if the service is found; it matters only after a false result.
  bool OpenService(const std::string& name) override {
    err = 1060;
    return svcs.count(name) > 0;
  }
  // With queriesToFinish 2 the first query still reports pending and the second already reports
  // the target state. With -1 the count is never above zero, so the state stays. The name must be
  // in the table, as at() throws otherwise.
  bool QueryStatus(const std::string& name, ServiceStatus& st) override {
    Svc& s = svcs.at(name);
    bool pending = s.state == SERVICE_START_PENDING || s.state == SERVICE_STOP_PENDING;
    if (pending && s.left == -2) s.left = s.queriesToFinish;
    if (pending && s.left > 0 && --s.left == 0) {
      s.state = s.target;
      s.left = -2;
    }
    // Uses the pending flag taken before the change of state, so the query that finishes the wait
    // moves the check point too.
    if (pending && s.progress) ++s.checkPoint;
    st = {s.state, 0, s.checkPoint, s.waitHint};
    return true;
  }
  bool StartService(const std::string& name) override {
    Svc& s = svcs.at(name);
    events.push_back("start " + name);
    // The attempt is recorded above even when it fails, and the state is left as it was.
    if (s.startFails) {
      err = 1053;
      return false;
    }
    s.state = SERVICE_START_PENDING;
    s.target = SERVICE_RUNNING;
    s.left = s.queriesToFinish;
    return true;
  }
  bool ControlStop(const std::string& name) override {
    Svc& s = svcs.at(name);
    events.push_back("stop " + name);
    s.state = SERVICE_STOP_PENDING;
    s.target = SERVICE_STOPPED;
    s.left = s.queriesToFinish;
    return true;
  }
  bool ActiveDependents(const std::string& name, std::vector<std::string>& deps) override {
    deps.clear();
    // Dependents keep their listed order and stopped ones are left out. Each listed name needs an
    // entry of its own, or at() throws.
    for (const auto& d : svcs.at(name).dependents)
      if (svcs.at(d).state != SERVICE_STOPPED) deps.push_back(d);
    return true;
  }
  uint32_t LastError() override { return err; }
  // At least one millisecond passes, so a polling loop with a wait hint of 0 still gets to its
  // time limit.
  void Sleep(uint32_t ms) override { now += std::max<uint32_t>(ms, 1); }
  uint64_t NowMs() override { return now; }
  uint32_t err = 0;
};

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakeServices>();
    plat::SetDebugSink([this](std::string_view l) { lines_.emplace_back(l); });
  }
  // The sink holds a pointer to this fixture, so it is taken away before lines_ goes.
  void TearDown() override { plat::SetDebugSink({}); }
  // Compares whole lines, line end included; messages that differ by a full stop are different
  // messages here.
  bool Said(const std::string& text) { return std::find(lines_.begin(), lines_.end(), text) != lines_.end(); }

  std::shared_ptr<FakeServices> fake_;
  std::vector<std::string> lines_;
};

TEST_F(ServiceControlTest, StartAndStopStates) {
  fake_->svcs["w32time"] = {.display = "Windows Time", .state = SERVICE_RUNNING};
  fake_->svcs["idle"] = {.display = "Idle", .state = SERVICE_STOPPED, .waitHint = 3000, .queriesToFinish = 2};
  ServiceControl sc(fake_);

  EXPECT_FALSE(sc.StartSvc("w32time"));
  EXPECT_TRUE(Said("Cannot start the service because it is already running\n"));
  EXPECT_FALSE(sc.StopSvc("idle"));
  EXPECT_TRUE(Said("Service is already stopped.\n"));

  EXPECT_TRUE(sc.StartSvcByDispName("Idle"));
  EXPECT_TRUE(Said("Service start pending...\n"));
  EXPECT_TRUE(Said("Service started successfully.\n"));
  // The service runs now; its stop will take three queries, the last of which shows it stopped.
  fake_->svcs["idle"].queriesToFinish = 3;
  EXPECT_TRUE(sc.StopSvcByDispName("Idle"));
  EXPECT_TRUE(Said("Service stopped successfully\n"));

  EXPECT_FALSE(sc.StartSvcByDispName("No Such Service"));
  EXPECT_TRUE(Said("GetServiceKeyName failed (1060) [No Such Service]\n"));
  EXPECT_FALSE(sc.StartSvc("nosuch"));
  EXPECT_TRUE(Said("OpenService failed (1060) [nosuch]\n"));
  EXPECT_FALSE(sc.StartSvc(""));
  EXPECT_FALSE(sc.StopSvcByDispName(""));
}

// Start pending without progress: given up after the wait hint, twice that by display name.
TEST_F(ServiceControlTest, StuckStartIsGivenUpAfterItsHint) {
  struct Case {
    bool byDisplay;
    // The clock must pass the limit, and the upper bound leaves 2 s for the sleep that crosses it.
    uint64_t minMs, maxMs;
  } cases[] = {{false, 5000, 7000}, {true, 10000, 12000}};
  for (const auto& c : cases) {
    // The whole entry is written anew, because the round before left the service in its pending
    // state.
    fake_->svcs["slow"] = {.display = "Slow", .state = SERVICE_STOPPED, .waitHint = 5000, .queriesToFinish = -1};
    fake_->now = 0;
    lines_.clear();
    ServiceControl sc(fake_);
    EXPECT_FALSE(c.byDisplay ? sc.StartSvcByDispName("Slow") : sc.StartSvc("slow"));
    EXPECT_GT(fake_->now, c.minMs);
    EXPECT_LE(fake_->now, c.maxMs);
    EXPECT_TRUE(Said("Service not started. \n"));
    EXPECT_TRUE(Said("  Current State: 2\n"));
    EXPECT_TRUE(Said("  Wait Hint: 5000\n"));
  }
  // With progress it keeps waiting until it runs.
  fake_->svcs["slow"] = {.display = "Slow", .state = SERVICE_STOPPED, .waitHint = 2000, .queriesToFinish = 20,
                         .progress = true};
  fake_->now = 0;
  ServiceControl sc(fake_);
  EXPECT_TRUE(sc.StartSvc("slow"));
  // Ten seconds is five times the hint, so the limit has to be counted from the last progress and
  // not from the start.
  EXPECT_GT(fake_->now, 2000u * 5);
}

TEST_F(ServiceControlTest, StartWaitsForAPendingStop) {
  fake_->svcs["s"] = {.display = "S", .state = SERVICE_STOP_PENDING, .waitHint = 4000, .queriesToFinish = 2,
                      .progress = true, .target = SERVICE_STOPPED};
  ServiceControl sc(fake_);
  // The first two queries end the stop that was under way; only then can the start be sent, and it
  // takes two more.
  EXPECT_TRUE(sc.StartSvc("s"));
  // One that never stops: "Timeout waiting for service to stop".
  fake_->svcs["t"] = {.display = "T", .state = SERVICE_STOP_PENDING, .waitHint = 4000, .queriesToFinish = -1,
                      .target = SERVICE_STOPPED};
  EXPECT_FALSE(sc.StartSvc("t"));
  EXPECT_TRUE(Said("Timeout waiting for service to stop\n"));
  // While the old stop is pending no start may be sent at all.
  EXPECT_EQ(std::count(fake_->events.begin(), fake_->events.end(), "start t"), 0);
  fake_->svcs["u"] = {.display = "U", .state = SERVICE_STOPPED, .startFails = true};
  EXPECT_FALSE(sc.StartSvc("u"));
  EXPECT_TRUE(Said("StartService failed (1053)\n"));
}

TEST_F(ServiceControlTest, DependentsAreStoppedFirst) {
  fake_->svcs["base"] = {.display = "Base", .state = SERVICE_RUNNING, .waitHint = 500, .dependents = {"a", "b", "c"}};
  fake_->svcs["a"] = {.display = "A", .state = SERVICE_RUNNING, .waitHint = 500};
  fake_->svcs["b"] = {.display = "B", .state = SERVICE_STOPPED};
  fake_->svcs["c"] = {.display = "C", .state = SERVICE_RUNNING, .waitHint = 500, .queriesToFinish = 3};
  SystemMgr sys(fake_);
  EXPECT_TRUE(sys.StopSvc("Base"));
  // "b" is already stopped and gets no command; the service itself comes after all its dependents.
  EXPECT_EQ(fake_->events, (std::vector<std::string>{"stop a", "stop c", "stop base"}));
  EXPECT_EQ(fake_->svcs["base"].state, SERVICE_STOPPED);
  EXPECT_EQ(fake_->svcs["c"].state, SERVICE_STOPPED);
  fake_->events.clear();
  // The service was stopped above, so the restart sends no stop, and it does not bring the
  // dependents back.
  EXPECT_TRUE(sys.RestartSvc("Base"));
  EXPECT_EQ(fake_->events, (std::vector<std::string>{"start base"}));
}

TEST_F(ServiceControlTest, StopTimeLimits) {
  // Already stopping and never done: given up after 30 s.
  fake_->svcs["s"] = {.display = "S", .state = SERVICE_STOP_PENDING, .waitHint = 20000, .queriesToFinish = -1,
                      .target = SERVICE_STOPPED};
  ServiceControl sc(fake_);
  EXPECT_FALSE(sc.StopSvc("s"));
  EXPECT_TRUE(Said("Service stop pending...\n"));
  EXPECT_TRUE(Said("Service stop timed out.\n"));
  EXPECT_GT(fake_->now, 30000u);
  EXPECT_LE(fake_->now, 45000u);
  // Stops by itself while we wait: reported, yet not ours.
  fake_->svcs["t"] = {.display = "T", .state = SERVICE_STOP_PENDING, .waitHint = 1000, .queriesToFinish = 2,
                      .target = SERVICE_STOPPED};
  // The result is false although the service did stop, because no stop was sent by this call. The
  // full stop in the message sets it apart from the one for a stop of our own.
  EXPECT_FALSE(sc.StopSvc("t"));
  EXPECT_TRUE(Said("Service stopped successfully.\n"));
  // Told to stop, never stops.
  fake_->now = 0;
  // This one is running, so the stop is really sent; the clock was set back so that the 30 s are
  // counted from zero.
  fake_->svcs["u"] = {.display = "U", .state = SERVICE_RUNNING, .waitHint = 7000, .queriesToFinish = -1};
  EXPECT_FALSE(sc.StopSvc("u"));
  EXPECT_TRUE(Said("Wait timed out\n"));
  EXPECT_GT(fake_->now, 30000u);
}

}  // namespace
