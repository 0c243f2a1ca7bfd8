#pragma once
// The commands of the overlays: identify screen (0x3101, 0x3102), display numbers (3925,
// 3926), pattern pictures (3931 to 3933) and the signage player's ticker (3947).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <launchpad/ServiceObject.h>
#include <wireparse/CorvexMessageControl.h>

#include "PlayerPorts.h"

class LayoutLocator;
class ITextLocator;

// The display's size and the computer's name, as the identify commands read them.
struct DisplayFacts {
  std::function<bool(int* width, int* height)> displaySize;
  std::function<bool(std::string* name)> hostName;
  static DisplayFacts System();
};

class ShowIdentify : public ServiceObject {
 public:
  static constexpr const char* kNoName = "Identification Failed";
  ShowIdentify(LayoutLocator* locator, uint16_t messageId, std::unique_ptr<CorvexMessageControl> message,
               std::string bindAddr, DisplayFacts facts = DisplayFacts::System())
      : m_locator(locator), m_messageId(messageId), m_message(std::move(message)), m_bindAddr(std::move(bindAddr)),
        m_facts(std::move(facts)) {}
  bool DoProcess(void* context) override;

 private:
  LayoutLocator* m_locator;
  uint16_t m_messageId;
  std::unique_ptr<CorvexMessageControl> m_message;
  std::string m_bindAddr;
  DisplayFacts m_facts;
};

class ShowIdentifyNumberToScreen : public ServiceObject {
 public:
  ShowIdentifyNumberToScreen(std::unique_ptr<CorvexMessageControl> message, LayoutLocator* locator, bool on,
                             DisplayFacts facts = DisplayFacts::System())
      : m_message(std::move(message)), m_locator(locator), m_on(on), m_facts(std::move(facts)) {}
  bool DoProcess(void* context) override;

 private:
  std::unique_ptr<CorvexMessageControl> m_message;
  LayoutLocator* m_locator;
  bool m_on;
  DisplayFacts m_facts;
};

class ShowPatternImage : public ServiceObject {
 public:
  ShowPatternImage(std::unique_ptr<CorvexMessageControl> message, LayoutLocator* locator, bool on, std::string idlePath)
      : m_message(std::move(message)), m_locator(locator), m_on(on), m_idlePath(std::move(idlePath)) {}
  bool DoProcess(void* context) override;
  // The pattern picture of index n beside the program.
  static std::string PatternPath(int n);

 private:
  std::unique_ptr<CorvexMessageControl> m_message;
  LayoutLocator* m_locator;
  bool m_on;
  std::string m_idlePath;
};

// The command of one of the types above; null for another type.
std::unique_ptr<ServiceObject> MakeTextCommand(CommandRequest& request, LayoutLocator* locator, ITextLocator* text);
