#include <signal.h>

#include <string>

#include "CnodewardenApp.h"

int main(int argc, char** argv) {
  // Every thread inherits the blocked termination signals; only the main thread takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  int code = 0;
  {
    CnodewardenApp app;
    if (app.InitInstance(line)) {
      app.WaitForQuit();
    } else {
      app.Quit(1);
    }
    code = app.ExitInstance();
  }
  return code;
}
