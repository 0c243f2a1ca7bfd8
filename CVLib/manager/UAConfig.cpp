/*
 * Parses the INI settings into a UAConfigValues and keeps the current set behind a lock.
 * ReadPieces cuts a file or a text into pieces and feeds them to a Reader, which writes matching
 * keys into the caller's values and stops at the first piece it does not accept. UAReadConfigFile
 * works on a copy and stores it at the end, so other threads see either the old set or the new
 * one; UAConfigSnapshot hands out copies.
 */
#include "UAConfig.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "UALog.h"

namespace {

std::mutex g_configLock;
UAConfigValues g_config;

// The file is read in pieces of at most 255 bytes, like a 256-byte line buffer: a
// longer line becomes several pieces.
constexpr size_t kPieceMax = 255;
constexpr size_t kPathMax = 1023;
constexpr size_t kSectionMax = 255;

// Ties a key's spelling in the file to the member it sets, so a new setting needs only a table row
// and its field.
struct IntKey {
  const char* name;
  int UAConfigValues::*field;
};
struct PathKey {
  const char* name;
  std::string UAConfigValues::*field;
};

// Builds name and member from the same token, so the two cannot drift apart.
#define UA_INT_KEY(k) IntKey{#k, &UAConfigValues::k}
const IntKey kIntKeys[] = {
    UA_INT_KEY(CORE_ID),
    UA_INT_KEY(NUM_MAX_USER),
    UA_INT_KEY(NUM_MAX_AUDIENCE),
    UA_INT_KEY(NUM_MAX_PEDESTRIAN),
    UA_INT_KEY(AI_ATTENTION_ANGLE),
    UA_INT_KEY(AIE_NUM_FDFAIL_FRAME_FOR_DEACTIVATION),
    UA_INT_KEY(AIE_NUM_FRAME_FOR_OCCLUSION),
    UA_INT_KEY(AIE_NUM_FRAME_FOR_WAITING_INIT_FD),
    UA_INT_KEY(AIE_NUM_FRAME_FOR_WAITING_INIT_MVFD),
    UA_INT_KEY(AIE_INIT_COUNTER_COMPENSATE_MEERROR),
    UA_INT_KEY(GAD_FRONT_FACE_ANGLE),
    UA_INT_KEY(HPE_PROCESS_PERIOD),
    UA_INT_KEY(AIE_NUM_GA_REDUNDANT_DETECTION),
    UA_INT_KEY(MAIN_USER_GAE_FACESIZE),
    UA_INT_KEY(MAIN_USER_CHANGE_COUNT),
    UA_INT_KEY(UACPU_CHECK_PERIOD),
    UA_INT_KEY(UALIMIT_AVAILABLE_CPU),
    UA_INT_KEY(UACPU_USAGE_PER_AUDIENCE1USER),
    UA_INT_KEY(UACPU_USAGE_PER_PEDESTRIAN1USER),
    UA_INT_KEY(DEFAULT_MAXNUMAUDIENCEUSER),
    UA_INT_KEY(DEFAULT_MAXNUMPEDESTRIANUSER),
    UA_INT_KEY(UACPU_CHECK_VARIATION_PERIOD),
    UA_INT_KEY(AIA_NUM_MAX_USER_FOR_AMREPORT),
    UA_INT_KEY(AIA_REPORT_PERIOD),
    UA_INT_KEY(COST_PER_FRAME),
    UA_INT_KEY(ALLOWED_COST_PER_FRAME),
    UA_INT_KEY(MAX_SAVED_COST),
};
#undef UA_INT_KEY
const PathKey kPathKeys[] = {
    {"COST_TB_FILE", &UAConfigValues::COST_TB_FILE},
    {"MVFD_DB", &UAConfigValues::MVFD_DB},
    {"GAE_DB", &UAConfigValues::GAE_DB},
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Returns a view into the same bytes; it is valid only as long as the piece it came from.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

// Decimal conversion as the C library does it (sign, digits up to the first other
// character, nothing gives 0), saturating instead of overflowing.
int ToInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  int64_t value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    value = value * 10 + (s[i] - '0');
    // Clamping at 2147483648, one above the largest int, lets a negative number still reach
    // -2147483648; a positive one is cut to 2147483647 below. "-12ab" gives -12.
    if (value > static_cast<int64_t>(std::numeric_limits<int>::max()) + 1) {
      value = static_cast<int64_t>(std::numeric_limits<int>::max()) + 1;
    }
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int>::max()) value = std::numeric_limits<int>::max();
  return static_cast<int>(value);
}

// Handles one piece at a time and remembers the section between pieces. It writes straight into
// the caller's values, which must outlive it.
class Reader {
 public:
  explicit Reader(UAConfigValues& values) : values_(values) {}

  // false: stop at this piece.
  bool Piece(std::string_view piece) {
    // Text after a NUL byte is not part of the line.
    size_t nul = piece.find('\0');
    if (nul != std::string_view::npos) piece = piece.substr(0, nul);
    piece = Trim(piece);
    if (piece.empty() || piece.front() == '#') return true;
    if (piece.front() == '[') {
      size_t close = piece.find(']');
      if (close == std::string_view::npos) return false;
      // For "[Common]" the bracket closes at index 7, so 6 characters are taken. Anything after
      // the bracket is ignored.
      section_.assign(piece.substr(1, std::min(close - 1, kSectionMax)));
      return true;
    }
    // The first '=' splits the piece, so a value may itself contain one.
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = Trim(piece.substr(0, eq));
    std::string_view value = Trim(piece.substr(eq + 1));
    // A key before any section header, or under a section other than Common, ends the reading.
    if (section_ != "Common") return false;
    for (const IntKey& k : kIntKeys) {
      if (key == k.name) {
        // A repeated key overwrites the earlier value, and an empty value gives 0.
        values_.*k.field = ToInt(value);
        return true;
      }
    }
    for (const PathKey& k : kPathKeys) {
      if (key == k.name) {
        values_.*k.field = std::string(value.substr(0, std::min(value.size(), kPathMax)));
        return true;
      }
    }
    // An unknown key also stops the reading; names have to match exactly, including case.
    return false;
  }

 private:
  UAConfigValues& values_;
  std::string section_;
};

// Splits a byte source into pieces as a 256-byte line buffer would and feeds them to the
// reader; returns 0 or the number of the piece the reader stopped at.
template <typename NextByte>
int ReadPieces(NextByte next, UAConfigValues& values) {
  Reader reader(values);
  std::string piece;
  int number = 0;
  for (;;) {
    piece.clear();
    int c = 0;
    // The size is tested before the next byte is fetched, so a full piece loses nothing. A line of
    // 300 characters plus newline becomes pieces of 255 and 46 bytes, each parsed on its own.
    while (piece.size() < kPieceMax && (c = next()) != EOF) {
      piece.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    // A blank line still holds its newline, so an empty piece means the end of the input. A last
    // line without a newline is still parsed.
    if (piece.empty()) return 0;
    ++number;
    if (!reader.Piece(piece)) return number;
  }
}

}  // namespace

int UAParseConfigText(std::string_view text, UAConfigValues& values) {
  size_t pos = 0;
  // The cast keeps a 0xFF byte from being taken for EOF.
  return ReadPieces([&]() -> int { return pos < text.size() ? static_cast<unsigned char>(text[pos++]) : EOF; },
                    values);
}

// Returns 0 when everything was read, -1 when the path is null or cannot be opened, otherwise the
// number of the piece that stopped it.
int UAReadConfigFile(const char* path) {
  int result = -1;
  if (path != nullptr) {
    if (std::FILE* f = std::fopen(path, "r")) {
      // Starting from the current set means keys absent from the file keep their values.
      UAConfigValues values = UAConfigSnapshot();
      result = ReadPieces([f]() { return std::getc(f); }, values);
      std::fclose(f);
      std::lock_guard<std::mutex> lock(g_configLock);
      // Stored even after an early stop: if piece 7 is refused, the settings from pieces 1 to 6
      // take effect and 7 is returned.
      g_config = values;
    }
  }
  if (result == 0) {
    UA_LOG("Success reading UAConfig.ini file !!! -- (%s)\n", path);
  } else {
    UA_LOG("UAConfig.ini file read fail !!! -- (%s)\n", path != nullptr ? path : "");
    if (result > 0) UA_LOG("UAConfig.ini: reading stopped at line %d; later lines are not used\n", result);
  }
  return result;
}

UAConfigValues UAConfigSnapshot() {
  std::lock_guard<std::mutex> lock(g_configLock);
  return g_config;
}

void UAConfigRestoreDefaults() {
  std::lock_guard<std::mutex> lock(g_configLock);
  g_config = UAConfigValues{};
}
