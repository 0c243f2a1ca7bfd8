#pragma once
// The layout locator's side of the wall's text: the text content until it is handed to the
// text sync, the start of a text layout at the message that is due now, the one-message
// content of a signage-player ticker placed from the wall template, and the ticker's
// size name turned into a height.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <layoutcore/TlRtContent.h>
#include <layoutcore/TlRtTextContent.h>
#include <platform/Time.h>

class TextSync;

// One ticker as the signage player publishes it, in the locator's terms.
struct TickerMessage {
  std::string fontName;
  std::string bkImageFile;  // empty: none
  std::string id;
  uint16_t version = 0;
  std::string text;
  int fontSize = 10;
  uint16_t fontStyle = 0;
  uint32_t fontColor = 0;  // COLORREF 0x00BBGGRR
  uint32_t bkColor = 0;
  uint16_t bgTransparency = 0;
  uint16_t position = 256;
  uint16_t direction = 0;
  uint16_t speed = 16;
  std::string startTime;
  uint32_t durationSec = 0;
  std::string sizeName;
};

// What the ticker command needs of the locator.
class ITextLocator {
 public:
  virtual ~ITextLocator() = default;
  virtual bool SetMSGData(const TickerMessage& msg) = 0;
  virtual bool DisposeText() = 0;
  virtual int CalcFontSize(std::string_view sizeName, std::string_view fontName) = 0;
  virtual std::string GetStatusFolder() = 0;
};

class TextLocator : public ITextLocator {
 public:
  TextLocator();
  ~TextLocator() override;
  TextLocator(const TextLocator&) = delete;
  TextLocator& operator=(const TextLocator&) = delete;

  void SetTextSync(TextSync* sync) { m_pTxtSync.store(sync); }
  // Hands the text sync to the clock caster once a text plays; without one no text starts.
  void SetCaster(std::function<void(TextSync*)> giveToCaster);
  // The locator's busy claim; without one the text side keeps a claim of its own.
  void SetBusyClaim(std::function<bool()> claim, std::function<void()> release);
  void SetVMIDSource(std::function<std::string()> vmid);
  void SetStatusFolderSource(std::function<std::string()> folder);
  // A copy of the wall template (null: none).
  void SetTemplateContent(const TlRtContent* content);
  // The loaded text layout (replaces any kept).
  void SetTextContent(std::unique_ptr<TlRtTextContent> content);
  bool HasTextContent();
  // The kept text content, which the locator then no longer holds.
  std::unique_ptr<TlRtTextContent> TakeTextContent();
  // Test seam: the local time of now.
  void SetClock(std::function<plat::SystemTime()> now) { m_now = std::move(now); }

  bool DisposeText() override;
  bool StopText();
  // Takes the running ticker off the screen (its crawl, the ticker and its text layer).
  void RemoveTicker();
  bool SetMSGData(const TickerMessage& msg) override;
  int CalcFontSize(std::string_view sizeName, std::string_view fontName) override;
  std::string GetStatusFolder() override;

 private:
  bool ClaimBusy();
  void ReleaseBusy();

  std::atomic<TextSync*> m_pTxtSync{nullptr};
  std::function<void(TextSync*)> m_giveToCaster;
  std::function<bool()> m_claim;
  std::function<void()> m_release;
  std::atomic<bool> m_busy{false};
  std::function<std::string()> m_vmid;
  std::function<std::string()> m_statusFolder;
  std::function<plat::SystemTime()> m_now;

  std::mutex m_lock;  // the contents below
  std::unique_ptr<TlRtTextContent> m_pText;
  std::unique_ptr<TlRtContent> m_pTltContent;
};
