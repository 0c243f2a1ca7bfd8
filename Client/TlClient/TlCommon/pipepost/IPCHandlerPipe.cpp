#include "IPCHandler.h"

bool IPCHandler::Open(std::string_view, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
                      unsigned long, SECURITY_ATTRIBUTES*) {
  return false;
}
bool IPCHandler::Open(std::string_view, SECURITY_ATTRIBUTES*, unsigned long, unsigned long, unsigned long,
                      unsigned long, void*) {
  return false;
}
bool IPCHandler::SendPipe(const void*, int) { return false; }
bool IPCHandler::ReceivePipe(std::vector<uint8_t>*, int*) { return false; }
void IPCHandler::ClosePipe() {
  pipe_.reset();
  pipeListen_.reset();
}
