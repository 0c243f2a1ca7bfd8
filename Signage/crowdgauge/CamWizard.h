// The camera installation wizard: camera height, a guide line in the live picture to tilt
// the camera by, and a 3-2-1 face check; opened on its last page it is the camera preview.
#pragma once

#include <functional>

namespace cg {

constexpr int kWizardInstall = 1;  // from the height page
constexpr int kWizardPreview = 6;  // the preview page

// Opens the wizard on the thread that runs GTK's default main context (the preview's);
// onClosed runs there once the wizard's worker has ended and its window is gone.
void OpenCamWizard(int page, std::function<void()> onClosed);

}  // namespace cg
