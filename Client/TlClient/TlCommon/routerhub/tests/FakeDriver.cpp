// A stand-in switcher driver for the loader and manager tests. Compile definitions make
// it the kinds of file the loader must refuse; FAKE_SENTINEL makes it leave a mark in
// the file $TL_PLUGIN_SENTINEL as soon as any of its code runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <routerhub/IConnectMatrix.h>
#include <routerhub/PlugInMarker.h>

#ifndef FAKE_MARKER_TYPE
#define FAKE_MARKER_TYPE ::routerhub::kPlugInFileTypeDll
#endif
#ifndef FAKE_MARKER_FLAGS
#define FAKE_MARKER_FLAGS 0
#endif
#ifndef FAKE_EXPORT_NAME
#define FAKE_EXPORT_NAME CreateConnect
#endif
#ifndef FAKE_MODELS
#define FAKE_MODELS "FAKE SWITCHER 2X2"
#endif

#ifndef FAKE_NO_MARKER
#ifdef FAKE_MARKER_VERSION
namespace {
// Spelled out because TL_MATRIX_PLUGIN_MARKER always stores kMatrixInterfaceVersion and takes no
// version. 7 counts "Tilora" with its NUL, 12 the three words of the descriptor.
__attribute__((section(".note.tilora.plugin"), used, aligned(4))) const ::routerhub::PlugInNote tl_plugin_marker = {
    7, 12, ::routerhub::kPlugInNoteType, "Tilora", FAKE_MARKER_TYPE, FAKE_MARKER_FLAGS, FAKE_MARKER_VERSION};
}
#else
TL_MATRIX_PLUGIN_MARKER(FAKE_MARKER_TYPE, FAKE_MARKER_FLAGS)
#endif
#endif

namespace {

// Opens and closes the log for each line, so a test can read it while the driver is still loaded.
// An unset or empty variable turns logging off.
void Note(const std::string& line) {
  const char* path = std::getenv("TL_FAKE_DRIVER_LOG");
  if (path == nullptr || *path == '\0') return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

#ifdef FAKE_SENTINEL
// The constructor attribute runs this while the library is being loaded, so the mark appears even
// if no exported function is called.
__attribute__((constructor)) void MarkRun() {
  const char* path = std::getenv("TL_PLUGIN_SENTINEL");
  if (path == nullptr || *path == '\0') return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fputs("ran\n", f);
    std::fclose(f);
  }
}
#endif

std::string TieText(const _SOURCEINFO& t) { return t.input + ">" + t.output; }

// Commands take two steps: a Create call with a command or tie overwrites m_built, then Connect
// logs it without opening any connection. Connect does not clear m_built, so calling it again
// repeats the last command.
class FakeDriver : public IConnectMatrix {
 public:
  FakeDriver() { LoadModelList(); }
  int Create() override { return 1; }
  bool Connect() override {
    Note("connect " + m_built);
    return true;
  }
  int GetIpAddress(std::string& out) override {
    out = m_address;
    return 1;
  }
  int SetIpAddress(const std::string& a) override {
    m_address = a;
    Note("address " + a);
    return 1;
  }
  int GetPort(int& out) override {
    out = m_port;
    return 1;
  }
  int SetPort(int p) override {
    m_port = p;
    Note("port " + std::to_string(p));
    return 1;
  }
  int CreateCmd(COMMON_CMD code, const std::string& text) override {
    m_built = "cmd " + std::to_string(code) + " " + text;
    return 1;
  }
  // Ties 1>2 and 3>4 give "multi 1>2 3>4". An empty list returns 0, but m_built has already become
  // "multi".
  int CreateMultiTie(const SourceInfoList& ties) override {
    m_built = "multi";
    for (const auto& t : ties) m_built += " " + TieText(t);
    return ties.empty() ? 0 : 1;
  }
  int CreateTie(_SOURCEINFO tie) override {
    m_built = "tie " + TieText(tie);
    return 1;
  }
  int GetType(char* name, int capacity, int index) override {
    if (name == nullptr || index < 0 || index >= static_cast<int>(m_models.size())) return 0;
    const std::string& n = m_models[static_cast<size_t>(index)].modelName;
    // The + 1 is for the NUL: "FAKE SWITCHER 2X2" has 17 characters and needs a capacity of 18. On
    // 0 nothing is written to name.
    if (static_cast<int>(n.size()) + 1 > capacity) return 0;
    std::memcpy(name, n.c_str(), n.size() + 1);
    return 1;
  }
  int GetSupportModelCount(int& count) override {
    count = static_cast<int>(m_models.size());
    return 1;
  }
  int GetAuthority(int& use, std::string& level, std::string& password) override {
    use = m_use;
    level = m_level;
    password = m_password;
    return 1;
  }
  int SetAuthority(int use, const std::string& level, const std::string& password) override {
    m_use = use;
    m_level = level;
    m_password = password;
    Note("authority " + std::to_string(use) + " " + level);
    return 1;
  }
  int LoadModelList() override {
    // FAKE_MODELS may hold several strings separated by commas, hence the braces. The names are
    // appended, and the constructor has already made one call.
    for (const char* name : {FAKE_MODELS}) m_models.push_back({"", name, "2", "2", "Fake Source"});
    return 1;
  }
  int GetModelList(MatrixModelList** list) override {
    // The caller supplies the list itself; its old contents are replaced by a copy of the models.
    if (list == nullptr || *list == nullptr) return 0;
    **list = m_models;
    return 1;
  }
  int SetTimeOut(int ms) override {
    Note("timeout " + std::to_string(ms));
    return 1;
  }

 private:
  std::string m_address;
  int m_port = 0;
  int m_use = 0;
  std::string m_level, m_password, m_built;
  MatrixModelList m_models;
};

}  // namespace

// extern "C" keeps the name unmangled, so the symbol table holds it exactly as ScanSymbols
// compares it. Default visibility keeps it exported even in a build that hides symbols.
extern "C" __attribute__((visibility("default"))) IConnectMatrix* FAKE_EXPORT_NAME() {
#ifdef FAKE_RETURN_NULL
  Note("created null");
  return nullptr;
#else
  return new (std::nothrow) FakeDriver();
#endif
}

#ifdef FAKE_WITH_MAIN
int main() { return 0; }
#endif
