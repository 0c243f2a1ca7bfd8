// A second holder of a shared block for the shared-memory tests.
//   sharedmemory_peer <name> <size>
// Creates (or opens) the block read-write and prints READY (or FAIL). Then, one command
// a line on its standard input: "write <text>" writes the text at the block's start,
// "close" closes the block; each answers OK or ERR. Ends when its input closes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <pipepost/SharedMemory.h>

int main(int argc, char** argv) {
  if (argc != 3) return 1;
  SharedMemory shm;
  bool ok = shm.Create(argv[1], SharedMemory::kPageReadWrite, std::strtoul(argv[2], nullptr, 10));
  std::cout << (ok ? "READY" : "FAIL") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    bool done = false;
    if (line.rfind("write ", 0) == 0) {
      std::string text = line.substr(6);
      done = shm.Write(text.data(), static_cast<int>(text.size())) == 0;
    } else if (line == "close") {
      shm.Close();
      done = true;
    }
    std::cout << (done ? "OK" : "ERR") << std::endl;
  }
  return 0;
}
