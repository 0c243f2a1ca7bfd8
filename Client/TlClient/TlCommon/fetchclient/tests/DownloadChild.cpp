// A download client as a program of its own, for tests that kill it part-way:
//   fetchclient_child <port> <remote folder> <file> <local folder> <step log>
// Appends "start <pid>", every file step of the download ("<step> <path>") and
// "done <file> <result>" to the step log, one line each, in the order they happen.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fetchclient/FileReceiver.h"

namespace {

int g_log = -1;

void Line(const std::string& text) {
  std::string l = text + "\n";
  (void)!::write(g_log, l.data(), l.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  g_log = ::open(argv[5], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (g_log < 0) return 2;
  Line("start " + std::to_string(::getpid()));
  SetDownloadFileOpHook([](std::string_view op, const std::filesystem::path& path) {
    Line(std::string(op) + " " + path.string());
    return 0;
  });
  FileReceiver receiver("127.0.0.1", static_cast<unsigned short>(std::atoi(argv[1])));
  receiver.SetNetAddr("001122AABBCC");
  receiver.SetReceiveTimeOut(60000);
  int r = receiver.GetFileFromServer(argv[2], argv[3], argv[4], argv[3], FileTypeContent, nullptr);
  Line(std::string("done ") + argv[3] + " " + std::to_string(r));
  return r == kDownloadDone ? 0 : 1;
}
