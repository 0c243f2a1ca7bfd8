// The systemd backend of ServiceControl against a stand-in service manager on a private
// bus that queues jobs as the real one does: the job object first, the unit's state change
// later, then the job's end with its result.
#include <hostkit/ServiceControl.h>
#include <platform/DebugOut.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PrivateBus.h"

// Units are written as designated initialisers naming only what matters.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";
constexpr const char* kJobPrefix = "/org/freedesktop/systemd1/job";

// Plays the service manager on the thread of conn_. A start or stop call makes a job and returns
// its path at once; two timed steps then run the job and end it, changing the unit on the way.
// Property reads in between show whatever the records hold at that moment. The test thread adds
// units and looks at states and calls through the public methods, which take m_.
class FakeManager {
 public:
  struct Unit {
    std::string description;
    std::string active = "inactive";
    std::string load = "loaded";
    // Microseconds, so this is 90 s. The test of the stuck job shows the start limit coming back
    // as a wait hint in milliseconds: 3'000'000 becomes 3000.
    uint64_t timeoutStartUs = 90'000'000;
    uint64_t timeoutStopUs = 90'000'000;
    int32_t exitStatus = 0;
    std::vector<std::string> requiredBy;
    bool failsToStart = false;  // its start ends in "failed" with exit status 3
    bool stuck = false;         // its jobs wait in the queue for ever
  };
  // Kept in jobs_ from the call until the job ends; the job of a stuck unit stays there.
  struct Job {
    uint32_t id = 0;
    std::string unit;
    std::string type;
    std::string state = "waiting";
  };

  // During this time the unit still shows its old state, so a client that looks at the unit alone
  // would take a queued start for one that has not happened.
  static constexpr int kQueuedMs = 300;   // a job waits this long before it runs
  static constexpr int kRunningMs = 300;  // and runs this long

  // signals false: the manager sends no job signals (nobody subscribed, as it seems).
  explicit FakeManager(bool signals) : daemon_("svc"), conn_(daemon_.address), signals_(signals) {
    // Any early return leaves ready false and the serving thread unstarted; the fixture checks
    // ready before a test goes on.
    if (!daemon_.up || !conn_.ok()) return;
    sd_bus* bus = conn_.bus();
    // The tables are static because sd-bus keeps a pointer to them for as long as the objects are
    // registered.
    static const sd_bus_vtable manager[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("LoadUnit", "s", "o", &FakeManager::OnLoadUnit, 0),
        SD_BUS_METHOD("StartUnit", "ss", "o", &FakeManager::OnStartUnit, 0),
        SD_BUS_METHOD("StopUnit", "ss", "o", &FakeManager::OnStopUnit, 0),
        SD_BUS_METHOD("Subscribe", "", "", &FakeManager::OnSubscribe, 0),
        SD_BUS_METHOD("ListUnits", "", "a(ssssssouso)", &FakeManager::OnListUnits, 0),
        SD_BUS_SIGNAL("JobRemoved", "uoss", 0),
        SD_BUS_VTABLE_END,
    };
    // The offset 0 in each property entry means that the getter receives exactly the record the
    // find function returned.
    static const sd_bus_vtable unit[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("LoadState", "s", &FakeManager::UnitProperty, 0, 0),
        SD_BUS_PROPERTY("ActiveState", "s", &FakeManager::UnitProperty, 0, 0),
        SD_BUS_PROPERTY("RequiredBy", "as", &FakeManager::UnitProperty, 0, 0),
        SD_BUS_PROPERTY("BoundBy", "as", &FakeManager::UnitProperty, 0, 0),
        SD_BUS_VTABLE_END,
    };
    // A second interface on the same unit objects, with the same lookup and the same getter; the
    // property name alone decides what is answered.
    static const sd_bus_vtable service[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("TimeoutStartUSec", "t", &FakeManager::UnitProperty, 0, 0),
        SD_BUS_PROPERTY("TimeoutStopUSec", "t", &FakeManager::UnitProperty, 0, 0),
        SD_BUS_PROPERTY("ExecMainStatus", "i", &FakeManager::UnitProperty, 0, 0),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable job[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Id", "u", &FakeManager::JobProperty, 0, 0),
        SD_BUS_PROPERTY("JobType", "s", &FakeManager::JobProperty, 0, 0),
        SD_BUS_PROPERTY("State", "s", &FakeManager::JobProperty, 0, 0),
        SD_BUS_VTABLE_END,
    };
    // The objects are added before the name is requested, so a client that finds the name finds
    // the objects too. With a null slot the registrations live as long as the connection.
    if (sd_bus_add_object_vtable(bus, nullptr, kManagerPath, kManager, manager, this) < 0 ||
        sd_bus_add_fallback_vtable(bus, nullptr, kUnitPrefix, "org.freedesktop.systemd1.Unit", unit,
                                   &FakeManager::FindUnit, this) < 0 ||
        sd_bus_add_fallback_vtable(bus, nullptr, kUnitPrefix, "org.freedesktop.systemd1.Service", service,
                                   &FakeManager::FindUnit, this) < 0 ||
        sd_bus_add_fallback_vtable(bus, nullptr, kJobPrefix, "org.freedesktop.systemd1.Job", job,
                                   &FakeManager::FindJob, this) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) < 0)
      return;
    // Serving starts last, since from then on the connection belongs to the other thread.
    ready = true;
    conn_.Serve();
  }
  // The thread must be gone before the members are destroyed: the records and m_ are declared
  // after conn_ and so go first, while handlers and timed steps use them.
  ~FakeManager() { conn_.Stop(); }

  // An existing unit of the same name is replaced.
  void Add(const std::string& name, Unit u) {
    std::lock_guard<std::mutex> lock(m_);
    units_[name] = std::move(u);
  }
  // The unit must be known, as at() throws for a missing name.
  std::string ActiveState(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_);
    return units_.at(name).active;
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }

  bool ready = false;
  std::string address() const { return daemon_.address; }

 private:
  static FakeManager* Self(void* p) { return static_cast<FakeManager*>(p); }

  static int OnLoadUnit(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* name = nullptr;
    // The string belongs to the message and is valid only as long as the message is.
    int r = sd_bus_message_read(m, "s", &name);
    if (r < 0) return r;
    FakeManager* s = Self(self);
    {
      std::lock_guard<std::mutex> lock(s->m_);
      // As the real manager: an unknown name still gets an object, one that is not found.
      if (!s->units_.count(name)) s->units_[name].load = "not-found";
    }
    return ReplyPath(m, kUnitPrefix, name);
  }
  static int OnStartUnit(sd_bus_message* m, void* self, sd_bus_error* err) { return Self(self)->Queue(m, true, err); }
  static int OnStopUnit(sd_bus_message* m, void* self, sd_bus_error* err) { return Self(self)->Queue(m, false, err); }
  static int OnSubscribe(sd_bus_message* m, void* self, sd_bus_error*) {
    // One flag for the whole bus: after any client has subscribed, signals go out if the test
    // wants them.
    Self(self)->subscribed_ = true;
    return sd_bus_reply_method_return(m, "");
  }
  static int OnListUnits(sd_bus_message* m, void* self, sd_bus_error*) {
    FakeManager* s = Self(self);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    r = sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
    {
      std::lock_guard<std::mutex> lock(s->m_);
      for (const auto& [name, u] : s->units_) {
        // r carries the first error past the remaining steps, and the reply is released on every
        // path. A negative result makes sd-bus answer the caller with an error.
        if (r < 0) break;
        char* path = nullptr;
        if (sd_bus_path_encode(kUnitPrefix, name.c_str(), &path) < 0) continue;
        // The last three fields would describe a queued job; the list gives id 0 and path "/" even
        // while a job exists, so it can't be used to follow one.
        r = sd_bus_message_append(reply, "(ssssssouso)", name.c_str(), u.description.c_str(), u.load.c_str(),
                                  u.active.c_str(), "", "", path, 0u, "", "/");
        // The encoded path is allocated for us, and append has copied it into the message.
        free(path);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  // Common part of start and stop: checks the unit, records the call, makes the job, plans its two
  // steps and replies with the job's path before the unit has changed.
  int Queue(sd_bus_message* m, bool start, sd_bus_error* err) {
    const char* name = nullptr;
    const char* mode = nullptr;
    int r = sd_bus_message_read(m, "ss", &name, &mode);
    if (r < 0) return r;
    // Copied, since the timed steps run long after the message and its strings are gone.
    const std::string unit = name;
    std::string path;
    {
      std::lock_guard<std::mutex> lock(m_);
      auto it = units_.find(unit);
      // Also refuses units that LoadUnit made up for unknown names. The returned negative value
      // makes sd-bus send err as the reply.
      if (it == units_.end() || it->second.load != "loaded")
        return sd_bus_error_setf(err, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", name);
      // The mode is recorded too, giving entries such as "StartUnit base.service replace".
      calls_.push_back(std::string(start ? "StartUnit " : "StopUnit ") + unit + " " + mode);
      // Ids start at 1, so 0 stays free to mean no job.
      const uint32_t id = ++lastJob_;
      path = std::string(kJobPrefix) + "/" + std::to_string(id);
      jobs_[path] = {id, unit, start ? "start" : "stop"};
      // No steps are planned, so the job stays "waiting" and the unit keeps its state.
      if (it->second.stuck) return ReplyPath(m, path);
    }
    // The unit changes only once the job runs.
    conn_.After(kQueuedMs, [this, path, unit, start] {
      {
        std::lock_guard<std::mutex> lock(m_);
        jobs_[path].state = "running";
        units_[unit].active = start ? "activating" : "deactivating";
      }
      // The second step is planned from within the first. That works because the connection lets
      // go of its own lock before it runs a step.
      conn_.After(kRunningMs, [this, path, unit, start] {
        std::string result = "done";
        uint32_t id = 0;
        {
          std::lock_guard<std::mutex> lock(m_);
          Unit& u = units_[unit];
          // Only a start can fail; a stop of the same unit would end as "done".
          if (start && u.failsToStart) {
            u.active = "failed";
            u.exitStatus = 3;
            result = "failed";
          } else {
            u.active = start ? "active" : "inactive";
          }
          // Read before the job is erased, as the signal still needs the id.
          id = jobs_[path].id;
          // From here on the job's path leads to no object, which is how a client without signals
          // learns that the job has ended.
          jobs_.erase(path);
        }
        // Sent after the unit has its final state, so a client that reacts to the signal and then
        // reads the unit sees the outcome.
        if (signals_ && subscribed_)
          sd_bus_emit_signal(conn_.bus(), kManagerPath, kManager, "JobRemoved", "uoss", id, path.c_str(),
                             unit.c_str(), result.c_str());
      });
    });
    return ReplyPath(m, path);
  }

  // For job paths, which are built from a prefix and a number and need no encoding.
  static int ReplyPath(sd_bus_message* m, const std::string& path) {
    return sd_bus_reply_method_return(m, "o", path.c_str());
  }
  // For unit names, whose special characters are not allowed in an object path: "base.service"
  // ends up as "base_2eservice".
  static int ReplyPath(sd_bus_message* m, const char* prefix, const char* name) {
    char* path = nullptr;
    int r = sd_bus_path_encode(prefix, name, &path);
    if (r < 0) return r;
    r = sd_bus_reply_method_return(m, "o", path);
    free(path);
    return r;
  }

  static int FindUnit(sd_bus*, const char* path, const char*, void* self, void** found, sd_bus_error*) {
    FakeManager* s = Self(self);
    char* name = nullptr;
    // Zero means that the path is not below the prefix and a negative value is an error; for both,
    // returning 0 tells sd-bus that there is no such object.
    if (sd_bus_path_decode(path, kUnitPrefix, &name) <= 0) return 0;
    std::lock_guard<std::mutex> lock(s->m_);
    auto it = s->units_.find(name);
    free(name);
    if (it == s->units_.end()) return 0;
    *found = &it->second;
    return 1;
  }
  // Jobs are keyed by their whole path, so nothing has to be decoded. The pointer handed out stays
  // good for the property read, because a job is erased in a timed step on this same thread, not
  // in the middle of a request.
  static int FindJob(sd_bus*, const char* path, const char*, void* self, void** found, sd_bus_error*) {
    FakeManager* s = Self(self);
    std::lock_guard<std::mutex> lock(s->m_);
    auto it = s->jobs_.find(path);
    if (it == s->jobs_.end()) return 0;
    *found = &it->second;
    return 1;
  }
  // Unit and job records are found under the lock and read on the serving thread, the
  // only one that changes them.
  static int UnitProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* found,
                          sd_bus_error*) {
    const Unit& u = *static_cast<const Unit*>(found);
    const std::string p = property;
    if (p == "LoadState") return sd_bus_message_append(reply, "s", u.load.c_str());
    if (p == "ActiveState") return sd_bus_message_append(reply, "s", u.active.c_str());
    if (p == "TimeoutStartUSec") return sd_bus_message_append(reply, "t", u.timeoutStartUs);
    if (p == "TimeoutStopUSec") return sd_bus_message_append(reply, "t", u.timeoutStopUs);
    if (p == "ExecMainStatus") return sd_bus_message_append(reply, "i", u.exitStatus);
    if (p == "RequiredBy") {
      // The array is built piece by piece because its length is known only at run time; after a
      // failed append the others are skipped and the error is returned.
      int r = sd_bus_message_open_container(reply, 'a', "s");
      for (const auto& d : u.requiredBy)
        if (r >= 0) r = sd_bus_message_append(reply, "s", d.c_str());
      return r < 0 ? r : sd_bus_message_close_container(reply);
    }
    // "as" expects a count before its strings, and 0 gives an empty array.
    return sd_bus_message_append(reply, "as", 0);  // BoundBy
  }
  static int JobProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* found,
                         sd_bus_error*) {
    const Job& j = *static_cast<const Job*>(found);
    const std::string p = property;
    if (p == "Id") return sd_bus_message_append(reply, "u", j.id);
    if (p == "JobType") return sd_bus_message_append(reply, "s", j.type.c_str());
    return sd_bus_message_append(reply, "s", j.state.c_str());
  }

  // Declared before conn_, which needs its address, and therefore destroyed after it: the
  // connection closes while the daemon still runs.
  tltest::PrivateBus daemon_;
  tltest::BusConnection conn_;
  const bool signals_;
  std::atomic<bool> subscribed_{false};
  // Guards the units, jobs, recorded calls and the last job id. The queue of timed steps has a
  // lock of its own in the connection.
  std::mutex m_;
  std::map<std::string, Unit> units_;
  std::map<std::string, Job> jobs_;
  std::vector<std::string> calls_;
  uint32_t lastJob_ = 0;
};

// The parameter decides whether the manager sends job signals, so each test runs once for either
// way of learning that a job has ended.
class ServiceSystemdTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // TearDown runs after a skip as well; manager_ is then still null and resetting it does
    // nothing.
    if (!tltest::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon is not installed";
    manager_ = std::make_unique<FakeManager>(GetParam());
    ASSERT_TRUE(manager_->ready) << "private bus did not come up";
    plat::SetDebugSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(m_);
      lines_.emplace_back(l);
    });
  }
  void TearDown() override {
    // The sink is removed first, as it writes to members of this fixture.
    plat::SetDebugSink({});
    manager_.reset();
  }
  bool Said(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_);
    return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
  }
  // Each call makes a new backend for the private bus of this test.
  ServiceControl Control() { return ServiceControl(MakeSystemdServiceBackend(manager_->address())); }

  std::unique_ptr<FakeManager> manager_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

// A unit whose start job is still queued reads "inactive": the start is followed to the
// job's end, well before the unit's 90 s time-out.
TEST_P(ServiceSystemdTest, StartAndStopFollowTheQueuedJob) {
  manager_->Add("wallplayer.service", {.description = "Wall Player"});
  ServiceControl sc = Control();
  const auto t0 = std::chrono::steady_clock::now();
  // The short name is enough: the recorded call carries "wallplayer.service".
  EXPECT_TRUE(sc.StartSvc("wallplayer"));
  EXPECT_TRUE(Said("Service started successfully.\n"));
  EXPECT_EQ(manager_->ActiveState("wallplayer.service"), "active");
  // Refused before anything is sent to the manager, so the list of calls below has just one start.
  EXPECT_FALSE(sc.StartSvc("wallplayer"));
  EXPECT_TRUE(Said("Cannot start the service because it is already running\n"));

  // The display name is matched with the unit's description.
  EXPECT_TRUE(sc.StopSvcByDispName("Wall Player"));
  EXPECT_TRUE(Said("Service stopped successfully\n"));
  EXPECT_EQ(manager_->ActiveState("wallplayer.service"), "inactive");
  // The two jobs need about 1.2 s together. Half of the unit's 90 s is a generous bound that still
  // fails if a wait runs into the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(45));
  EXPECT_EQ(manager_->Calls(), (std::vector<std::string>{"StartUnit wallplayer.service replace",
                                                         "StopUnit wallplayer.service replace"}));
}

// The job's end tells: a start that fails reports the unit's state and exit code.
TEST_P(ServiceSystemdTest, FailedStartReportsTheUnit) {
  manager_->Add("broken.service", {.description = "Broken", .failsToStart = true});
  ServiceControl sc = Control();
  EXPECT_FALSE(sc.StartSvc("broken"));
  EXPECT_TRUE(Said("Service not started. \n"));
  // State 1 is stopped: a unit in "failed" is reported that way, and its exit status 3 comes along
  // as the exit code.
  EXPECT_TRUE(Said("  Current State: 1\n"));
  EXPECT_TRUE(Said("  Exit Code: 3\n"));
  EXPECT_FALSE(sc.StartSvc("nosuch"));
  EXPECT_TRUE(Said("OpenService failed (1060) [nosuch]\n"));
}

// A job that stays queued is pending without progress: given up after the unit's start
// time-out.
TEST_P(ServiceSystemdTest, JobStuckInTheQueueIsGivenUp) {
  manager_->Add("stuck.service", {.description = "Stuck", .timeoutStartUs = 3'000'000, .stuck = true});
  ServiceControl sc = Control();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(sc.StartSvc("stuck"));
  // Slightly less than the 3 s limit, to allow for rounding in the measured time.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));
  // State 2 is start pending. The unit itself still reads "inactive", so this can only come from
  // its waiting job.
  EXPECT_TRUE(Said("  Current State: 2\n"));
  EXPECT_TRUE(Said("  Wait Hint: 3000\n"));
}

TEST_P(ServiceSystemdTest, ActiveDependentsStopFirst) {
  manager_->Add("base.service", {.description = "Base", .active = "active", .requiredBy = {"client.service",
                                                                                           "idle.service"}});
  manager_->Add("client.service", {.description = "Client", .active = "active"});
  manager_->Add("idle.service", {.description = "Idle"});
  ServiceControl sc = Control();
  EXPECT_TRUE(sc.StopSvc("base"));
  // "idle.service" also requires the base unit but is inactive, so it gets no call. The client's
  // stop has to come before that of the unit it needs.
  EXPECT_EQ(manager_->Calls(),
            (std::vector<std::string>{"StopUnit client.service replace", "StopUnit base.service replace"}));
  EXPECT_EQ(manager_->ActiveState("client.service"), "inactive");
  EXPECT_EQ(manager_->ActiveState("base.service"), "inactive");
}

// With and without the manager's job signals (without, the job object is looked at).
INSTANTIATE_TEST_SUITE_P(Signals, ServiceSystemdTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "JobRemoved" : "Polled"; });

}  // namespace
