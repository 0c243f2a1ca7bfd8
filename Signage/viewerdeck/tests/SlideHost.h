// A small SDK host for the slide element: it registers fake Image and Video (and, when
// asked, Office and Pdf) child element types whose surfaces say which file they show,
// drives the element's drawing calls with simulated element time, and gives each test
// program a private data root and window-bus prefix.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../LqxRAVAreda.h"
#include "sdk/LqSDK.h"

namespace vdtest {

// A private data root and bus prefix for this test program (set once, on first use).
std::filesystem::path Root();
// Everything the log writer wrote so far.
std::string LogText();
// Writes a playlist file below the root and returns its path.
std::filesystem::path WriteFile(const std::string& name, const std::string& text);

// A child element of the host: shows the file of its RT_FILEPATH on its surface.
class FakeChild : public LqxElement {
 public:
  FakeChild(std::string typeName, std::set<std::string> formats);
  FakeChild(const FakeChild& o);
  LqPropObject* CopyTo() const override { return new FakeChild(*this); }
  std::set<std::string> GetSupportFileFormat() const override { return formats_; }
  LmSurfaceObj* GetRenderSurface() override { return shown_ ? &surface_ : nullptr; }
  long OnPrepareInitDrawElement(_draw_meta_data_info* i) override { return Prepare(i, 0); }
  long OnPrepareInitRender3D(_draw_meta_data_info* i) override { return Prepare(i, 1); }
  long OnInitDrawElement(_draw_meta_data_info*) override { return Init(); }
  long OnInitRender3D(_draw_meta_data_info*) override { return Init(); }
  long OnRender3D(_draw_meta_data_info* i) override { return Draw(i); }
  long OnDrawElement(_draw_meta_data_info* i) override { return Draw(i); }
  long OnExitDrawElement(_draw_meta_data_info*) override { return Exit(); }
  long OnExitRender3D(_draw_meta_data_info*) override { return Exit(); }
  uint32_t LastDrawElapsed() const { return lastElapsed_; }

 private:
  long Prepare(_draw_meta_data_info* i, int mode);
  long Init();
  long Draw(_draw_meta_data_info* i);
  long Exit();
  std::set<std::string> formats_;
  LmSurfaceObj surface_;
  bool shown_ = false;
  uint32_t lastElapsed_ = 0;
};

class SlideHost {
 public:
  // Registers the child types; Flash is never offered (this host has no such player).
  explicit SlideHost(bool officeAndPdf = false);
  ~SlideHost();

  // Prepared children become ready at once (true) or only through MakeReady.
  static void SetAutoReady(bool on);
  // Marks every prepared, not yet shown child ready.
  static void MakeReady();
  // What the children did, one line per call ("prepare a.png", "show a.png", "exit a.png").
  static std::vector<std::string> Journal();
  static void ClearJournal();

  // The SDK's first calls on a new element: prepare and initialise 3D rendering.
  void Start(LqxElement* e);
  // One 3D frame at element time t (ms).
  void Frame(LqxElement* e, uint32_t t);
  // Frames every step ms from `from` up to and including `to`.
  void Run(LqxElement* e, uint32_t from, uint32_t to, uint32_t step = 100);
  void Stop(LqxElement* e);
  // The file on screen: the label of the element's render surface, or "".
  static std::string Showing(LqxElement* e);

  LqRect rect{10, 20, 330, 260};
};

// The files of a list, comma-separated, in order.
inline std::string Files(const std::vector<AMS_SLIDE_ITEM>& l) {
  std::string s;
  for (const auto& i : l) s += (s.empty() ? "" : ",") + i.strFilePath;
  return s;
}

}  // namespace vdtest
