#pragma once
// Reads the Extron switcher's texts: its request for a password, its login answers,
// tie replies and error replies.
#include <string>
#include <string_view>
#include <vector>

class IMsMsgParser {
 public:
  virtual ~IMsMsgParser() = default;
  // Kept for the make-neutral parser contract; the drivers do not call them.
  virtual bool ParseMsg(const char* data, int length, int* kind) = 0;
  virtual bool CheckMsg(const char* data, int length) = 0;
};

class ExtronMsgParser : public IMsMsgParser {
 public:
  bool ParseMsg(const char* data, int length, int* kind) override;
  bool CheckMsg(const char* data, int length) override;

  // 1 when a line of the greeting begins with "Password".
  int NeedLogin(std::string_view greeting);
  // 1 when the answer to the login holds "Login Administrator" or "Login User".
  int CheckRevData(std::string_view answer);
  // True when the reply reports the tie of output 1.
  bool CheckTieReply(std::string_view reply);
  // The first error line of a reply: "E" and two digits alone, such as "E10"; empty when none.
  std::string ErrorCode(std::string_view reply);

  // Lines that go to the debug output have this text masked out.
  void SetSecret(std::string secret) { m_sSecret = std::move(secret); }

  int m_nCount = 0;
  std::vector<std::string> m_lines;

 private:
  void Split(std::string_view text);
  std::string m_sSecret;
};
