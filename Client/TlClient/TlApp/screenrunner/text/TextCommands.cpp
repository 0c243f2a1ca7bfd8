/*
 * Turns overlay requests into command objects and carries them out through the locator.
 * MakeTextCommand picks the class by message type and hands it the request's message; DoProcess
 * later parses the body where it needs a number and calls the locator. A false result means a
 * missing locator, message or body, while failures of the locator's own pattern and idle calls are
 * just logged.
 */
#include "text/TextCommands.h"

#include <cstdlib>

#include <hostkit/SystemMgr.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>
#include <platform/Paths.h>
#include <platform/Text.h>

#include "locator/LayoutLocator.h"
#include "text/TextLocator.h"
#include "text/TickerCommand.h"

namespace {

// A decimal number at the start of a body ("12abc" is 12, "abc" 0).
int BodyNumber(const std::string& body) {
  // Only the first 32 characters count, including any leading spaces, which strtol skips.
  std::string t = body.substr(0, 32);
  return static_cast<int>(std::strtol(t.c_str(), nullptr, 10));
}

}  // namespace

DisplayFacts DisplayFacts::System() {
  DisplayFacts f;
  f.displaySize = [](int* w, int* h) {
    SystemMgr sys;
    int bits = 0;
    return sys.GetDisplayInformation(*w, *h, bits);
  };
  f.hostName = [](std::string* name) {
    SystemMgr sys;
    int len = 0;
    // An empty name counts as a failure, so ShowIdentify falls back to kNoName instead of passing
    // on a blank name.
    return sys.GetHostname(name, &len, true) && !name->empty();
  };
  return f;
}

bool ShowIdentify::DoProcess(void*) {
  if (m_locator == nullptr) return false;
  if (m_messageId == 0x3101) {
    int w = 0, h = 0;
    // The result is not checked: if the size can't be read, w and h keep whatever the call left,
    // starting from 0.
    if (m_facts.displaySize) m_facts.displaySize(&w, &h);
    std::string name;
    if (!m_facts.hostName || !m_facts.hostName(&name)) name = kNoName;
    m_locator->ShowIdentifyScreen(m_bindAddr, name, w, h);
  } else if (m_messageId == 0x3102) {
    m_locator->HideIdentifyScreen();
  }
  return true;
}

bool ShowIdentifyNumberToScreen::DoProcess(void*) {
  const char* fn = "ShowIdentifyNumberToScreen::DoProcess";
  if (m_locator == nullptr) return false;
  // Hiding comes before the message check because it needs no body, so a stop request without a
  // message still works.
  if (!m_on) {
    m_locator->HideIdentifyNumber();
    return true;
  }
  std::string body;
  int len = 0;
  if (!m_message || !m_message->GetBody(body, len)) return false;
  const int number = BodyNumber(body);
  // Shortens the text for the log only; the number was already parsed from the body itself.
  const std::string logged = plat::TruncateUtf16Units(body, 64);
  plat::LdLogWriter::Printf("ShowIdentifyNumberToScreen", __LINE__, 5, "%s()-#%d: LAYOUT CONFIG DISP ID : [%s][%d]\n", fn,
                            __LINE__, logged.c_str(), number);
  int w = 0, h = 0;
  if (m_facts.displaySize) m_facts.displaySize(&w, &h);
  m_locator->ShowIdentifyNumber(number, w, h);
  return true;
}

std::string ShowPatternImage::PatternPath(int n) {
  return (plat::InstallDir() / "Pattern" / ("fine_tuning_pattern_" + std::to_string(n) + ".jpg")).string();
}

bool ShowPatternImage::DoProcess(void*) {
  const char* fn = "ShowPatternImage::DoProcess";
  auto log = [&](const char* fmt, auto... args) {
    plat::LdLogWriter::Printf("ShowPatternImage", __LINE__, 5, fmt, fn, __LINE__, args...);
  };
  if (m_on) {
    if (!m_message || m_locator == nullptr) return false;
    std::string body;
    int len = 0;
    if (!m_message->GetBody(body, len)) return false;
    const int n = BodyNumber(body);
    log("%s()-#%d: PATTERN INDEX NUMBER : [%d]\n", n);
    // Index 3 gives fine_tuning_pattern_3.jpg in the Pattern folder. A body without a number asks
    // for pattern 0, as no range is checked here.
    if (!m_locator->DisposePatternImage(PatternPath(n))) log("%s()-#%d: Failed to start pattern image displaying\n");
    return true;
  }
  if (m_locator == nullptr) return false;
  if (!m_locator->StopPatternImage()) log("%s()-#%d: Failed to stop pattern image displaying\n");
  // Runs even when stopping the pattern failed, so the idle content is requested either way.
  if (!m_locator->DisposeIdleContent(m_idlePath)) log("%s()-#%d: Failed to dispose idle content\n");
  return true;
}

std::unique_ptr<ServiceObject> MakeTextCommand(CommandRequest& req, LayoutLocator* locator, ITextLocator* text) {
  // Ownership moves out of the request before the type is examined, so the caller must not use the
  // message afterwards, even when null comes back. Without a payload the command gets a null
  // message, which the number and pattern commands reject only when switching on.
  std::unique_ptr<CorvexMessageControl> corvex = req.payload ? std::move(req.payload->corvex) : nullptr;
  switch (req.type) {
    case 0x3101:
    case 0x3102:
      return std::make_unique<ShowIdentify>(locator, static_cast<uint16_t>(req.type), std::move(corvex), req.bindAddr);
    case DT_KSGN2KTLR_LAYOUT_CONF_DISP_ID_START:
    case DT_KSGN2KTLR_LAYOUT_CONF_DISP_ID_STOP:
      return std::make_unique<ShowIdentifyNumberToScreen>(std::move(corvex), locator,
                                                          req.type == DT_KSGN2KTLR_LAYOUT_CONF_DISP_ID_START);
    case DT_KSGN2KTLR_LAYOUT_CONF_DISP_PATTERN_START:
    case DT_KSGN2KTLR_LAYOUT_CONF_DISP_PATTERN_CHANGE:
    case DT_KSGN2KTLR_LAYOUT_CONF_DISP_PATTERN_STOP:
      return std::make_unique<ShowPatternImage>(std::move(corvex), locator,
                                                req.type != DT_KSGN2KTLR_LAYOUT_CONF_DISP_PATTERN_STOP, req.idlePath);
    case DT_KSGN2KTLR_SCHEDULE_PUBLISH_MSG:
      return std::make_unique<PlayTickerMsg>(text, std::move(corvex));
    default:
      return nullptr;
  }
}
