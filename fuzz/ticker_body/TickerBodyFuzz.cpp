// A ticker body comes from the signage player's message, text from outside: whatever it
// holds, the parser never reads past it, keeps every field inside its bounds, and the
// placement of the parsed ticker on a wall template never divides by zero or overflows.
// The input is the body itself (UTF-8 text of "|"-separated fields).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <layoutcore/TlRtContent.h>
#include <layoutcore/TlRtMonitor.h>
#include <layoutcore/TlRtScene.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>

#include "text/TextLocator.h"
#include "text/TickerCommand.h"

namespace {

// A 2x2 wall of full-HD panels, this PC the bottom-left one.
std::unique_ptr<TlRtContent> WallTemplate() {
  auto tpl = std::make_unique<TlRtContent>();
  tpl->SetTLRowSize(2);
  tpl->SetTLColSize(2);
  tpl->SetRegularForm(true);
  tpl->SetBoundary(2000, 1200);
  auto scene = std::make_unique<TlRtScene>();
  auto screen = std::make_unique<TlRtScreen>();
  screen->SetSourceWidth(1);
  screen->SetSourceHeight(1);
  scene->AddScreen(std::move(screen));
  tpl->AddScene(std::move(scene));
  auto monitor = std::make_unique<TlRtMonitor>();
  auto model = std::make_unique<TlRtMonitorModel>();
  model->SetResolutionWidth(1920);
  model->SetResolutionHeight(1080);
  model->SetPanelWidth(1000);
  model->SetPanelHeight(600);
  model->SetBezelWidth(5);
  model->SetBezelHeight(5);
  monitor->SetModel(std::move(model));
  tpl->SetMonitor(std::move(monitor));
  return tpl;
}

struct Quiet {
  Quiet() {
    ::setenv("TILORA_DEBUG", "0", 1);
    plat::SetDebugSink([](std::string_view) {});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Quiet quiet;
  static std::unique_ptr<TlRtContent> tpl = WallTemplate();
  std::string_view body(reinterpret_cast<const char*>(data), size);
  PlayTickerMsg cmd(nullptr, nullptr);
  cmd.SetToday(2026, 12, 15);
  if (!cmd.ParseTickerData(body)) return 0;
  const TickerMessage& t = cmd.Fields();
  if (t.id.size() > 4 * PlayTickerMsg::kMaxIdUnits || t.text.size() > 4 * PlayTickerMsg::kMaxTextUnits ||
      t.durationSec > PlayTickerMsg::kMaxDurationSec || t.fontName.find('/') != std::string::npos ||
      t.fontName.find('\\') != std::string::npos)
    std::abort();
  TextLocator locator;
  locator.SetVMIDSource([] { return std::string("VM1"); });
  locator.SetTemplateContent(tpl.get());
  TickerMessage m = t;
  int size_ = locator.CalcFontSize(m.sizeName, m.fontName);
  m.fontSize = size_ > 0 ? size_ : 10;
  locator.SetMSGData(m);
  (void)TickerColour(body.substr(0, 6));
  (void)TickerFontName(body);
  return 0;
}
