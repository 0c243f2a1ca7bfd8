#pragma once
// The media sync's memory of the wall: which player shows which sync group, the source
// index each player reports for a group, the majority index, and per media-contents group
// the times of its last start and last forced change. Fixed tables: a full table refuses
// new entries, and a source index outside the vote histogram is refused, because both
// come from datagrams of any PC on the subnet.
#include <array>
#include <cstdint>
#include <mutex>

namespace mediasync {

class MediaStateChecker {
 public:
  static constexpr int kMaxSources = 4800;  // source and vote tables
  static constexpr int kMaxGroups = 256;    // per-group tables
  static constexpr int kHistogram = 256;    // source indexes 0..255

  MediaStateChecker();

  // False when the table is full and no matching entry exists (nothing recorded).
  bool AddSource(uint32_t sender, int16_t syncGroup, int16_t mediaContentsId, bool exclusive);
  // The majority index of the group once every participant reported; -1 otherwise, and
  // -1 without recording for an index outside 0..255 or a full vote table.
  int16_t VoteSourceIndex(int16_t index, int16_t syncGroup, uint32_t sender, int16_t mediaContentsId,
                          bool exclusive);

  void SetCurrentSourceIndex(int16_t id, int16_t index);
  int16_t GetCurrentSourceIndex(int16_t id);
  void SetMediaChanged(int16_t id, bool flag);
  bool GetMediaChanged(int16_t id);
  void SetMediaChangedTime(int16_t id, uint32_t tick);
  uint32_t GetMediaChangedTime(int16_t id);
  void SetMediaSyncTime(int16_t id, uint32_t tick);
  uint32_t GetMediaSyncTime(int16_t id);

  // Empties the four per-group tables.
  void ResetStates();
  void ResetSources();
  void ResetVotes();

  int SourceCount();
  int VoteCount();

 private:
  struct Source {
    int16_t group;
    int16_t id;
    uint32_t sender;
  };
  struct Vote {
    uint32_t sender;
    int16_t group;
    int16_t id;
    int16_t index;
  };
  template <typename V>
  struct Group {
    int16_t id;
    V value;
  };
  template <typename V>
  struct GroupTable {
    std::array<Group<V>, kMaxGroups> e;
    int n = 0;
  };
  template <typename V>
  void Set(GroupTable<V>& t, int16_t id, V v, const char* name);
  template <typename V>
  V Get(const GroupTable<V>& t, int16_t id, V absent) const;
  static bool Matches(int16_t g, int16_t m, int16_t group, int16_t id, bool exclusive) {
    return exclusive ? g == group : (g == group || m == id);
  }

  std::mutex m_lock;
  std::array<Source, kMaxSources> m_sources;
  int m_nSources = 0;
  std::array<Vote, kMaxSources> m_votes;
  int m_nVotes = 0;
  GroupTable<int16_t> m_curIndex;
  GroupTable<uint8_t> m_changed;
  GroupTable<uint32_t> m_changedTime;
  GroupTable<uint32_t> m_syncTime;
  uint32_t m_lastWarn = 0;
  bool m_warned = false;
};

}  // namespace mediasync
