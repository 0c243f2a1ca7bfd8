#pragma once
// Names of pipes and shared memory: a hash of the caller's name, so that no name can
// reach a path; TILORA_BUS_PREFIX keeps side-by-side test runs apart.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace pipepost_detail {

constexpr size_t kPipeMaxMessage = 4096;

// "<kind>/<prefix>/<32 hex digits>"
std::string HashedName(std::string_view kind, std::string_view name);
// The abstract socket address of a pipe name; false for an empty name.
bool PipeAddress(std::string_view pipeName, sockaddr_un& addr, socklen_t& len);

}  // namespace pipepost_detail
