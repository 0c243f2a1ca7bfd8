/*
 * Holds the state of text layouts between the code that fills it in and the code that reads it
 * back. A content object owns an ordered list of messages plus a current index, and each message
 * carries its own wall placement, style, crawl settings and text. Several message fields can be
 * set either from the layout's words or directly from a code, and both routes end in the same
 * member. Adding a message hands over ownership; the getters lend plain pointers that stay good as
 * long as the content object lives.
 */
#pragma once
// Text layouts at run time: ticker and caption messages with their style and this PC's
// part of the wall.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <layoutcore/RtText.h>
#include <platform/Time.h>

// One message with everything stored as plain values; setters do not check one field against
// another, so consistency between, say, column and wall size is up to the caller. Copying is
// disabled, so a message is passed on by its unique_ptr.
class TlRtTextMessage {
 public:
  // Codes of the word-valued fields.
  static constexpr uint16_t kPositionTop = 1, kPositionCenter = 16, kPositionOther = 256;
  // The same numbers recur in each set with other meanings: 16 is centre for alignment, right for
  // crawling and normal for speed. A code therefore only makes sense together with its field.
  static constexpr uint16_t kAlignLeft = 1, kAlignCenter = 16, kAlignRight = 256;
  static constexpr uint16_t kCrawlNone = 0, kCrawlLeft = 1, kCrawlRight = 16, kCrawlUp = 256,
                            kCrawlDown = 4096;
  static constexpr uint16_t kSpeedSlow = 1, kSpeedNormal = 16, kSpeedFast = 256;
  // Unlike the other sets these are bits to be combined: bold with underline is 17.
  static constexpr uint16_t kStyleBold = 1, kStyleUnderline = 16, kStyleItalic = 256;

  TlRtTextMessage() = default;
  virtual ~TlRtTextMessage() = default;
  TlRtTextMessage(const TlRtTextMessage&) = delete;
  TlRtTextMessage& operator=(const TlRtTextMessage&) = delete;

  RT_TEXT_ACCESSORS(SetID, GetID, m_id)
  RT_TEXT_ACCESSORS(SetVersion, GetVersion, m_version)
  void SetWallColumns(int v) { m_wallColumns = v; }
  int GetWallColumns() const { return m_wallColumns; }
  void SetWallRows(int v) { m_wallRows = v; }
  int GetWallRows() const { return m_wallRows; }
  void SetColumn(int v) { m_column = v; }
  int GetColumn() const { return m_column; }
  void SetRow(int v) { m_row = v; }
  int GetRow() const { return m_row; }
  void SetScreenWidth(int v) { m_screenWidth = v; }
  int GetScreenWidth() const { return m_screenWidth; }
  void SetScreenHeight(int v) { m_screenHeight = v; }
  int GetScreenHeight() const { return m_screenHeight; }
  void SetBezelWidth(int v) { m_bezelWidth = v; }
  int GetBezelWidth() const { return m_bezelWidth; }
  void SetBezelHeight(int v) { m_bezelHeight = v; }
  int GetBezelHeight() const { return m_bezelHeight; }
  // "top", "center" (any case); any other word is the third place.
  bool SetPosition(std::string_view word);
  // Stores the low 16 bits of any code without checking it against the constants, so 65537 would
  // end up as 1. The int forms for crawl direction and speed behave the same way.
  void SetPosition(int code) { m_position = static_cast<uint16_t>(code); }
  uint16_t GetPosition() const { return m_position; }
  void SetBoundaryWidth(int v) { m_boundaryWidth = v; }
  int GetBoundaryWidth() const { return m_boundaryWidth; }
  void SetBoundaryHeight(int v) { m_boundaryHeight = v; }
  int GetBoundaryHeight() const { return m_boundaryHeight; }
  void SetResolutionWidth(int v) { m_resolutionWidth = v; }
  int GetResolutionWidth() const { return m_resolutionWidth; }
  void SetResolutionHeight(int v) { m_resolutionHeight = v; }
  int GetResolutionHeight() const { return m_resolutionHeight; }
  void SetSourcePositionX(float v) { m_sourceX = v; }
  float GetSourcePositionX() const { return m_sourceX; }
  void SetSourcePositionY(float v) { m_sourceY = v; }
  float GetSourcePositionY() const { return m_sourceY; }
  void SetSourceWidth(float v) { m_sourceWidth = v; }
  float GetSourceWidth() const { return m_sourceWidth; }
  void SetSourceHeight(float v) { m_sourceHeight = v; }
  float GetSourceHeight() const { return m_sourceHeight; }
  void SetDestinationPositionX(int v) { m_destX = v; }
  int GetDestinationPositionX() const { return m_destX; }
  void SetDestinationPositionY(int v) { m_destY = v; }
  int GetDestinationPositionY() const { return m_destY; }
  void SetDestinationWidth(int v) { m_destWidth = v; }
  int GetDestinationWidth() const { return m_destWidth; }
  void SetDestinationHeight(int v) { m_destHeight = v; }
  int GetDestinationHeight() const { return m_destHeight; }

  RT_TEXT_ACCESSORS(SetFontName, GetFontName, m_fontName)
  void SetFontSize(int v) { m_fontSize = v; }
  int GetFontSize() const { return m_fontSize; }
  // ORs in the bit of every one of "bold", "underline", "italic" the text holds.
  bool SetFontStyle(std::string_view words);
  // Replaces the whole set, and passing 0 clears it; the word form can only add bits.
  void SetFontStyle(int bits) { m_fontStyle = static_cast<uint16_t>(bits); }
  bool IsBold() const { return m_fontStyle & kStyleBold; }
  bool IsUnderline() const { return m_fontStyle & kStyleUnderline; }
  // The conversion to bool tests for non-zero, so the italic bit, 256, comes out as true.
  bool IsItalic() const { return m_fontStyle & kStyleItalic; }
  // Colours are decimal numbers of 32 bits, alpha in the top byte: values of 2^31 and
  // above (and their negative forms) are kept whole.
  bool SetFontColor(std::string_view number);
  void SetFontColor(uint32_t colour) { m_fontColor = colour; }
  uint32_t GetFontColor() const { return m_fontColor; }
  bool SetBkColor(std::string_view number);
  void SetBkColor(uint32_t colour) { m_bkColor = colour; }
  uint32_t GetBkColor() const { return m_bkColor; }
  // Tells whether the latest call to either image setter succeeded; id and filename share this one
  // flag.
  bool HasBkImage() const { return m_hasBkImage; }
  // The argument's type picks the overload: a bool sets the switch, an unsigned short sets the
  // amount. A plain int such as 1 converts equally well to both and does not compile, so cast it.
  // Neither call touches the other's member.
  void SetBgTransparency(bool on) { m_bgTransparencyOn = on; }
  bool IsBgTransparency() const { return m_bgTransparencyOn; }
  void SetBgTransparency(unsigned short v) { m_bgTransparency = v; }
  unsigned short GetBgTransparency() const { return m_bgTransparency; }
  bool SetBkImageID(std::string_view id);
  int GetBkImageID(std::string& out) const { return m_bkImageId.Get(out); }
  bool SetBkImageFilename(std::string_view name);
  int GetBkImageFilename(std::string& out) const { return m_bkImageFilename.Get(out); }
  // No word, or an unknown one, selects left, so this setter has no failure to report.
  void SetAlign(std::optional<std::string_view> word);
  uint16_t GetAlign() const { return m_align; }
  void SetCrawlDirection(std::optional<std::string_view> word);
  void SetCrawlDirection(int code) { m_crawlDirection = static_cast<uint16_t>(code); }
  uint16_t GetCrawlDirection() const { return m_crawlDirection; }
  bool SetCrawlSpeed(std::optional<std::string_view> word);
  void SetCrawlSpeed(int code) { m_crawlSpeed = static_cast<uint16_t>(code); }
  uint16_t GetCrawlSpeed() const { return m_crawlSpeed; }
  void SetDuration(uint32_t ms) { m_duration = ms; }
  uint32_t GetDuration() const { return m_duration; }
  // An empty text is refused and the previous text stays, so a message's text can be replaced but
  // not removed.
  bool SetText(std::string_view text);
  // 0 without a text; else the length in UTF-16 units.
  int GetText(std::string& out) const;

  // A colour as the layouts write it.
  static uint32_t ParseColour(std::string_view number);

 private:
  RtText<37> m_id;
  RtText<8> m_version;
  int m_wallColumns = 0, m_wallRows = 0;
  // Both start at -1, so a place that was never set can be told from column 0 or row 0.
  int m_column = -1, m_row = -1;
  int m_screenWidth = 0, m_screenHeight = 0;
  int m_bezelWidth = 0, m_bezelHeight = 0;
  // The initial value equals what SetPosition stores for an unknown word.
  uint16_t m_position = kPositionOther;
  int m_boundaryWidth = 0, m_boundaryHeight = 0;
  int m_resolutionWidth = 0, m_resolutionHeight = 0;
  float m_sourceX = 0, m_sourceY = 0, m_sourceWidth = 0, m_sourceHeight = 0;
  int m_destX = 0, m_destY = 0, m_destWidth = 0, m_destHeight = 0;
  RtText<64> m_fontName;
  int m_fontSize = 10;
  uint16_t m_fontStyle = 0;
  // Both colours start at 0, which has a zero alpha byte.
  uint32_t m_fontColor = 0;
  uint32_t m_bkColor = 0;
  bool m_hasBkImage = false;
  bool m_bgTransparencyOn = false;
  unsigned short m_bgTransparency = 0;
  RtText<37> m_bkImageId;
  RtText<260> m_bkImageFilename;
  uint16_t m_align = kAlignLeft;
  uint16_t m_crawlDirection = kCrawlNone;
  // Normal speed holds until a word or code is given, since a missing word leaves this member
  // alone.
  uint16_t m_crawlSpeed = kSpeedNormal;
  uint32_t m_duration = 0;
  // SetText never stores an empty string, so an empty optional is the only form of having no text,
  // and GetText returns 0 for it.
  std::optional<std::string> m_text;
};

// Owns the messages and remembers which one is current. Messages can be added but not taken out,
// so an index that was once valid remains valid.
class TlRtTextContent {
 public:
  TlRtTextContent() = default;
  virtual ~TlRtTextContent() = default;
  TlRtTextContent(const TlRtTextContent&) = delete;
  TlRtTextContent& operator=(const TlRtTextContent&) = delete;

  RT_TEXT_ACCESSORS(SetID, GetID, m_id)
  RT_TEXT_ACCESSORS(SetVersion, GetVersion, m_version)
  RT_TEXT_ACCESSORS(SetVmID, GetVmID, m_vmid)
  // "YYYY:MM:DD-hh:mm:ss", taken apart from the right; a missing separator stops there.
  bool SetStartTime(std::string_view text);
  bool GetStartTime(plat::SystemTime& out) const;

  // Returns the new number of messages (0 and nothing added for none).
  int AddTextMessage(std::unique_ptr<TlRtTextMessage> message);
  // Cast to int so that the index checks compare signed with signed and a negative index is
  // caught.
  int GetMessageSize() const { return static_cast<int>(m_messages.size()); }
  TlRtTextMessage* GetTextMessage(int index) const;
  bool SetCurrentTextMessage(int index);
  // Null while the list is empty, because index 0 then fails the bounds check in GetTextMessage.
  TlRtTextMessage* GetCurrentTextMessage() const { return GetTextMessage(m_current); }
  // The next message (the same one when there is only one); null after the last.
  TlRtTextMessage* GetNextTextMessage();

 private:
  RtText<37> m_id;
  RtText<8> m_version;
  RtText<8> m_vmid;
  // Kept as parsed, with no range check, and all 0 until a start time is set; GetStartTime narrows
  // each to 16 bits.
  int m_year = 0, m_month = 0, m_day = 0, m_hour = 0, m_minute = 0, m_second = 0;
  // Holding pointers keeps each message at its address when the vector grows, so pointers already
  // lent out survive AddTextMessage.
  std::vector<std::unique_ptr<TlRtTextMessage>> m_messages;
  // Changes only after a bounds check, so it names an existing message whenever there is one.
  // Adding messages does not move it.
  int m_current = 0;
};
