/*
 * Reads a display's state over HTTP and turns it into parameterised stored procedure calls. Read
 * fills status_, a map by lower-case name that GetSQLUpdateStatement uses; ReadD fills items_, an
 * ordered list that GetTimerUpdateStateMent uses. Both go through Exchange, ReplyBody and
 * LoadBody, and a read that fails on the way keeps the earlier values. SetClientInfo must come
 * before the reads, because it clears both stores and the statements need its client id.
 */
#include "sockhub/KPXInfo.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <layoutcore/CXmlHandler.h>

#include "platform/DebugOut.h"
#include "platform/Text.h"
#include "sockhub/CKPXSocket.h"
#include "sockhub/KPXQuery.h"
#include "sockhub/KPXHdlr.h"

namespace {
using sockhub_detail::QueryValue;

constexpr const char* kStatusRequest = "GET /kpx?cmd=get&id=status HTTP/1.0\r\n";
constexpr const char* kStatusProcedure = "UpdateMonitorKPX";
constexpr const char* kTimerProcedure = "UpdateMonitorEachKPX";

// The order here is the order of the procedure's parameters: the client id comes first, so the key
// at index 0 fills the second parameter. Inserting or moving a name shifts all that follow. The
// spellings must match the element names the display sends, apart from case.
const std::array<std::string, KPXInfo::kKeyCount>& KeyTable() {
  static const std::array<std::string, KPXInfo::kKeyCount> keys = {
      "ontime_time", "offtime_time", "MicomVersion", "PowerCtrl", "volumectrl", "mutectrl", "input",
      "RGBBrightnessCtrl", "RemoteCtrl", "SafetyLock", "PanelLock", "OSDOnOff", "all_keys_lock",
      "PanelOnTime", "Status_CurrentTemperature", "Panel", "ModelName", "SerialNumber", "ScreenSize",
      "ModelNumber", "time", "ontime_volume", "ontime", "ontime_source", "offtime", "offtime_repeat",
      "offtime_manualweekly", "PictureSizeCtrl", "piponoffctrl", "pipsizectrl", "pipsourcectrl",
      "AutoLampCtrl_Maxtime", "AutoLampCtrl_MaxValue", "AutoLampCtrl_Mintime",
      "AutoLampCtrl_MinValue", "manuallampctrl", "Status_Lamp", "Status_Temperature",
      "Status_BrightSensor", "Status_NoSync", "Status_Fan", "Max_Temperature", "BassCtrl",
      "TrebleCtrl", "BalanceCtrl", "RGBContrastCtrl", "PCColorTone", "ColorTempCtrl", "RedGainCtrl",
      "GreenGainCtrl", "BlueGainCtrl", "ContrastCtrl", "BrightnessCtrl", "SharpnessCtrl",
      "ColorCtrl", "TintCtrl", "ColorToneCtrl", "SafetyScrCtrl_Type", "SafetyScrCtrl_Interval",
      "SafetyScrCtrl_Time", "DirectChannel_Country", "DirectChannel_IsDTV", "DirectChannel_IsCable",
      "DirectChannel_Channel", "RedOffsetCtrl", "GreenOffsetCtrl", "BlueOffsetCtrl", "SBRedGainCtrl",
      "SBGreenGainCtrl", "SBBlueGainCtrl", "SBGain", "SBSharpness", "TiloraUserCtrl_Divide",
      "TiloraUserCtrl_Set", "TiloraModeCtrl", "PixelShiftCtrl", "PixelShiftCtrl_HDot",
      "PixelShiftCtrl_VLine", "PixelShiftCtrl_STime", "SafetyScrRunCtrl", "SModeCtrl", "NRModeSet",
      "SRSTSXTCtrl", "FilmModeCtrl", "SignalBalance", "Pmodectrl", "PIPSoundCtrl", "HDMIBlackLevel",
      "GammaCtrl", "time_day", "ontime_repeat", "ontime_manualweekly", "ontime_holiday",
      "ontime2_time", "ontime2", "offtime2_time", "offtime2", "offtime2_repeat",
      "offtime2_manualweekly", "ontime2_repeat", "ontime2_manualweekly", "ontime2_volume",
      "ontime2_source", "ontime2_holiday", "ontime3_time", "ontime3", "offtime3_time", "offtime3",
      "offtime3_repeat", "offtime3_manualweekly", "ontime3_repeat", "ontime3_manualweekly",
      "ontime3_volume", "ontime3_source", "ontime3_holiday", "holidayCnt", "amblient_mode",
      "amblient_valid", "amblient_lamp", "inputosd", "NotoptimumModeOSD", "NoSignalOSD", "RBXOSD",
      "AutoFanCtrl", "FanSpeed", "AutoPowerCtrl", "StandbyCtrl", "holiday1", "holiday2", "holiday3",
      "holiday4", "holiday5", "holiday6", "holiday7", "holiday8", "holiday9", "holiday10",
      "holiday11", "holiday12", "holiday13", "holiday14", "holiday15", "holiday16", "holiday17",
      "holiday18", "holiday19", "holiday20"
  };
  return keys;
}

// Names of the input sources a display reports by number.
std::string_view InputSourceName(int n) {
  switch (n) {
    case 4: return "S-Video";
    case 8: return "Component";
    case 12: return "AV";
    case 20: return "PC";
    case 24: return "DVI";
    case 30: return "BNC";
    case 31: return "Video";
    case 32: return "Lumetra";
    case 33: return "HDMI";
    case 34: return "HDMI_PC";
    case 35: return "HDMI2";
    case 36: return "HDMI2_PC";
    case 64: return "DTV";
    case 80: return "Plug In Module";
    case 96: return "Media";
    default: return "Unknown";
  }
}

// Changes ASCII letters only, whatever the locale. It is applied both when status_ is filled and
// when it is searched, which makes that lookup ignore case.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text of an element as the display means it: all the text below it, without the
// blanks around it.
void AppendText(XmlNode node, std::string& out) {
  // Text is joined in document order through all levels, so "<a>1<b>2</b>3</a>" gives "123"; other
  // node types, such as comments, add nothing.
  for (XmlNode c = node.FirstChild(); c; c = c.NextSibling()) {
    XmlNodeType t = c.Type();
    if (t == XmlNodeType::Text || t == XmlNodeType::CData) {
      if (auto v = c.Value()) out += *v;
    } else if (t == XmlNodeType::Element) {
      AppendText(c, out);
    }
  }
}

std::string ElementText(XmlNode node) {
  std::string text;
  AppendText(node, text);
  const char* blanks = " \t\r\n";
  size_t b = text.find_first_not_of(blanks);
  // Text made of blanks alone becomes empty. Past this test a last non-blank character must exist,
  // so the length below cannot go wrong: " 12 " has b = 1 and last = 2, which gives "12".
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(blanks) - b + 1);
}

// Loads a reply body; false (logged) when it is no document with a root element.
bool LoadBody(CXmlHandler& xml, std::string_view body, XmlNode& root, const char* what) {
  // The load must return exactly S_OK, because S_FALSE would slip through a FAILED test.
  if (FAILED(xml.CreateDocument()) || xml.LoadXml(body) != S_OK) {
    plat::DebugPrintf("[ERROR] KPXInfo: %s reply body is no XML document (%zu bytes)\n", what, body.size());
    return false;
  }
  if (xml.GetDocumentElement(root) != S_OK || !root) {
    plat::DebugPrintf("[ERROR] KPXInfo: %s reply body has no root element\n", what);
    return false;
  }
  return true;
}

// Writes one placeholder per parameter, so 3 gives "{call name(?, ?, ?)}". Values travel in the
// statement's params and never become part of this text.
std::string CallText(const char* procedure, size_t params) {
  std::string text = std::string("{call ") + procedure + "(";
  for (size_t i = 0; i < params; ++i) text += i == 0 ? "?" : ", ?";
  return text + ")}";
}

}  // namespace

KPXInfo::KPXInfo(std::string_view address, int timeoutMs)
    : address_(address), timeoutMs_(timeoutMs > 0 ? timeoutMs : kDefaultTimeOutMs) {}

KPXInfo::~KPXInfo() = default;

void KPXInfo::SetClientInfo(std::string_view clientId, std::string_view address) {
  clientId_ = clientId;
  address_ = address;
  // Readings belong to the former client; keeping them would let a statement store them under the
  // new id.
  status_.clear();
  items_.clear();
}

const std::string& KPXInfo::GetKeyStr(int index) {
  const auto& keys = KeyTable();
  // An index out of range falls back to the first key, so the returned reference is valid for any
  // argument.
  if (index < 0 || index >= kKeyCount) index = 0;
  return keys[static_cast<size_t>(index)];
}

// Sets *contentLength to -1 for a reply that is no 200, and to 0 for a 200 whose length is not
// given or cannot be read.
bool KPXInfo::IsHTTPResponse(std::string_view reply, int* contentLength) {
  if (reply.substr(0, 15) != "HTTP/1.0 200 OK" && reply.substr(0, 15) != "HTTP/1.1 200 OK") {
    if (contentLength != nullptr) *contentLength = -1;
    return false;
  }
  if (contentLength == nullptr) return true;
  *contentLength = 0;
  size_t at = reply.find("Content-Length:");
  if (at == std::string_view::npos) return true;
  size_t lf = reply.find('\n', at);
  if (lf == std::string_view::npos) return true;
  size_t end = lf > 0 && reply[lf - 1] == '\r' ? lf - 1 : lf;
  // 16 is the 15 characters of "Content-Length:" and one blank, so the digits must follow after a
  // single blank. In "Content-Length: 120\r\n" found at 0, begin is 16 and end is 19, which leaves
  // "120".
  size_t begin = at + 16;
  if (begin >= end) return true;
  std::string_view digits = reply.substr(begin, std::min<size_t>(end - begin, 99));
  *contentLength = plat::WToI(digits);
  return true;
}

// Makes a single attempt; unlike KPXHdlr::SendCmd it does not try again after a failed read.
bool KPXInfo::Exchange(const std::string& request, std::string& reply) {
  CKPXSocket sock(address_, kPort, timeoutMs_);
  if (!sock.NonBlockConnect()) return false;
  if (!sock.Send(request.data(), request.size())) {
    plat::DebugOut("[ERROR] CKPXSocket send KPX Message\n");
    return false;
  }
  int last = 0;
  return sock.Recv(reply, &last);
}

bool KPXInfo::ReplyBody(std::string_view reply, std::string& body) const {
  int contentLength = 0;
  if (!IsHTTPResponse(reply, &contentLength)) {
    // Only for the log: the first line, at most 64 bytes, with control characters replaced so that
    // a display's answer cannot break up the log line.
    std::string status(reply.substr(0, std::min(reply.find_first_of("\r\n"), size_t{64})));
    for (char& c : status)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    plat::DebugPrintf("[ERROR] KPXInfo: display %s answered \"%s\", no success\n", address_.c_str(), status.c_str());
    return false;
  }
  size_t blank = reply.find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    plat::DebugOut("[ERROR] There is no double enter char in kpx packet\n");
    return false;
  }
  body = reply.substr(blank + 4);
  // A body shorter than announced is logged but still handed on; whether it is usable is decided
  // when it is loaded as XML.
  if (contentLength > 0 && body.size() < static_cast<size_t>(contentLength))
    TL_DBG("reply body of %zu bytes is shorter than its Content-Length %d\n", body.size(), contentLength);
  return true;
}

bool KPXInfo::Read() {
  std::string reply, body;
  if (!Exchange(std::string(kStatusRequest) + KPXHdlr::kHeaderBlock, reply) || !ReplyBody(reply, body)) return false;
  return Assign(body);
}

bool KPXInfo::ReadD(std::string_view id) {
  std::string reply, body;
  // The id is encoded by QueryValue, so its characters cannot alter the request line.
  std::string request = "GET /kpx?cmd=getd&id=" + QueryValue(id) + " HTTP/1.0\r\n" + KPXHdlr::kHeaderBlock;
  if (!Exchange(request, reply) || !ReplyBody(reply, body)) return false;
  return AssignD(body);
}

bool KPXInfo::Assign(std::string_view body) {
  CXmlHandler xml;
  XmlNode root;
  if (!LoadBody(xml, body, root, "status")) return false;
  // Cleared only once the new body has loaded, so a bad reply does not wipe the last good state.
  status_.clear();
  for (XmlNode c = root.FirstChild(); c; c = c.NextSibling()) {
    if (c.Type() != XmlNodeType::Element) continue;
    status_[Lower(c.Name())] = ElementText(c);  // a later duplicate wins
  }
  return true;
}

bool KPXInfo::AssignD(std::string_view body) {
  CXmlHandler xml;
  XmlNode root;
  if (!LoadBody(xml, body, root, "item")) return false;
  // The items are the children of the first element below the root; later groups are not read.
  // Order and duplicates are kept, because the timer statement reads some items by position.
  // Without a group the list stays empty and the result is still true, but no timer statement can
  // then be made.
  items_.clear();
  XmlNode group = root.FirstChild();
  while (group && group.Type() != XmlNodeType::Element) group = group.NextSibling();
  if (!group) return true;
  for (XmlNode c = group.FirstChild(); c; c = c.NextSibling()) {
    if (c.Type() != XmlNodeType::Element) continue;
    items_.push_back({c.Name(), ElementText(c)});
  }
  return true;
}

// A flag other than 1 counts as afternoon: hour 3, minute 5 and flag 2 give "15:05". Ranges are
// not checked here, so the caller must do it first.
bool KPXInfo::GetFormattedTime(int hour, int minute, int halfDay, std::string& out) {
  // The display counts hours 1..12 with flag 1 for the morning, and its 12 of the afternoon
  // is the day's hour 0: the monitoring records hold "00:05" for hour 12 with flag 2 and
  // "12:05" for hour 12 with flag 1, and their readers expect exactly these texts.
  if (halfDay != 1) hour = hour == 12 ? 0 : hour + 12;
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d", hour, minute);
  out = text;
  return true;
}

bool KPXInfo::GetSQLUpdateStatement(KPXStatement& out) const {
  if (status_.empty() || clientId_.empty()) return false;
  KPXStatement st;
  st.params.reserve(kKeyCount + 1);
  st.params.push_back(clientId_);
  for (int i = 0; i < kKeyCount; ++i) {
    auto it = status_.find(Lower(GetKeyStr(i)));
    // A key the display did not report becomes an empty string, never a gap, so the parameter
    // count is the same for each display.
    st.params.push_back(it == status_.end() ? std::string() : it->second);
  }
  st.text = CallText(kStatusProcedure, st.params.size());
  // out is written only here, so a refused call leaves the caller's statement untouched.
  out = std::move(st);
  return true;
}

bool KPXInfo::GetTimerUpdateStateMent(int timer, KPXStatement& out) const {
  if (items_.empty() || clientId_.empty()) return false;
  // The whole list is searched for a refusal before anything is built, since such a reply holds no
  // timer values to store.
  for (const auto& it : items_) {
    if ((plat::EqualsNoCase(it.key, "CheckSum") && plat::EqualsNoCase(it.value, "error")) ||
        (plat::EqualsNoCase(it.key, "ack") && plat::EqualsNoCase(it.value, "nak"))) {
      TL_DBG("display refused item group (%s = %s)\n", it.key.c_str(), it.value.c_str());
      return false;
    }
  }

  // Stays empty for a timer outside 4 to 7; the statement is still made, with an empty second
  // parameter.
  std::string keys;
  if (timer >= 4 && timer <= 7) {
    const std::string n = std::to_string(timer);
    const char* pattern[] = {"ontime#_time",   "ontime#",          "offtime#_time",
                             "offtime#",       "offtime#_repeat",  "offtime#_manualweekly",
                             "ontime#_repeat", "ontime#_manualweekly", "ontime#_volume",
                             "ontime#_source", "ontime#_holiday"};
    // The names stand in the order in which the values are joined below: for a reply with param1
    // to param15 in order, each name lines up with one value. Timer 4 starts with
    // "ontime4_time|ontime4|offtime4_time". Each pattern must contain a '#', or replace would
    // throw.
    for (const char* p : pattern) {
      if (!keys.empty()) keys += '|';
      std::string k = p;
      k.replace(k.find('#'), 1, n);
      keys += k;
    }
  }

  std::string values;
  for (size_t i = 0; i < items_.size(); ++i) {
    const KPXValMap& it = items_[i];
    const std::string& name = it.key;
    // These items describe the reply itself; letting them through would add fields and shift the
    // values against their names.
    if (plat::EqualsNoCase(name, "param_count") || plat::EqualsNoCase(name, "ack") ||
        plat::EqualsNoCase(name, "CheckSum"))
      continue;
    if (plat::EqualsNoCase(name, "param1") || plat::EqualsNoCase(name, "param5")) {
      // An hour, then its minute and half-day flag in the next two items. A time cut
      // short by the end of the list is no time.
      std::string time;
      // The minute and flag are taken by position, whatever their names are. Items 7, 30 and 2
      // give "19:30".
      if (i + 2 < items_.size()) {
        int hour = plat::WToI(it.value);
        int minute = plat::WToI(items_[i + 1].value);
        int flag = plat::WToI(items_[i + 2].value);
        if (hour >= 1 && hour <= 12 && minute >= 0 && minute <= 59) GetFormattedTime(hour, minute, flag, time);
      }
      // Skips the minute and flag, with the loop's own step moving past the hour. This happens for
      // a bad time too, which leaves an empty field but keeps the later ones in place.
      i += 2;
      values += time;
    } else if (plat::EqualsNoCase(name, "param4") || plat::EqualsNoCase(name, "param8")) {
      values += plat::WToI(it.value) != 0 ? "On" : "Off";
    } else if (plat::EqualsNoCase(name, "param14")) {
      values += InputSourceName(plat::WToI(it.value));
    } else if (plat::EqualsNoCase(name, "param15")) {
      // Only 1 means On here, whereas param4 and param8 take any number but 0 as On.
      values += plat::WToI(it.value) == 1 ? "On" : "Off";
    } else {
      values += it.value;
    }
    // param15 closes the list, so no bar follows it. Items param1 to param15 thus become 11 fields
    // with 10 bars, since each of the two times uses up three items.
    if (!plat::EqualsNoCase(name, "param15")) values += '|';
  }

  KPXStatement st;
  // The order is fixed by the procedure call: client id, names, values.
  st.params = {clientId_, keys, values};
  st.text = CallText(kTimerProcedure, st.params.size());
  out = std::move(st);
  return true;
}
