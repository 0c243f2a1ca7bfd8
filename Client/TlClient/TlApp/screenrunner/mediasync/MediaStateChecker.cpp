/*
 * Finds the source index that the players of a group agree on and keeps small per-group records
 * for the media step. AddSource registers who takes part, VoteSourceIndex stores each player's
 * latest index and gives a result only when matching votes and matching participants are equal in
 * number. Set and Get serve the per-group tables, which voting neither reads nor writes.
 * Participants, votes and group states are each emptied by their own reset.
 */
#include "mediasync/MediaStateChecker.h"

#include <platform/DebugOut.h>
#include <platform/Time.h>

namespace mediasync {

MediaStateChecker::MediaStateChecker() {
  for (auto& s : m_sources) s = {-1, -1, 0};
  for (auto& v : m_votes) v = {0, -1, -1, -1};
}

bool MediaStateChecker::AddSource(uint32_t sender, int16_t syncGroup, int16_t mediaContentsId, bool exclusive) {
  std::lock_guard<std::mutex> g(m_lock);
  for (int i = 0; i < m_nSources; ++i) {
    const Source& s = m_sources[i];
    // Non-exclusive matching accepts either key: with (group 3, id 7) stored, the same sender's
    // (4, 7) counts as known, while an exclusive report compares groups only and adds a new entry.
    if (s.sender == sender && Matches(s.group, s.id, syncGroup, mediaContentsId, exclusive)) return true;
  }
  if (m_nSources >= kMaxSources) {
    uint32_t now = plat::TickCount();
    // The unsigned difference survives a tick wrap: 0x100 - 0xFFFFFF00 is 512 ms. m_warned lets
    // the first warning through even while the tick count is still below 60000.
    if (!m_warned || now - m_lastWarn >= 60000) {
      plat::DebugPrintf("%s()-#%d: source table full (%d), report dropped\n", "MediaStateChecker::AddSource", __LINE__,
                        kMaxSources);
      m_warned = true;
      m_lastWarn = now;
    }
    return false;
  }
  m_sources[m_nSources++] = {syncGroup, mediaContentsId, sender};
  return true;
}

int16_t MediaStateChecker::VoteSourceIndex(int16_t index, int16_t syncGroup, uint32_t sender, int16_t mediaContentsId,
                                           bool exclusive) {
  if (index < 0 || index >= kHistogram) {
    plat::DebugPrintf("%s()-#%d: source index %d out of range, report dropped\n", "MediaStateChecker::VoteSourceIndex",
                      __LINE__, index);
    return -1;
  }
  std::lock_guard<std::mutex> g(m_lock);
  bool found = false;
  for (int i = 0; i < m_nVotes; ++i) {
    Vote& v = m_votes[i];
    if (v.sender == sender && Matches(v.group, v.id, syncGroup, mediaContentsId, exclusive)) {
      // A repeated report replaces the index in place, so a player counts once however often it
      // reports; the entry keeps its first group and id.
      v.index = index;
      found = true;
      break;
    }
  }
  if (!found) {
    if (m_nVotes >= kMaxSources) {
      plat::DebugPrintf("%s()-#%d: vote table full (%d), report dropped\n", "MediaStateChecker::VoteSourceIndex",
                        __LINE__, kMaxSources);
      return -1;
    }
    m_votes[m_nVotes++] = {sender, syncGroup, mediaContentsId, index};
  }
  std::array<int, kHistogram> hist{};
  int reports = 0;
  for (int i = 0; i < m_nVotes; ++i) {
    const Vote& v = m_votes[i];
    if (!Matches(v.group, v.id, syncGroup, mediaContentsId, exclusive)) continue;
    // Every stored index passed the range check above.
    ++hist[static_cast<size_t>(v.index)];
    ++reports;
  }
  int participants = 0;
  for (int i = 0; i < m_nSources; ++i)
    if (Matches(m_sources[i].group, m_sources[i].id, syncGroup, mediaContentsId, exclusive)) ++participants;
  // With three matching participants, two votes still give -1 and the third releases the result.
  if (participants == 0 || reports != participants) return -1;
  int best = 0;
  // The strict comparison gives a tie to the lowest index: votes 2, 2, 5, 5 yield 2. The largest
  // count wins even below half.
  for (int i = 1; i < kHistogram; ++i)
    if (hist[i] > hist[best]) best = i;
  return static_cast<int16_t>(best);
}

// Takes m_lock itself, so a caller must not already hold it.
template <typename V>
void MediaStateChecker::Set(GroupTable<V>& t, int16_t id, V v, const char* name) {
  if (id == -1) return;
  std::lock_guard<std::mutex> g(m_lock);
  for (int i = 0; i < t.n; ++i) {
    if (t.e[i].id == id) {
      t.e[i].value = v;
      return;
    }
  }
  // Reached for a new id only; known ids can still be updated when the table is full.
  if (t.n >= kMaxGroups) {
    plat::DebugPrintf("MediaStateChecker::%s()-#%d: ID[%d], Out of Range(%d / %d)\n", name, __LINE__, id, t.n,
                      kMaxGroups);
    return;
  }
  t.e[t.n++] = {id, v};
}

// The caller must hold m_lock, which is not recursive, so locking here again would break the
// public getters.
template <typename V>
V MediaStateChecker::Get(const GroupTable<V>& t, int16_t id, V absent) const {
  if (id == -1) return absent;
  for (int i = 0; i < t.n; ++i)
    if (t.e[i].id == id) return t.e[i].value;
  return absent;
}

void MediaStateChecker::SetCurrentSourceIndex(int16_t id, int16_t index) {
  Set(m_curIndex, id, index, "SetCurrentSourceIndex");
}
int16_t MediaStateChecker::GetCurrentSourceIndex(int16_t id) {
  std::lock_guard<std::mutex> g(m_lock);
  return Get<int16_t>(m_curIndex, id, -1);
}
void MediaStateChecker::SetMediaChanged(int16_t id, bool flag) {
  Set<uint8_t>(m_changed, id, flag ? 1 : 0, "SetMediaChanged");
}
bool MediaStateChecker::GetMediaChanged(int16_t id) {
  std::lock_guard<std::mutex> g(m_lock);
  return Get<uint8_t>(m_changed, id, 0) != 0;
}
void MediaStateChecker::SetMediaChangedTime(int16_t id, uint32_t tick) {
  Set(m_changedTime, id, tick, "SetMediaChangedTime");
}
// An id without an entry gives 0, so PlayNextMedia's elapsed time becomes the whole tick count.
uint32_t MediaStateChecker::GetMediaChangedTime(int16_t id) {
  std::lock_guard<std::mutex> g(m_lock);
  return Get<uint32_t>(m_changedTime, id, 0);
}
void MediaStateChecker::SetMediaSyncTime(int16_t id, uint32_t tick) { Set(m_syncTime, id, tick, "SetMediaSyncTime"); }
uint32_t MediaStateChecker::GetMediaSyncTime(int16_t id) {
  std::lock_guard<std::mutex> g(m_lock);
  return Get<uint32_t>(m_syncTime, id, 0);
}

// Zeroing the counts is enough, as lookups stop at n. Participants and votes survive this reset.
void MediaStateChecker::ResetStates() {
  std::lock_guard<std::mutex> g(m_lock);
  m_curIndex.n = 0;
  m_changed.n = 0;
  m_changedTime.n = 0;
  m_syncTime.n = 0;
}
void MediaStateChecker::ResetSources() {
  std::lock_guard<std::mutex> g(m_lock);
  m_nSources = 0;
}
// Until this runs, old votes keep counting towards later results.
void MediaStateChecker::ResetVotes() {
  std::lock_guard<std::mutex> g(m_lock);
  m_nVotes = 0;
}
int MediaStateChecker::SourceCount() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_nSources;
}
int MediaStateChecker::VoteCount() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_nVotes;
}

}  // namespace mediasync
