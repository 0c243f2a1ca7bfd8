#pragma once
// Two network namespaces joined by a veth pair, made and removed by the test itself:
// A = 10.78.0.1/24, B = 10.78.0.2/24, each with its loopback up and a
// multicast route over the pair. Names are unique per
// process, and namespaces left behind by a test process that died are removed first.
#include <functional>
#include <string>

namespace picstream::test {

class NetnsPair {
 public:
  static constexpr const char* kAddrA = "10.78.0.1";
  static constexpr const char* kAddrB = "10.78.0.2";
  static constexpr const char* kBroadcast = "10.78.0.255";

  NetnsPair();
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // Empty when the pair stands; otherwise why it could not be made (skip reason).
  const std::string& Error() const { return error_; }
  // Runs fn on a thread inside the namespace; sockets and threads made there stay in it.
  void InA(const std::function<void()>& fn) const { RunIn(a_, fn); }
  void InB(const std::function<void()>& fn) const { RunIn(b_, fn); }

  // Why netns tests cannot run here (not root), empty when they can.
  static std::string Unavailable();

 private:
  static void RunIn(const std::string& ns, const std::function<void()>& fn);
  std::string a_, b_;
  std::string error_;
};

}  // namespace picstream::test
