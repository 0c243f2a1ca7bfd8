// A named pipe standing in for a camera whose reads can hang: while delivering, a writer
// thread puts JPEG pictures (864 x 486, a raw MJPEG stream) into it 25 times a second;
// while stalled it writes nothing and keeps the pipe open, so a reader waits in its read.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace cgtest {

class PipeCamera {
 public:
  explicit PipeCamera(std::filesystem::path path) : path_(std::move(path)) {
    ::signal(SIGPIPE, SIG_IGN);  // a reader that goes away must not end the test
    // The FFmpeg reader would otherwise study five seconds of a live stream before it opens
    // it; programs started meanwhile inherit this.
    ::setenv("OPENCV_FFMPEG_CAPTURE_OPTIONS", "probesize;32768|analyzeduration;0", 1);
    std::filesystem::remove(path_);
    ::mkfifo(path_.c_str(), 0644);
    cv::imencode(".jpg", cv::Mat(486, 864, CV_8UC3, cv::Scalar(90, 140, 200)), jpeg_);
    thread_ = std::thread([this] { Run(); });
  }
  ~PipeCamera() {
    quit_ = true;
    thread_.join();
    ::unsetenv("OPENCV_FFMPEG_CAPTURE_OPTIONS");
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }
  void Deliver(bool on) { deliver_ = on; }
  // Pictures written in full so far.
  uint64_t Written() const { return written_.load(); }

 private:
  // Writes all of data unless the reader goes away or the pipe is ended; false then.
  bool WriteAll(int fd, const uint8_t* data, size_t n) {
    while (n > 0 && !quit_) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t w = ::write(fd, data, n);
      if (w < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return n == 0;
  }
  void Run() {
    while (!quit_) {
      // Opens once a reader is there.
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      while (!quit_) {
        if (!deliver_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        if (!WriteAll(fd, jpeg_.data(), jpeg_.size())) break;
        ++written_;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
      ::close(fd);
    }
  }

  std::filesystem::path path_;
  std::vector<uint8_t> jpeg_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> deliver_{true};
  std::atomic<uint64_t> written_{0};
  std::thread thread_;
};

}  // namespace cgtest
