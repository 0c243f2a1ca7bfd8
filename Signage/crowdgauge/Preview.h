// The program's window on the desktop while measuring with the preview on: the latest
// camera picture with its face boxes, painted by cairo from a copy. GTK runs on a thread
// of its own; the other threads only hand it pictures and show or hide requests.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "AudienceRecords.h"

namespace cg {

// Draws the boxes inside the margin into picture (864 x 486 BGR): a red frame, "ID : n"
// in green below the box centre and, when asked, the gender word 17 pixels lower.
void DrawBoxes(cv::Mat& picture, const std::vector<PreviewBox>& boxes, long limit, bool showGender);

class Preview {
 public:
  ~Preview();
  // Runs on the preview thread when the window is asked to close (by the window manager);
  // the window itself stays until the process ends. Set before Start.
  void SetCloseHandler(std::function<void()> onClose) { onClose_ = std::move(onClose); }
  // Opens the display on the preview thread; false when there is none.
  bool Start();
  void Show(bool shown, bool keepAbove = false);
  // Copies the picture (resized to 864 x 486 when it has another size) for the next paint.
  void Present(const cv::Mat& bgr);
  void Stop();

  struct State;

 private:
  std::thread thread_;
  State* state_ = nullptr;
  bool started_ = false;
  std::function<void()> onClose_;
};

}  // namespace cg
