#pragma once
// A queued request of the agent: a wall message id or a relayed command code, and what
// rides with it (a parsed server body, a byte copy of a relayed block, or nothing).
#include <cstdint>
#include <memory>
#include <vector>

#include <ITlObject.h>
#include <wireparse/TiloraParser.h>

class AgentObject : public ITlObject {
 public:
  explicit AgentObject(uint16_t code) : m_code(code) {}
  AgentObject(uint16_t code, std::unique_ptr<TiloraParser> parser) : m_code(code), m_parser(std::move(parser)) {}
  AgentObject(uint16_t code, std::vector<uint8_t> raw) : m_code(code), m_raw(std::move(raw)), m_hasRaw(true) {}

  uint16_t GetCode() const { return m_code; }
  TiloraParser* GetParser() const { return m_parser.get(); }
  // The job that uses the payload takes it; what is not taken goes with the request.
  std::unique_ptr<TiloraParser> TakeParser() { return std::move(m_parser); }
  bool HasRaw() const { return m_hasRaw; }
  const std::vector<uint8_t>& GetRaw() const { return m_raw; }
  std::vector<uint8_t> TakeRaw() {
    m_hasRaw = false;
    return std::move(m_raw);
  }

 private:
  uint16_t m_code;
  std::unique_ptr<TiloraParser> m_parser;
  std::vector<uint8_t> m_raw;
  bool m_hasRaw = false;
};
