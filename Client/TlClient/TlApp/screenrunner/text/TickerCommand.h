#pragma once
// The signage player's ticker (3947): a "|"-separated body of 17 fields turned into a
// one-message text content and started on the wall.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <launchpad/ServiceObject.h>
#include <wireparse/CorvexMessageControl.h>

#include "text/TextLocator.h"

class PlayTickerMsg : public ServiceObject {
 public:
  static constexpr size_t kMaxIdUnits = 36;
  static constexpr size_t kMaxNameUnits = 259;
  static constexpr size_t kMaxStartTimeUnits = 31;
  // Longest ticker text kept: what the ticker overlay draws at most.
  static constexpr size_t kMaxTextUnits = 4095;
  // Longest duration taken, seconds: what the millisecond duration can hold.
  static constexpr uint32_t kMaxDurationSec = 4294967;

  PlayTickerMsg(ITextLocator* locator, std::unique_ptr<CorvexMessageControl> message)
      : m_locator(locator), m_message(std::move(message)) {}
  bool DoProcess(void* context) override;
  // The body as text; false at the first missing field (logged).
  bool ParseTickerData(std::string_view body);
  // The fields parsed.
  const TickerMessage& Fields() const { return m_fields; }
  // Test seam: today's date for the start time.
  void SetToday(int year, int month, int day) {
    m_year = year;
    m_month = month;
    m_day = day;
  }

 private:
  ITextLocator* m_locator;
  std::unique_ptr<CorvexMessageControl> m_message;
  TickerMessage m_fields;
  int m_year = 0, m_month = 0, m_day = 0;
};

// A "RRGGBB" colour as a COLORREF (0x00BBGGRR); a pair that is not hexadecimal counts 0.
uint32_t TickerColour(std::string_view rrggbb);
// A font name from outside as a font family: path separators and control characters are
// refused (empty result), the length bounded.
std::string TickerFontName(std::string_view name);
