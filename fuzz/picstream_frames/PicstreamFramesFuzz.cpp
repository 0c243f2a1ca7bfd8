// Picture-stream datagrams, as a run of (16-bit little-endian length, bytes) records, go
// through both frame reassemblies and through a receiver's datagram rules. A frame handed
// on must have passed its check and hold its bitstream.
#include <picstream/PicWire.h>
#include <picstream/StreamReceiver.h>
#include <platform/DebugOut.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    plat::SetDebugEnabled(false);
    // The receiver logs what it refuses: into a folder of the run's own, not the data root.
    static char dir[] = "/tmp/picstream-fuzz-XXXXXX";
    if (std::getenv("TILORA_ROOT") == nullptr && ::mkdtemp(dir) != nullptr) {
      ::setenv("TILORA_ROOT", dir, 1);
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      });
    }
    return true;
  }();
  (void)quiet;
  picstream::ZavoFrameAssembly zavo;
  picstream::JpegFrameAssembly jpeg;
  picstream::StreamReceiver r;
  r.SetMultiThread(false);
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = data[at] | (data[at + 1] << 8);
    at += 2;
    if (n > size - at) n = size - at;
    std::span<const uint8_t> d(data + at, n);
    at += n;
    // A short record starting with 0xFF stands for a full JPEG datagram: the rest of its
    // bytes repeated up to 10240.
    std::vector<uint8_t> chunk;
    if (n > 0 && n < 64 && d[0] == 0xFF) {
      chunk.assign(picstream::kJpegChunk, 0);
      if (n > 1)
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = d[1 + i % (n - 1)];
      d = chunk;
    }
    using Z = picstream::ZavoFrameAssembly::Result;
    Z z = picstream::IsZavoFirst(d) ? zavo.First(d) : zavo.Continue(d);
    if (z == Z::Complete) {
      picstream::ZavoFrame f = zavo.Take();
      if (picstream::Crc32(f.bytes) != 0) std::abort();
      if (static_cast<uint64_t>(f.bitstreamLength) + 28 > f.bytes.size()) std::abort();
    }
    if (jpeg.Add(d) == picstream::JpegFrameAssembly::Result::Complete && jpeg.Jpeg().empty()) std::abort();
    r.HandleDatagram(d);
    r.DrainForTest();
  }
  return 0;
}
