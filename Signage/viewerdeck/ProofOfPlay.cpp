/*
 * Turns a finished slide into a proof-of-play notice for the agent window. SendProofOfPlay decides
 * whether the current item is being left and hands it to SendProofOfPlayFor, which works out the
 * time shown, dates the start back from the local clock and sends the record. Both take the
 * element's lock, which is recursive, so the nested call does not block.
 */
#include <ldutil/LdAutoLock.h>
#include <ldutil/LdLogWriter.h>
#include <platform/Bytes.h>
#include <platform/Text.h>
#include <platform/WindowBus.h>

#include "LqxRAVAreda.h"

void LqxRAVAreda::SendProofOfPlay(uint32_t t) {
  LdAutoLock lock(m_lock);
  const size_t n = m_working.size();
  if (n == 0) return;
  const int64_t following = static_cast<int64_t>(m_nCurIdx) + 1;
  const size_t fi = following < 0 || following >= static_cast<int64_t>(n) ? 0 : static_cast<size_t>(following);
  const std::string& next = m_working[fi].strFilePath;
  // When the next file equals the current one, as in a list with one item, no notice goes out from
  // here.
  if (next.empty() || m_strCurFile.empty() || next == m_strCurFile) return;
  const size_t ei = m_nCurIdx >= 0 && static_cast<size_t>(m_nCurIdx) < n ? static_cast<size_t>(m_nCurIdx) : 0;
  SendProofOfPlayFor(m_working[ei], m_dwSlideStart, t);
}

void LqxRAVAreda::SendProofOfPlayFor(const AMS_SLIDE_ITEM& ended, uint32_t slideStart, uint32_t t) {
  LdAutoLock lock(m_lock);
  if (static_cast<int32_t>(slideStart) > static_cast<int32_t>(t)) return;
  // With start 5000 and t 12900 the slide played 7900 ms. The cap at the item's duration keeps an
  // idle start, one day back, from counting as a day of play.
  int32_t played = static_cast<int32_t>(slideStart == 0 ? t : t - slideStart);
  if (played < 1) played = 1;
  const int32_t duration = static_cast<int32_t>(static_cast<uint32_t>(ended.nDuration));
  if (played > duration) played = duration;

  const plat::SystemTime end = m_now();
  plat::SystemTime start = end;
  plat::FileTime ft = 0;
  if (plat::SystemTimeToFileTime(end, ft)) {
    // File time counts steps of 100 ns, so 7900 ms goes back 7 whole seconds, or 70000000 steps.
    const uint64_t back = static_cast<uint64_t>(played / 1000) * 10000000ull;
    if (back <= ft) plat::FileTimeToSystemTime(ft - back, start);
  }
  start.wMilliseconds = 0;

  const ProofOfPlayRecord rec = MakeProofOfPlayRecord(ended.strContentID, ended.strContentName, start, end);
  if (ended.strContentID.find("AMSPLAYLIST") != std::string::npos) return;

  const plat::Hwnd agent = plat::FindWindow(kSignageAgentTitle);
  if (agent == 0 || plat::FindWindow(kSignageAgentHelperTitle) == 0) return;
  if (plat::SendCopyData(agent, 0, kProofOfPlayDataType, rec.data(), rec.size(), kProofOfPlayTimeoutMs))
    LdLogWriter(".\\LqxRAVAreda", __LINE__, LDLOG_LEVEL_INFO)("[LqxRAVAreda::SendProofOfPlay] %s : %s, %d ms",
                                                              ended.strContentID.c_str(), ended.strFilePath.c_str(),
                                                              static_cast<int>(played));
  else
    LdLogWriter(".\\LqxRAVAreda", __LINE__, LDLOG_LEVEL_ERROR)(
        "[LqxRAVAreda::SendProofOfPlay] the agent did not take the notice within %d ms : %s", kProofOfPlayTimeoutMs,
        ended.strContentID.c_str());
}
