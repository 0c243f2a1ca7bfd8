#pragma once
// Helpers of the layout record tests: a text dump of a record tree (so two trees compare
// with a readable difference), fixture paths, a scratch folder and the outside checker.
#include <filesystem>
#include <string>

#include <layoutcore/CTLLHelper.h>

// The tree a helper holds, for the tests only.
struct CTLLHelperTestAccess {
  static const _TLLFILEFORMAT* Tree(const CTLLHelper& h) { return h.m_pTLLFile.get(); }
  static _TLLFILEFORMAT* MutableTree(CTLLHelper& h) { return h.m_pTLLFile.get(); }
  static int BstrToFloat(std::string_view text, float& out) {
    return CTLLHelper::BstrToFloat(text, out);
  }
};

// Every field of the tree, one per line; null lists as "null", floats exactly.
std::string DumpTll(const _TLLFILEFORMAT& tree);

std::filesystem::path RecordFixture(const std::string& name);
// The layouts of the runtime reader's tests, read here too.
std::filesystem::path SharedFixture(const std::string& name);

std::string ReadText(const std::filesystem::path& p);
void WriteText(const std::filesystem::path& p, const std::string& text);

// A folder of its own, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }
  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Exit code of `xmllint --noout path` (127 when it cannot be started).
int RunXmllint(const std::filesystem::path& path);
