#pragma once
// The start of the wall agent and the wall player: the termination signals are taken by the
// main thread alone, a closed peer's socket does not end the program, and the arguments are
// joined into the one command line the program object reads.
#include <pthread.h>
#include <signal.h>

#include <string>

namespace plat {

// App: InitInstance(command line) -> bool, WaitForQuit(), Quit(code), ExitInstance() -> int.
template <class App>
int RunApp(int argc, char** argv) {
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
  App app;
  if (app.InitInstance(line))
    app.WaitForQuit();
  else
    app.Quit(1);
  return app.ExitInstance();
}

}  // namespace plat
