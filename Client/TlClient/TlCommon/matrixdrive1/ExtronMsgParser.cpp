/*
 * Cuts a switcher's text into lines and looks for fixed openings in them, to tell whether a login
 * is wanted, whether it succeeded and whether a tie was reported. These three checks go through
 * Split, which replaces m_lines and m_nCount, so both describe the text checked last. The search
 * for an error code walks the reply itself and leaves them untouched. Comparisons are
 * case-sensitive and start at the first character of a line.
 */
#include "matrixdrive1/ExtronMsgParser.h"

#include <platform/DebugOut.h>
#include <switchscript/MsDialog.h>

bool ExtronMsgParser::ParseMsg(const char*, int, int* kind) {
  if (kind != nullptr) *kind = 3;
  return true;
}

bool ExtronMsgParser::CheckMsg(const char*, int) { return true; }

// "a\r\nb\r\n" loses its final LF and yields "a\r" and "b\r". The carriage returns stay in the
// lines, so callers compare beginnings and not whole lines.
void ExtronMsgParser::Split(std::string_view text) {
  m_lines.clear();
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  // The last character is the reply's own line end.
  if (!text.empty()) text.remove_suffix(1);
  while (!text.empty()) {
    size_t lf = text.find('\n');
    m_lines.emplace_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  m_nCount = static_cast<int>(m_lines.size());
}

int ExtronMsgParser::NeedLogin(std::string_view greeting) {
  Split(greeting);
  plat::DebugPrintf("ExtronMsgParser::NeedLogin m_nCount=%d \n", m_nCount);
  int need = 0;
  for (int i = 0; i < m_nCount; ++i) {
    plat::DebugPrintf("\n%d. %s\n", i + 1, msdialog::MaskSecret(m_lines[i], m_sSecret).c_str());
    if (m_lines[i].starts_with("Password")) need = 1;
  }
  if (need) plat::DebugOut("ExtronMsgParser::NeedLogin, Need LogIn!! \n");
  return need;
}

int ExtronMsgParser::CheckRevData(std::string_view answer) {
  Split(answer);
  plat::DebugPrintf("ExtronMsgParser::CheckRevData, m_nCount=%d \n", m_nCount);
  for (const std::string& line : m_lines) {
    if (line.starts_with("Login Administrator")) {
      plat::DebugOut("ExtronMsgParser::CheckRevData, Login Administrator!! \n");
      return 1;
    }
    if (line.starts_with("Login User")) {
      plat::DebugOut("ExtronMsgParser::CheckRevData, Login User!! \n");
      return 1;
    }
    // No return here: a repeated prompt may be followed by a successful login line, which still
    // has to give 1.
    if (line.starts_with("Password"))
      plat::DebugOut("ExtronMsgParser::CheckRevData, Invalid Password. Login Failed!! \n");
  }
  return 0;
}

bool ExtronMsgParser::CheckTieReply(std::string_view reply) {
  Split(reply);
  for (const std::string& line : m_lines) {
    if (line.starts_with("Out1 In1 All")) {
      plat::DebugOut("\n============ Out1 In1 All Data Received!!============\n");
      return true;
    }
  }
  return false;
}

std::string ExtronMsgParser::ErrorCode(std::string_view reply) {
  // Every line counts here, the last one too: an error reply may lack its line end.
  if (size_t nul = reply.find('\0'); nul != std::string_view::npos) reply = reply.substr(0, nul);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!reply.empty()) {
    size_t lf = reply.find('\n');
    std::string_view line = reply.substr(0, lf);
    // Without this "E01\r" would have four characters and fail the length test below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The whole line: a name or password read back may well begin with "E" and two digits.
    if (line.size() == 3 && line[0] == 'E' && digit(line[1]) && digit(line[2])) return std::string(line);
    if (lf == std::string_view::npos) break;
    reply.remove_prefix(lf + 1);
  }
  return {};
}
