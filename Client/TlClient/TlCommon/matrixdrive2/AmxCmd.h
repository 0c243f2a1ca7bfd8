#pragma once
// Command builder of the AMX switchers: commands composed from the templates of
// amx_script.scp, every piece written as it stands.
#include <array>
#include <memory>
#include <string>

#include <routerhub/IConnectMatrix.h>
#include <switchscript/MSUtil.h>
#include <switchscript/MsCmdBuffer.h>

class CXmlHandler;

class AmxCmd : public IMatrixCmd {
 public:
  static constexpr size_t kTemplateCount = 9;
  static constexpr char kScriptName[] = "amx_script.scp";

  explicit AmxCmd(std::string name = {});
  ~AmxCmd() override;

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
  // 1 once the script file is loaded, whatever its keys gave.
  int LoadConfig() override;
  const uint8_t* GetByteData(std::vector<uint8_t>& copy) override;
  bool LastRefused() const override { return m_buffer.Refused(); }

  const std::string& Template(size_t index) const { return m_templates.at(index); }

 private:
  const uint8_t* Finish();

  std::string m_sName;
  std::array<std::string, kTemplateCount> m_templates;
  std::unique_ptr<CXmlHandler> m_pXml;
  int m_nOutputCount = 4;  // last output of the tie-to-all command
  MSUtil m_util;
  MsCmdBuffer m_buffer;
};
