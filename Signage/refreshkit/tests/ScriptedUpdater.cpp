// The status dialog with scripted workers, for the window tests.
//   refreshkit_scripted <program folder> <status file> <script folder>
// update.txt and recovery.txt in the script folder hold one worker message a line:
//   step N | kill N | failed | done | hold | nothing
//   (hold: waits until the run is asked to stop; nothing: the run found no backup)
// It reports on stdout:
//   geom <x> <y> <w> <h> <Cancel button l t r b> <l t r b of each of the eight lines>
//   start <kind>                 a worker started
//   msg <msg> <wParam> | <line 0> | ... | <line 7>   after each handled message
//   watcher                      the watcher was restarted
//   stopped <kind>               a held run saw the stop
//   end <result>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "QuietCaches.h"
#include "UpdateDlg.h"

namespace {

using namespace refreshkit;

void Say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

class ScriptedWorker : public CBaseProcess {
 public:
  ScriptedWorker(int kind, WorkerHandler handler, std::vector<std::string> script)
      : CBaseProcess(kind, std::move(handler), RefreshEnv{}), m_script(std::move(script)) {}
  ~ScriptedWorker() override {
    RequestStop();
    Join();
  }

 protected:
  void Run() override {
    for (const auto& line : m_script) {
      std::istringstream in(line);
      std::string word;
      uint64_t n = 0;
      in >> word >> n;
      if (word == "step") Send(UM_UPDATE_STEP, n);
      else if (word == "kill") Send(UM_KILL_PROGRESS, n);
      else if (word == "failed") Send(UM_UPDATE_FAILED);
      else if (word == "done") Send(UM_UPDATE_DONE);
      else if (word == "nothing") m_nothingToRestore = true;
      else if (word == "hold") {
        while (!StopRequested()) Wait(50);
        Say("stopped " + std::to_string(GetKind()));
        return;
      }
    }
  }

 private:
  std::vector<std::string> m_script;
};

std::vector<std::string> ReadScript(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || !gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "refreshkit_scripted: usage or no display\n");
    return 1;
  }
  const std::filesystem::path scripts = argv[3];
  UpdateDlgEnv env;
  env.programFolder = argv[1];
  env.statusFile = argv[2];
  env.makeWorker = [&](int kind, WorkerHandler handler) -> std::unique_ptr<CBaseProcess> {
    return std::make_unique<ScriptedWorker>(kind, std::move(handler),
                                            ReadScript(scripts / (kind == kWorkerUpdate ? "update.txt" : "recovery.txt")));
  };
  env.restartWatcher = [] { Say("watcher"); };
  CLumetraUpdateDlg dialog(env);
  bool geometry = false;
  dialog.onShown = [&](uint32_t msg, uint64_t wParam) {
    if (!geometry) {
      geometry = true;
      const SkinRect w = dialog.GetWindowRect(), c = dialog.GetCancelRect();
      std::string g = "geom " + std::to_string(w.left) + " " + std::to_string(w.top) + " " + std::to_string(w.Width()) +
                      " " + std::to_string(w.Height()) + " " + std::to_string(c.left) + " " + std::to_string(c.top) +
                      " " + std::to_string(c.right) + " " + std::to_string(c.bottom);
      for (int i = 0; i < CLumetraUpdateDlg::kLineCount; ++i) {
        const SkinRect r = dialog.GetLineRect(i);
        g += " " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
             std::to_string(r.bottom);
      }
      Say(g);
    }
    if (msg == 0 && wParam != 0) {
      Say("start " + std::to_string(wParam));
      return;
    }
    std::string s = "msg " + std::to_string(msg) + " " + std::to_string(wParam);
    for (int i = 0; i < CLumetraUpdateDlg::kLineCount; ++i) s += " | " + dialog.GetLine(i);
    // Let the window paint the new text before the test looks at it.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    Say(s);
  };
  const int result = dialog.DoModal();
  Say("end " + std::to_string(result));
  return 0;
}
