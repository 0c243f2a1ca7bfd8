#pragma once
// Command builder of the Extron switchers: commands composed from the templates of
// extron_script.scp.
#include <array>
#include <memory>
#include <string>

#include <routerhub/IConnectMatrix.h>
#include <switchscript/MSUtil.h>
#include <switchscript/MsCmdBuffer.h>

class CXmlHandler;

class ExtronCmd : public IMatrixCmd {
 public:
  // Number of templates of the script, in the order of kExtronScriptKeys.
  static constexpr size_t kTemplateCount = 44;
  static constexpr char kScriptName[] = "extron_script.scp";

  explicit ExtronCmd(std::string name = {});
  ~ExtronCmd() override;

  const uint8_t* MakeTieCmd(_SOURCEINFO tie) override;
  const uint8_t* MakeMultiTieCmd(const SourceInfoList& ties) override;
  const uint8_t* MakeTieAllCmd(_SOURCEINFO tie) override;
  const uint8_t* MakeViewTieCmd(_SOURCEINFO tie) override;
  const uint8_t* MakeMuteCmd(COMMON_CMD code, _SOURCEINFO tie) override;
  const uint8_t* MakePresetCmd(COMMON_CMD code, const std::string& number) override;
  const uint8_t* MakeSourceNameCmd(COMMON_CMD code, const std::string& number, const std::string& name) override;
  const uint8_t* MakeIPCmd(COMMON_CMD code, const std::string& address) override;
  const uint8_t* MakePWCmd(COMMON_CMD code, AUTHORITY level, const std::string& password) override;
  const uint8_t* MakeMSNameCmd(COMMON_CMD code, const std::string& name) override;
  const uint8_t* MakeCommonCmd(COMMON_CMD code, const std::string& value) override;
  // 1 only when all 44 templates were read.
  int LoadConfig() override;
  const uint8_t* GetByteData(std::vector<uint8_t>& copy) override;
  bool LastRefused() const override { return m_buffer.Refused(); }

  const std::string& Template(size_t index) const { return m_templates.at(index); }

 private:
  const std::string& Suffix(int signalType) const;
  const uint8_t* Finish();

  std::string m_sName;
  std::array<std::string, kTemplateCount> m_templates;
  std::unique_ptr<CXmlHandler> m_pXml;
  int m_nOutputCount = 8;  // outputs the tie query of every output asks for
  MSUtil m_util;
  MsCmdBuffer m_buffer;
};
