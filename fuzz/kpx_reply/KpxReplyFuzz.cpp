// A display's reply to a status or item read is outside input: whatever it holds, the
// reader never crashes, keys stay lower case, and the statements built from it keep
// their fixed text with every value bound as a parameter.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/DebugOut.h"
#include "sockhub/CKPXSocket.h"
#include "sockhub/KPXInfo.h"

// Hands a reply to the reader's parsing as a read from a display would.
struct KPXInfoProbe {
  static bool Status(KPXInfo& k, std::string_view reply) {
    std::string body;
    return k.ReplyBody(reply, body) && k.Assign(body);
  }
  static bool Items(KPXInfo& k, std::string_view reply) {
    std::string body;
    return k.ReplyBody(reply, body) && k.AssignD(body);
  }
  static bool IsHttp(std::string_view reply, int* contentLength) {
    return KPXInfo::IsHTTPResponse(reply, contentLength);
  }
};

namespace {

std::string Markers(size_t n) {
  std::string m = "?";
  for (size_t i = 1; i < n; ++i) m += ", ?";
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (plat::SetDebugEnabled(false), true);
  (void)quiet;
  static const std::string statusText = "{call UpdateMonitorKPX(" + Markers(1 + KPXInfo::kKeyCount) + ")}";
  static const std::string timerText = "{call UpdateMonitorEachKPX(" + Markers(3) + ")}";
  if (size < 1) return 0;
  // A reply never holds more than the read buffer less its terminator.
  std::string_view reply(reinterpret_cast<const char*>(data + 1),
                         std::min(size - 1, CKPXSocket::kReplyMax - 1));

  int contentLength = 7;
  bool http = KPXInfoProbe::IsHttp(reply, &contentLength);
  if (!http && contentLength != -1) std::abort();
  if (http && contentLength < 0 && reply.find("Content-Length:") == std::string_view::npos) std::abort();

  KPXInfo info("127.0.0.1");
  info.SetClientInfo("MON-1", "127.0.0.1");
  if (data[0] & 1) {
    KPXInfoProbe::Status(info, reply);
    for (const auto& [key, value] : info.GetStatus())
      for (char c : key)
        if (c >= 'A' && c <= 'Z') std::abort();
    KPXStatement st;
    bool made = info.GetSQLUpdateStatement(st);
    if (made != !info.GetStatus().empty()) std::abort();
    if (made && (st.text != statusText || st.params.size() != 1u + KPXInfo::kKeyCount || st.params[0] != "MON-1"))
      std::abort();
  } else {
    KPXInfoProbe::Items(info, reply);
    for (int timer : {3, 4, 5, 6, 7}) {
      KPXStatement st;
      if (!info.GetTimerUpdateStateMent(timer, st)) continue;
      if (info.GetItems().empty() || st.text != timerText || st.params.size() != 3 || st.params[0] != "MON-1")
        std::abort();
      if ((timer == 3) != st.params[1].empty()) std::abort();
    }
  }
  return 0;
}
