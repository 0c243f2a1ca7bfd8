#pragma once
// Client of the displays' control interface (HTTP/1.0 on the display's address): one short
// connection per command, "GET /kpx?cmd=..." and an XML reply.
#include <string>
#include <string_view>

class KPXHdlr {
 public:
  enum CMD_TYPE { CMD_SET = 0, CMD_SETD = 1, CMD_SETR = 2 };

  static constexpr size_t kBufferSize = 40960;    // request and reply limit
  static constexpr int kDefaultTimeOutMs = 8000;  // connect, send and each read
  static constexpr int kReadRetries = 5;          // reads again after a timed-out one
  static constexpr const char* kHeaderBlock = "User-Agent: Tilorex/1.0 (Windows; 32bit)\r\nAccept: */*\r\n\r\n";

  KPXHdlr() = default;

  // 0 for an address of 4 characters or fewer or a port not above 0; else 1.
  int SetDeviceConnInfo(std::string_view address, int port);
  // The time-out of every exchange (connect, send, each read).
  void SetSocketTimeOut(int ms);
  // Takes the device and a copy of the request prepared in from; 0 when either is missing.
  int SetSendInfo(std::string_view address, int port, const KPXHdlr& from);
  // The prepared request again, to the stored device.
  int SendSetCmd();
  // A "setd" command; the reply's result is not checked.
  int SendSetCmd(std::string_view id, std::string_view params, int count);
  int SendSetCmd(std::string_view address, int port, std::string_view id, std::string_view params, int count);
  // A "setr" command; its reply must carry the result "success".
  int SendSetRCmd(std::string_view address, int port, std::string_view id, std::string_view params, int count);
  // Prepares a request: params holds count tokens separated by single spaces. Characters
  // that would change the request (blanks, line breaks, "&", "#", controls, non-ASCII) are
  // percent-encoded.
  void MakeKPXPacket(std::string_view id, std::string_view params, int count, CMD_TYPE type);
  // Asks the stored device for its model number: 1 when it reports one above 0.
  int IsValidModelNumber(int retryDelaySeconds, int tries);

  const std::string& GetRequest() const { return request_; }
  // 0 when none was prepared, -1 when the last one did not fit.
  int GetRequestLength() const { return requestLength_; }
  const std::string& GetReply() const { return reply_; }

 private:
  int SendCmd(std::string_view address, int port, bool checkResult, bool checkAck);
  int ReturnCheck(bool checkResult, bool checkAck);
  void MakeCmdStrPrePart(std::string& out, std::string_view id, int count, CMD_TYPE type);
  int IsUnknownCmd(const char* text);
  int IsModelNumberExist(int number);

  std::string reply_;
  std::string request_;
  int requestLength_ = 0;
  std::string address_;
  int port_ = 0;
  int timeoutMs_ = kDefaultTimeOutMs;
};
