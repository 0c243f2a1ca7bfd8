#pragma once
// The identify overlays of a wall PC and the poll services that take them down when their
// time is up: the PC's name and address for 5 minutes, the display number for 10.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <launchpad/PollService.h>
#include <launchpad/PollThread.h>

#include "locator/LayoutLocator.h"

namespace graphsmith {
class MediaBuilder;
class IdentifyText;
class IdentifyNumText;
}  // namespace graphsmith

// What both services share: the poll thread, the builder, the time shown.
class IdentifyService : public PollService, public IIdentifyOverlay {
 public:
  static constexpr int kShownPollMs = 500;

  ~IdentifyService() override;
  bool Start();
  void SetBuilder(graphsmith::MediaBuilder* builder);
  bool IsShowing();
  // Test seam: the tick source.
  void SetTickSource(std::function<uint32_t()> fn) { m_tick = std::move(fn); }

  bool Show() override { return ShowIdentify(); }
  bool Hide() override { return HideIdentifyScreen(); }
  virtual bool ShowIdentify() = 0;
  bool HideIdentifyScreen();
  uint32_t PollHandler() override;

 protected:
  IdentifyService(const char* name, uint32_t showMs);
  // Builds the overlay on the builder's identify layer; false when a step failed.
  virtual bool CreateOverlay(graphsmith::MediaBuilder* builder) = 0;
  virtual bool HasOverlay() const = 0;
  virtual void DeleteOverlay() = 0;
  bool ShowCommon();
  // Subclass destructors stop the poll thread before their overlay goes.
  void StopPoll();
  uint32_t Now() const { return m_tick(); }

  const char* m_name;
  const uint32_t m_showMs;
  std::function<uint32_t()> m_tick;
  std::recursive_mutex m_lock;  // everything below and the overlays of the subclasses
  std::unique_ptr<PollThread> m_pPollThread;
  graphsmith::MediaBuilder* m_pBuilder = nullptr;
  uint32_t m_dwShown = 0;
  bool m_bShowing = false;
  int m_nWidth = 0, m_nHeight = 0;
};

class IdentifyThread : public IdentifyService {
 public:
  static constexpr uint32_t kShowMs = 300000;
  static constexpr size_t kMaxHostUnits = 259;
  static constexpr size_t kMaxAddressUnits = 15;

  IdentifyThread();
  ~IdentifyThread() override;
  bool SetConfiguration(std::string_view hostName, std::string_view bindAddr, int width, int height) override;
  bool ShowIdentify() override;

 protected:
  bool CreateOverlay(graphsmith::MediaBuilder* builder) override;
  bool HasOverlay() const override { return m_pOverlay != nullptr; }
  void DeleteOverlay() override;

 private:
  std::unique_ptr<graphsmith::IdentifyText> m_pOverlay;
  std::string m_szAddress;
  std::string m_szHostName;
};

class IdentifyNumberThread : public IdentifyService {
 public:
  static constexpr uint32_t kShowMs = 600000;

  IdentifyNumberThread();
  ~IdentifyNumberThread() override;
  // The number as decimal text (the locator's form), then the display size.
  bool SetConfiguration(std::string_view number, std::string_view unused, int width, int height) override;
  void SetNumber(int number, int width, int height);
  bool ShowIdentify() override;

 protected:
  bool CreateOverlay(graphsmith::MediaBuilder* builder) override;
  bool HasOverlay() const override { return m_pOverlay != nullptr; }
  void DeleteOverlay() override;

 private:
  std::unique_ptr<graphsmith::IdentifyNumText> m_pOverlay;
  int m_nNumber = 0;
};
