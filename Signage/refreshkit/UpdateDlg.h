#pragma once
// The updater's status dialog: chooses between an update run and a recovery run, runs the
// worker and turns its messages into status lines. A worker message is handled on the
// main loop while the worker thread waits for it.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "BaseProcess.h"
#include "VeskSkinDialog.h"

namespace refreshkit {

using WorkerFactory = std::function<std::unique_ptr<CBaseProcess>(int kind, WorkerHandler handler)>;

struct UpdateDlgEnv {
  std::filesystem::path programFolder;  // holds update/SoftwareDownload.zip and LoWatcher
  std::filesystem::path statusFile;     // the update-status profile file
  WorkerFactory makeWorker;             // the update (1) or recovery (2) worker
  std::function<void()> restartWatcher;
  // The real program's: install folder, status file below the configuration root, real workers.
  static UpdateDlgEnv Default();
};

// The status file below the configuration root: <root>/Status/UpdateStatus.dat.
std::filesystem::path DefaultStatusFile();
// Creates the status file empty (UTF-16LE with its byte-order mark) when it is missing. 0 or errno.
int EnsureStatusFile(const std::filesystem::path& file);
// [Update] UpdateStatus of the status file, 0 when unset or unreadable.
int ReadUpdateStatus(const std::filesystem::path& file);
// Writes [Update] UpdateStatus as the whole file, replaced in one rename. 0 or E_FAIL.
int32_t WriteUpdateStatus(const std::filesystem::path& file, int value);
// Starts LoWatcher from the program folder unless the watcher's window exists.
void RestartWatcher(const std::filesystem::path& programFolder);

class CLumetraUpdateDlg : public CVeskSkinDialog {
 public:
  enum Line { kWatcher, kFileTransfer, kAgent, kPlayer, kUnpack, kTempFiles, kUpdateResult, kStatus, kLineCount };

  explicit CLumetraUpdateDlg(UpdateDlgEnv env);
  ~CLumetraUpdateDlg() override;

  const std::string& GetLine(int line) const { return m_lines[line]; }
  int GetLastStep() const { return m_lastStep; }
  SkinRect GetLineRect(int line) const;
  SkinRect GetCancelRect() { return m_cancel.GetControlRect(); }
  // Kind of the running worker, 0 when none.
  int GetWorkerKind() const { return m_worker ? m_worker->GetKind() : 0; }
  // Called after a worker message or a status change was shown.
  std::function<void(uint32_t msg, uint64_t wParam)> onShown;

  void OnSkinInit() override;
  void OnPaintLabels(cairo_t* dc, const SkinRect* dest) override;
  int OnSkinButtonClick(void* button, int controlId) override;
  void OnCancel() override;
  void OnOK() override;

  // One worker message, on the main loop.
  void OnWorkerMessage(uint32_t msg, uint64_t wParam);

 private:
  struct Bridge;
  void StartUpdate();
  void StartRecovery();
  bool StartWorker(int kind);
  void FreeWorker();
  void SetLine(int line, std::string text);
  void Close();

  UpdateDlgEnv m_env;
  CVeskSkinButton m_cancel;
  int m_textTop = 0, m_textLeft = 0, m_textBottom = 0;
  std::string m_lines[kLineCount];
  int m_lastStep = 1;
  std::unique_ptr<CBaseProcess> m_worker;
  std::shared_ptr<Bridge> m_bridge;
  SkinFont* m_font = nullptr;
  SkinColour m_colour = SkinRGB(1, 0, 0);
  guint m_timer = 0;
};

}  // namespace refreshkit
