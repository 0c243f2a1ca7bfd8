/*
 * Builds GET commands for a display, sends each one through a CKPXSocket and judges the XML that
 * comes back. A request is first prepared into request_ and requestLength_, then SendCmd sends it
 * and leaves the answer in reply_ for ReturnCheck to parse. An object holds one request and one
 * reply, so each preparation replaces the one before, and no lock guards them.
 */
#include "sockhub/KPXHdlr.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <layoutcore/CXmlHandler.h>

#include "platform/DebugOut.h"
#include "platform/Text.h"
#include "sockhub/CKPXSocket.h"
#include "sockhub/KPXQuery.h"

namespace {
using sockhub_detail::QueryValue;

constexpr const char* kModelId = "0x10";

// The first element of that name in document order, names compared without case.
XmlNode FindInDocument(const CXmlHandler& xml, std::string_view name) {
  // An empty node stands for both a missing root and a missing element, so callers need only one
  // test.
  XmlNode root;
  if (xml.GetDocumentElement(root) != S_OK || !root) return {};
  return xml.FindNode(root, name);
}
constexpr const char* kUnknownCommand = "Unknown Command";

// Display model numbers known to answer the control interface.
constexpr int kKnownModels[64] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 14, 15, 16, 17,
                                  18, 19, 20, 21, 22, 23, 24, 25, 27, 28, 29, 30, 31, 32, 33, 34,
                                  35, 36, 37, 38, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51,
                                  53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 66, 67, 68, 69};

}  // namespace

int KPXHdlr::SetDeviceConnInfo(std::string_view address, int port) {
  // Lengths are counted in UTF-16 units, not bytes. A refused address or port leaves the stored
  // device as it was.
  if (plat::Utf16Units(address) <= 4 || port <= 0) return 0;
  address_ = plat::TruncateUtf16Units(address, 127);
  port_ = port;
  return 1;
}

void KPXHdlr::SetSocketTimeOut(int ms) {
  if (ms > 0) timeoutMs_ = ms;
}

int KPXHdlr::SetSendInfo(std::string_view address, int port, const KPXHdlr& from) {
  // The device is stored before the request is tested, so a 0 caused by an unprepared from still
  // leaves the new address and port in place.
  if (SetDeviceConnInfo(address, port) == 0 || from.requestLength_ <= 0) return 0;
  request_ = from.request_.substr(0, static_cast<size_t>(from.requestLength_));
  requestLength_ = from.requestLength_;
  return 1;
}

int KPXHdlr::SendSetCmd() {
  // Also stops a request that did not fit, whose length is -1.
  if (requestLength_ <= 0 || port_ <= 0) return 0;
  return SendCmd(address_, port_, false, false);
}

int KPXHdlr::SendSetCmd(std::string_view id, std::string_view params, int count) {
  MakeKPXPacket(id, params, count, CMD_SETD);
  if (requestLength_ <= 0) return 0;
  return SendCmd(address_, port_, false, false);
}

int KPXHdlr::SendSetCmd(std::string_view address, int port, std::string_view id, std::string_view params,
                        int count) {
  // The address given here is used for this call only; the stored device stays what
  // SetDeviceConnInfo made it.
  MakeKPXPacket(id, params, count, CMD_SETD);
  if (requestLength_ <= 0) return 0;
  return SendCmd(address, port, false, false);
}

int KPXHdlr::SendSetRCmd(std::string_view address, int port, std::string_view id, std::string_view params,
                         int count) {
  MakeKPXPacket(id, params, count, CMD_SETR);
  if (requestLength_ <= 0) return 0;
  return SendCmd(address, port, true, false);
}

void KPXHdlr::MakeCmdStrPrePart(std::string& out, std::string_view id, int count, CMD_TYPE type) {
  char num[16];
  std::snprintf(num, sizeof num, "%d", count);
  // For setr and setd, param1 carries the count and the values start at param2; a plain set has no
  // count and its values start at param1. With "5 7" and count 2, setd ends in
  // "&param1=2&param2=5&param3=7".
  switch (type) {
    case CMD_SET: out = "GET /kpx?cmd=set&id=" + QueryValue(id); break;
    case CMD_SETR: out = "GET /kpx?cmd=setr&id=" + QueryValue(id) + "&param1=" + num; break;
    default: out = "GET /kpx?cmd=setd&id=" + QueryValue(id) + "&param1=" + num; break;
  }
}

void KPXHdlr::MakeKPXPacket(std::string_view id, std::string_view params, int count, CMD_TYPE type) {
  request_.clear();
  std::string text;
  MakeCmdStrPrePart(text, id, count, type);
  size_t pos = 0;
  // With "a b c" and count 2 the tokens are "a" and "b c". With "a" and count 3, pos becomes size
  // + 1 after the first token, which marks the text as used up, so the other two are empty and
  // substr is not called past the end.
  for (int i = 1; i <= count; ++i) {
    // Token i runs to the next space, the last one to the end. Missing tokens are empty.
    std::string_view token;
    if (pos <= params.size()) {
      size_t next = params.find(' ', pos);
      if (i == count || next == std::string_view::npos) {
        token = params.substr(pos);
        pos = params.size() + 1;
      } else {
        token = params.substr(pos, next - pos);
        pos = next + 1;
      }
    }
    text += "&param" + std::to_string(type == CMD_SET ? i : i + 1) + "=" + QueryValue(token);
  }
  text += " HTTP/1.0\r\n";
  plat::DebugOut(text);
  // The longest request accepted is 40959 bytes. One that is too long leaves request_ empty and
  // the length -1, which the senders test before connecting.
  if (text.size() + std::strlen(kHeaderBlock) + 1 > kBufferSize) {
    requestLength_ = -1;
    return;
  }
  request_ = text + kHeaderBlock;
  requestLength_ = static_cast<int>(request_.size());
}

// A failed connect or send on the first attempt ends the call at once; only a read that fails with
// a negative last leads to the retries.
int KPXHdlr::SendCmd(std::string_view address, int port, bool checkResult, bool checkAck) {
  CKPXSocket sock(address, port, timeoutMs_);
  if (!sock.NonBlockConnect()) return 0;
  if (!sock.Send(request_.data(), static_cast<size_t>(requestLength_))) {
    plat::DebugOut("[ERROR] CKPXSocket send KPX Message\n");
    return 0;
  }
  int last = 0;
  if (sock.Recv(reply_, &last)) return ReturnCheck(checkResult, checkAck);
  if (last >= 0) return 0;  // closed without a usable reply, or a reply too large
  // Each retry connects and sends the whole request again, so a display may receive the same
  // command up to six times. A failed step ends only its own pass, but a reply that arrives is
  // final, even when ReturnCheck rejects it.
  for (int i = 0; i < kReadRetries; ++i) {
    plat::DebugPrintf("KPXHdlr::SendCmd()-#%d: nCount=%d-1 \n", 211, i);
    if (!sock.NonBlockConnect()) continue;
    plat::DebugPrintf("KPXHdlr::SendCmd()-#%d: %d-2 \n", 217, i);
    if (!sock.Send(request_.data(), static_cast<size_t>(requestLength_))) {
      plat::DebugOut("[ERROR] CKPXSocket send KPX Message\n");
      continue;
    }
    plat::DebugPrintf("KPXHdlr::SendCmd()-#%d: %d-3 \n", 223, i);
    if (sock.Recv(reply_, &last)) {
      plat::DebugPrintf("KPXHdlr::SendCmd()-#%d: %d. Success!! \n", 227, i);
      return ReturnCheck(checkResult, checkAck);
    }
  }
  return 0;
}

// With both flags false, a reply passes as soon as its body loads as XML.
int KPXHdlr::ReturnCheck(bool checkResult, bool checkAck) {
  size_t blank = reply_.find("\r\n\r\n");
  if (blank == std::string::npos) {
    plat::DebugOut("[ERROR] There is no double enter char in kpx packet\n");
    return 0;
  }
  CXmlHandler xml;
  if (FAILED(xml.CreateDocument())) return 0;
  if (xml.LoadXml(std::string_view(reply_).substr(blank + 4)) != S_OK) {
    TL_DBG("display reply body is no XML document\n");
    return 0;
  }
  std::string text;
  if (checkResult) {
    XmlNode result = FindInDocument(xml, "result");
    if (!result) {
      plat::DebugOut("Can't find <success> tag\n");
      return 0;
    }
    // The element name is matched without case, but its text must be exactly "success".
    if (!CXmlHandler::GetNodeText(result, text) || text != "success") return 0;
  }
  if (checkAck) {
    XmlNode ack = FindInDocument(xml, "ack");
    if (!ack) {
      plat::DebugOut("Can't find <ack> tag\n");
      return 0;
    }
    return CXmlHandler::GetNodeText(ack, text) && text == "ack" ? 1 : 0;
  }
  return 1;
}

int KPXHdlr::IsValidModelNumber(int retryDelaySeconds, int tries) {
  // This query replaces any request prepared earlier, so a later SendSetCmd() without arguments
  // would send it again.
  request_ = std::string("GET /kpx?cmd=getd&id=") + kModelId + " HTTP/1.0\r\n" + kHeaderBlock;
  requestLength_ = static_cast<int>(request_.size());
  bool ok = false;
  for (int i = 0; i < tries && !ok; ++i) {
    ok = SendCmd(address_, port_, false, true) == 1;
    // Sleeps only between tries: 3 tries with a delay of 2 wait at most 4 seconds in all. With
    // tries 0 nothing is sent and the result is 0.
    if (!ok && retryDelaySeconds > 0 && i + 1 < tries)
      std::this_thread::sleep_for(std::chrono::seconds(retryDelaySeconds));
  }
  if (!ok) {
    plat::DebugOut("[ERROR] SendCmd Failed\n");
    return 0;
  }
  // SendCmd reports only a verdict, so the reply it left in reply_ is parsed a second time to get
  // at param2.
  size_t blank = reply_.find("\r\n\r\n");
  if (blank == std::string::npos) {
    plat::DebugOut("[ERROR] There is no double enter char in kpx packet\n");
    return 0;
  }
  CXmlHandler xml;
  if (FAILED(xml.CreateDocument()) || xml.LoadXml(std::string_view(reply_).substr(blank + 4)) != S_OK) return 0;
  XmlNode model = FindInDocument(xml, "param2");
  std::string text;
  if (!model || !CXmlHandler::GetNodeText(model, text)) {
    plat::DebugOut("Can't find model number tag\n");
    return 0;
  }
  return plat::WToI(text) > 0 ? 1 : 0;
}

int KPXHdlr::IsUnknownCmd(const char* text) {
  return text != nullptr && std::strstr(text, kUnknownCommand) != nullptr ? 1 : 0;
}

int KPXHdlr::IsModelNumberExist(int number) {
  // The list fills all 64 slots, so no zero-filled slot can make 0 match. Gaps such as 13 and 26
  // give 0.
  for (int m : kKnownModels)
    if (m == number) return 1;
  return 0;
}
