/*
 * Stands in for the program that hosts an element: it registers fake players, sends the prepare,
 * init, draw and exit calls, and reports what is on screen. Each fake child labels its surface
 * with its file path, and Showing reads that label back from the element. Children also write
 * their steps to a journal and become ready at once or when MakeReady is called. Journal, waiting
 * list and ready switch are shared by the whole process, so each new SlideHost resets the switch
 * and the journal.
 */
#include "SlideHost.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <ldutil/LdLogWriter.h>

namespace vdtest {
namespace {

// Guards the three variables below. It is not recursive, so code that holds it must not call Note.
std::mutex g_lock;
std::vector<std::string> g_journal;
// Not owned. A child has to leave this list before it is destroyed, or MakeReady would write to
// freed memory; Exit takes it out.
std::vector<FakeChild*> g_waiting;
bool g_autoReady = true;

void Note(const std::string& line) {
  std::lock_guard<std::mutex> g(g_lock);
  g_journal.push_back(line);
}

const GUID kImage = GuidFromString("{07B2ABF8-40E0-42FC-B360-866F63E8D1EB}");
const GUID kVideo = GuidFromString("{BFA00FFD-D3AA-4BD3-BA6D-8A9BEAFB69D9}");
const GUID kOffice = GuidFromString("{72CC6BCA-AAB6-4326-8FC1-E227B3B521B3}");
const GUID kPdf = GuidFromString("{77BA5BDF-58B0-47D9-8E7A-8C45067FE72C}");

}  // namespace

// The folder, environment and log path are set up once, on the first call. The process id in the
// name keeps test programs that run at the same time apart.
std::filesystem::path Root() {
  static const std::filesystem::path root = [] {
    auto p = std::filesystem::temp_directory_path() / ("vdtest-" + std::to_string(::getpid()));
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    ::setenv("TILORA_ROOT", p.c_str(), 1);
    ::setenv("TILORA_BUS_PREFIX", ("vdtest" + std::to_string(::getpid()) + "-").c_str(), 1);
    // The handler builds the path again because the static root is already destroyed when it runs.
    // The error code overload keeps a failed removal from throwing during exit.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("vdtest-" + std::to_string(::getpid())), ec);
    });
    LdLoggerNew::GetInstance().SetLogPath(p / "log");
    return p;
  }();
  return root;
}

std::string LogText() {
  std::ifstream in(LdLoggerNew::GetInstance().CurrentFile());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path WriteFile(const std::string& name, const std::string& text) {
  const auto p = Root() / name;
  // The temporary stream closes at the end of this statement, so the file is complete when the
  // path is returned. An existing file of that name is replaced.
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

FakeChild::FakeChild(std::string typeName, std::set<std::string> formats) : formats_(std::move(formats)) {
  SetObjTypeName(typeName.c_str());
  AddProperty(std::make_unique<LqProperty>(this, RT_FILEPATH, "File", kMeanFile, "", 0, "", 0));
}

// Only the formats are copied here; the surface and the recorded draw time start fresh in each
// copy.
FakeChild::FakeChild(const FakeChild& o) : LqxElement(o), formats_(o.formats_) {}

long FakeChild::Prepare(_draw_meta_data_info*, int mode) {
  surface_.SetLabel(GetPropValue(RT_FILEPATH));
  shown_ = false;
  Note("prepare " + surface_.Label());
  std::lock_guard<std::mutex> g(g_lock);
  // Note has released the lock by now, so it can be taken again. Without automatic readiness the
  // child stays unready until MakeReady.
  if (g_autoReady) m_bReady = true;
  else g_waiting.push_back(this);
  return 1;
}

long FakeChild::Init() {
  shown_ = true;
  Note("show " + surface_.Label());
  return 1;
}

long FakeChild::Draw(_draw_meta_data_info* i) {
  lastElapsed_ = i->dwElapsed;
  return 1;
}

long FakeChild::Exit() {
  Note("exit " + surface_.Label());
  std::lock_guard<std::mutex> g(g_lock);
  std::erase(g_waiting, this);
  m_bReady = false;
  shown_ = false;
  return 1;
}

SlideHost::SlideHost(bool officeAndPdf) {
  // Comes first so that the environment is in place before the plug-in manager is used.
  Root();
  LqPlugInManager& m = LqPlugInManager::GetInstance();
  // Templates are global, so those of an earlier host are dropped before new ones are added.
  m.UnregisterAll();
  m.RegisterTemplate(kImage, "Image", std::make_unique<FakeChild>("Image", std::set<std::string>{".BMP", ".GIF", ".JPG", ".JPEG", ".PNG"}));
  m.RegisterTemplate(kVideo, "Video",
                     std::make_unique<FakeChild>("Video", std::set<std::string>{".AVI", ".MP4", ".MKV", ".MPG", ".PNG"}));
  if (officeAndPdf) {
    m.RegisterTemplate(kOffice, "Office", std::make_unique<FakeChild>("Office", std::set<std::string>{".PPT", ".WMV"}));
    m.RegisterTemplate(kPdf, "Pdf", std::make_unique<FakeChild>("Pdf", std::set<std::string>{".PDF", ".TS"}));
  }
  m.SetEffectNames({"Basic::Fade", "Basic::Wipe"});
  SetAutoReady(true);
  ClearJournal();
}

SlideHost::~SlideHost() {
  LqPlugInManager::GetInstance().UnregisterAll();
  std::lock_guard<std::mutex> g(g_lock);
  g_waiting.clear();
}

void SlideHost::SetAutoReady(bool on) {
  std::lock_guard<std::mutex> g(g_lock);
  g_autoReady = on;
}

// Releases the children waiting now. With the switch still off, a slide prepared later waits
// again.
void SlideHost::MakeReady() {
  std::lock_guard<std::mutex> g(g_lock);
  for (FakeChild* c : g_waiting) c->m_bReady = true;
  g_waiting.clear();
}

std::vector<std::string> SlideHost::Journal() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_journal;
}

void SlideHost::ClearJournal() {
  std::lock_guard<std::mutex> g(g_lock);
  g_journal.clear();
}

void SlideHost::Start(LqxElement* e) {
  _draw_meta_data_info info{};
  info.pRect = &rect;
  e->OnPrepareInitRender3D(&info);
  e->OnInitRender3D(&info);
}

void SlideHost::Frame(LqxElement* e, uint32_t t) {
  _draw_meta_data_info info{};
  info.pRect = &rect;
  info.dwElapsed = t;
  e->OnRender3D(&info);
}

// Includes the frame at to when step lands on it. A step of 0 would never end.
void SlideHost::Run(LqxElement* e, uint32_t from, uint32_t to, uint32_t step) {
  for (uint32_t t = from; t <= to; t += step) Frame(e, t);
}

void SlideHost::Stop(LqxElement* e) {
  _draw_meta_data_info info{};
  info.pRect = &rect;
  e->OnExitRender3D(&info);
}

std::string SlideHost::Showing(LqxElement* e) {
  LmSurfaceObj* s = e->GetRenderSurface();
  // An element without a surface gives an empty string, which the tests read as a blank screen.
  return s != nullptr ? s->Label() : std::string();
}

}  // namespace vdtest
