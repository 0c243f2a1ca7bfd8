// The plug-in as the SDK host sees it: loaded by name, elements made through its entry
// points, audience messages sent to its window the way the audience program sends them.
#include <dlfcn.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <platform/Time.h>
#include <platform/WindowBus.h>

#include "SlideHost.h"
#include "Signage/crowdgauge/AudienceRecords.h"

namespace {

using vdtest::SlideHost;

// Holds the loaded plug-in and its four entry points. Code of the elements lives in the library,
// so they must all be destroyed before this object closes it.
struct Module {
  Module() {
    // RTLD_NOW resolves every undefined function at load time, so a missing one fails here and not
    // at its first call. RTLD_LOCAL keeps the plug-in's symbols from being used to resolve those
    // of libraries loaded later.
    handle = ::dlopen(VIEWERDECK_MODULE, RTLD_NOW | RTLD_LOCAL);
    // After a failed load the entry points stay null; the test asserts on the handle before it
    // uses them.
    if (handle == nullptr) return;
    create = reinterpret_cast<LqxElement* (*)()>(::dlsym(handle, "CreateATOBJInstance"));
    release = reinterpret_cast<void (*)(LqxElement*)>(::dlsym(handle, "ReleaseATOBJInstance"));
    icon = reinterpret_cast<long (*)()>(::dlsym(handle, "LoadATOBJToolBoxIcon"));
    dialog = reinterpret_cast<long (*)()>(::dlsym(handle, "OpenATOBJPropertyDialog"));
  }
  ~Module() {
    if (handle != nullptr) ::dlclose(handle);
  }
  void* handle = nullptr;
  LqxElement* (*create)() = nullptr;
  void (*release)(LqxElement*) = nullptr;
  long (*icon)() = nullptr;
  long (*dialog)() = nullptr;
};

// The element as the host holds it: one reference, released when done.
using Held = std::unique_ptr<LqxElement, void (*)(LqxElement*)>;
// Takes the count of a new element from 0 to 1, so that the Release in the deleter brings it back
// to 0 and frees the element. The pointer must not be null.
Held Hold(LqxElement* e) {
  e->AddRef();
  return Held(e, [](LqxElement* p) { p->Release(); });
}

// Stands in for the receiver of play records: it keeps a copy of the bytes of each copy-data
// message that carries the expected dwData and answers 1. The mutex guards the list between the
// message handler and the test's reads.
struct FakeAgent {
  FakeAgent() {
    agent = plat::BusWindow::Create("Lumetra Player E - Agent", [this](const plat::WindowMessage& m) -> int64_t {
      std::lock_guard<std::mutex> g(lock);
      if (m.msg == plat::kWmCopyData && m.dwData == 0x10001018) records.emplace_back(m.data, m.data + m.size);
      return 1;
    });
    helper = plat::BusWindow::Create("Lumetra Player E - Agent Helper", [](const plat::WindowMessage&) -> int64_t { return 0; });
  }
  // Returns a copy made under the lock, so the caller can walk the records while further messages
  // come in.
  std::vector<std::vector<uint8_t>> Records() {
    std::lock_guard<std::mutex> g(lock);
    return records;
  }
  std::mutex lock;
  std::vector<std::vector<uint8_t>> records;
  // Declared last and therefore destroyed first, so the handler's window is gone before the lock
  // and the list it uses.
  std::unique_ptr<plat::BusWindow> agent, helper;
};

// Reads a text field of 16-bit characters: the offset counts bytes, units counts characters. It
// ends at the first zero character or at the field's full width, and keeps only the low byte of
// each character, which is enough for the plain ASCII used here.
std::string WideField(const std::vector<uint8_t>& r, size_t offset, size_t units) {
  std::string s;
  for (size_t i = 0; i < units && (r[offset + 2 * i] | r[offset + 2 * i + 1]) != 0; ++i) s += static_cast<char>(r[offset + 2 * i]);
  return s;
}

plat::FileTime TimeAt(const std::vector<uint8_t>& r, size_t offset) {
  plat::SystemTime st;
  uint16_t* f[8] = {&st.wYear, &st.wMonth, &st.wDayOfWeek, &st.wDay, &st.wHour, &st.wMinute, &st.wSecond, &st.wMilliseconds};
  // Each field is two bytes, low byte first, in the order of the array above, where the day of the
  // week comes between month and day.
  for (size_t i = 0; i < 8; ++i) *f[i] = static_cast<uint16_t>(r[offset + 2 * i] | r[offset + 2 * i + 1] << 8);
  plat::FileTime ft = 0;
  EXPECT_TRUE(plat::SystemTimeToFileTime(st, ft));
  return ft;
}

TEST(ModuleTest, EntryPointsAudienceMessageAndProofOfPlay) {
  SlideHost host;
  Module m;
  ASSERT_NE(m.handle, nullptr) << ::dlerror();
  ASSERT_TRUE(m.create && m.release && m.icon && m.dialog);
  EXPECT_EQ(m.icon(), 0);
  EXPECT_EQ(m.dialog(), 0);

  // Only the third item names a gender. Without an audience message b.mp4 follows a.mp4; with a
  // male audience m.mp4 is moved ahead of it.
  const auto path = vdtest::WriteFile(
      "module.xml",
      "<playlist><ams_type>target</ams_type>"
      "<content><content_id>A-1</content_id><content_name>First</content_name><file_name>a.mp4</file_name><duration>5000</duration></content>"
      "<content><content_id>B-1</content_id><file_name>b.mp4</file_name><duration>5000</duration></content>"
      "<content><content_id>M-1</content_id><file_name>m.mp4</file_name><duration>5000</duration><gender>male</gender></content>"
      "</playlist>");
  FakeAgent agent;
  {
    // Both elements live in this inner scope, so they are released before the final window check
    // and before the library is closed.
    Held e1 = Hold(m.create());
    Held e2 = Hold(m.create());
    ASSERT_NE(e1.get(), e2.get());
    m.release(e1.get());  // does nothing: the host's reference keeps the element
    for (LqxElement* e : {e1.get(), e2.get()}) {
      EXPECT_EQ(e->GetObjTypeName(), "RAVAreda");
      // The class-wide maps are requested before the id is looked up by its tag. A tag not found
      // would give the null id, and setting an unknown property returns a negative value, which
      // the assertion catches.
      e->InitPropTagNames(nullptr, nullptr);
      ASSERT_GE(static_cast<LqPropInsertedObject*>(e)->SetPropValue(e->GetPropIDByTagName("SelectedFolder"),
                                                                    path.string(), {0, 1}, CURRENT_KEY_FRAME),
                0);
      host.Start(e);
      host.Frame(e, 100);
      EXPECT_EQ(SlideHost::Showing(e), "a.mp4");
    }
    EXPECT_NE(e1->GetRenderSurface(), e2->GetRenderSurface());

    // Two men seen: the audience program tells the element window (the last element
    // initialised takes it); the first offer starts the element's interval, the next
    // one a second later moves the male item.
    cg::RecordBook book;
    book.SetLimit([] { return 0L; });
    book.SetSendTimeoutMs(5000);
    std::vector<UAAudienceRecord> people(2);
    for (uint32_t i = 0; i < 2; ++i) {
      people[i] = UAAudienceRecord{};
      people[i].id = i + 1;
      // Gender 1 is counted as male, as the log text expected below shows: men 2, fe 0.
      people[i].gender = 1;
      people[i].ageClass = 2;
      people[i].box[0] = 100 + 100 * static_cast<int32_t>(i);
      people[i].box[1] = 50;
      people[i].box[2] = 80;
      people[i].box[3] = 80;
    }
    UAReport report{};
    report.valid = 1;
    report.audienceCount = 2;
    // The report points into the vector's own storage, so the vector must neither be resized nor
    // destroyed while the report is in use, and the count must match its size.
    report.audience = people.data();
    ASSERT_NE(plat::FindWindow("RAVAredaHelperWindow"), 0u);
    book.OnReport(&report);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The change comes about a second after the first offer, so the log is polled every 50 ms for
    // up to 30 s. Running out of time only ends the wait; the checks after it decide the result.
    while (vdtest::LogText().find("[LqxRAVAreda:OnAMSEvent] TRUE : mode : non-direct / gender : male") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(vdtest::LogText().find("AMS : Send Audience Info to Element : Male, men 2, fe 0"), std::string::npos);

    // 5200 ms is just past the first item's 5000 ms, so both elements move on: e1 in list order,
    // e2 to the male item, because its window received the message.
    host.Frame(e1.get(), 5200);
    host.Frame(e2.get(), 5200);
    EXPECT_EQ(SlideHost::Showing(e1.get()), "b.mp4");
    EXPECT_EQ(SlideHost::Showing(e2.get()), "m.mp4");

    // Both finished slides were reported, each 5 s long.
    const auto records = agent.Records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
      // The size follows from the fields read below: 40 characters take bytes 0 to 79, 260
      // characters take 80 to 599, and two times of 16 bytes start at 600 and 616, which ends at
      // 632.
      ASSERT_EQ(r.size(), 632u);
      EXPECT_EQ(WideField(r, 0, 40), "A-1");
      EXPECT_EQ(WideField(r, 80, 260), "First");
      // File times count 100 ns steps, so dividing by 10000000 gives whole seconds. Each time is
      // cut to seconds before subtracting, so a fraction in the end time does not change the
      // result of 5.
      EXPECT_EQ(TimeAt(r, 616) / 10000000 - TimeAt(r, 600) / 10000000, 5u);
      // Milliseconds are the eighth field of the start time, at 600 + 14 = 614.
      EXPECT_EQ(r[614] | r[615] << 8, 0);  // start milliseconds
    }
    host.Stop(e1.get());
    host.Stop(e2.get());
  }
  // Every element gone: the window went with them.
  EXPECT_EQ(plat::FindWindow("RAVAredaHelperWindow"), 0u);
}

}  // namespace
