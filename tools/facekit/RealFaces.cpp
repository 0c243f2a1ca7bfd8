// Real faces and face-free pictures for the face kit: reading, pasting and degrading.
#include "RealFaces.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace facekit::real {

namespace {

// Both folder names keep their closing slash, because the list functions below append the bare
// file name to them.
constexpr const char* kSkimage = "/usr/lib/python3/dist-packages/skimage/data/";
constexpr const char* kOpenCvDoc = "/usr/share/doc/opencv-doc/examples/data/";

// Wraps the image's own pixels without copying, so whatever OpenCV writes into the Mat lands in
// img. The Mat holds a bare pointer: it must not outlive img or a change of its pixel buffer.
cv::Mat AsMat(GreyImage& img) { return cv::Mat(img.height, img.width, CV_8UC1, img.pixels.data()); }

}  // namespace

// Parses the .npy file by hand and appends to the lists in out, which stay untouched when it
// returns false. Rows 0 to 99 count as faces, the rest as non-faces. Faces split into 70 for
// training, 20 held out and 10 for validation; non-faces into 80 and 20.
bool LoadCrops(const std::string& path, Crops& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path + " (package python3-skimage)";
    return false;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // kData comes to 200 * 25 * 25 * 8 = 1,000,000 bytes. This first test only allows for the 10
  // fixed bytes before the header text; the size is tested again once the header's length is
  // known.
  constexpr size_t kCount = 200, kSide = 25, kData = kCount * kSide * kSide * 8;
  if (bytes.size() < 10 + kData || std::memcmp(bytes.data(), "\x93NUMPY", 6) != 0) {
    error = path + " is not the expected array";
    return false;
  }
  // The header length is a little-endian 16-bit number. Going through uint8_t stops a byte above
  // 127 from being sign-extended.
  const size_t header = size_t(uint8_t(bytes[8])) | (size_t(uint8_t(bytes[9])) << 8);
  // The min keeps a wrong length in the file from reading past the buffer.
  const std::string dict(bytes.data() + 10, std::min(header, bytes.size() - 10));
  // The loop below relies on each of these: little-endian doubles, this exact shape, and row-major
  // order, in which picture i starts at value i * 625.
  if (dict.find("'<f8'") == std::string::npos || dict.find("(200, 25, 25)") == std::string::npos ||
      dict.find("'fortran_order': False") == std::string::npos || bytes.size() < 10 + header + kData) {
    error = path + " holds another array: " + dict;
    return false;
  }
  const char* data = bytes.data() + 10 + header;
  for (size_t i = 0; i < kCount; ++i) {
    GreyImage img(kSide, kSide);
    for (size_t p = 0; p < kSide * kSide; ++p) {
      double v;
      // Copied byte by byte since the data need not be aligned for a double. A value of 0.5
      // becomes 127.5 and rounds to 128; values outside 0 to 1 are clamped.
      std::memcpy(&v, data + (i * kSide * kSide + p) * 8, 8);
      img.pixels[p] = static_cast<uint8_t>(std::clamp(std::lround(v * 255.0), 0L, 255L));
    }
    const bool face = i < 100;
    const bool heldOut = (i % 5) == 0;
    // allFaces takes a copy, and must do so before the moves below empty img.
    if (face) {
      out.allFaces.push_back(img);
    }
    // Takes rows 1, 11, ... 91. These never coincide with the held-out rows, which are multiples
    // of 5, so the three face lists stay disjoint.
    if (face && i % 10 == 1) {
      out.validationFaces.push_back(std::move(img));
      continue;
    }
    auto& list = face ? (heldOut ? out.heldOutFaces : out.trainFaces) : (heldOut ? out.heldOutNonFaces : out.trainNonFaces);
    list.push_back(std::move(img));
  }
  return true;
}

// Only builds paths; whether the files exist shows when LoadPictures reads them. No path here is
// also in BenchPictures, and additions should keep it so, or the bench would run on pictures that
// were learnt from.
std::vector<std::string> TrainingPictures() {
  std::vector<std::string> out;
  for (const char* n : {"brick.png", "grass.png", "gravel.png", "coins.png", "page.png", "text.png", "moon.png",
                        "hubble_deep_field.jpg", "retina.jpg", "chelsea.png", "motorcycle_left.png",
                        "clock_motion.png", "ihc.png", "cell.png", "microaneurysms.png"}) {
    out.push_back(std::string(kSkimage) + n);
  }
  for (const char* n : {"aero1.jpg", "aero3.jpg", "apple.jpg", "aloeL.jpg", "blox.jpg", "box_in_scene.png",
                        "butterfly.jpg", "graf1.png", "ela_original.jpg", "left01.jpg", "left02.jpg", "leuvenB.jpg",
                        "orange.jpg", "pic1.png", "pic3.png", "rubberwhale1.png", "smarties.png",
                        "squirrel_cls.jpg", "sudoku.png", "HappyFish.jpg", "notes.png", "licenseplate_motion.jpg"}) {
    out.push_back(std::string(kOpenCvDoc) + n);
  }
  return out;
}

std::vector<std::string> BenchPictures() {
  std::vector<std::string> out;
  for (const char* n : {"coffee.png", "rocket.jpg"}) {
    out.push_back(std::string(kSkimage) + n);
  }
  for (const char* n : {"building.jpg", "fruits.jpg", "home.jpg", "starry_night.jpg", "baboon.jpg", "leuvenA.jpg",
                        "board.jpg", "stuff.jpg", "graf3.png", "aloeR.jpg"}) {
    out.push_back(std::string(kOpenCvDoc) + n);
  }
  return out;
}

// Refuses pictures below 32 pixels on either side as well as unreadable ones, and leaves out as it
// was in both cases.
bool LoadGrey(const std::string& path, GreyImage& out) {
  const cv::Mat m = cv::imread(path, cv::IMREAD_GRAYSCALE);
  if (m.empty() || m.cols < 32 || m.rows < 32) {
    return false;
  }
  out = GreyImage(m.cols, m.rows);
  // Copied row by row because a Mat's rows may be padded, while GreyImage packs them tightly.
  for (int y = 0; y < m.rows; ++y) {
    std::memcpy(&out.pixels[size_t(y) * m.cols], m.ptr<uint8_t>(y), m.cols);
  }
  return true;
}

// Skips what cannot be read with a message, so the result may be shorter than paths and its
// indices need not match. Callers that need a minimum must check the size.
std::vector<GreyImage> LoadPictures(const std::vector<std::string>& paths) {
  std::vector<GreyImage> out;
  for (const auto& p : paths) {
    GreyImage img;
    if (LoadGrey(p, img)) {
      out.push_back(std::move(img));
    } else {
      std::fprintf(stderr, "picture %s missing or unreadable (packages python3-skimage, opencv-doc)\n", p.c_str());
    }
  }
  return out;
}

// Fills img with a randomly scaled, placed and mirrored cut-out of picture. It works on a copy,
// since AsMat needs a mutable image.
void FillFromPicture(GreyImage& img, const GreyImage& picture, Random& rng) {
  GreyImage src = picture;
  cv::Mat s = AsMat(src);
  // need is the smallest scale at which the picture covers img; the extra 1% absorbs rounding of
  // the resized size. For a 512x512 picture and an 864x486 img, need is 1.6875, so the scale is at
  // least 1.704. That gives 873x873, leaving x 0 to 9 and y 0 to 387 to choose from.
  const double need = std::max(double(img.width) / s.cols, double(img.height) / s.rows);
  const double scale = std::max(need * 1.01, rng.Uniform(0.5, 2.0));
  cv::Mat scaled;
  cv::resize(s, scaled, cv::Size(), scale, scale, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
  const int x = rng.Int(0, std::max(0, scaled.cols - img.width));
  const int y = rng.Int(0, std::max(0, scaled.rows - img.height));
  cv::Mat part = scaled(cv::Rect(x, y, std::min(img.width, scaled.cols), std::min(img.height, scaled.rows)));
  if (rng.Int(0, 1) == 1) {
    cv::flip(part, part, 1);
  }
  cv::Mat dst = AsMat(img);
  dst.setTo(128);
  part.copyTo(dst(cv::Rect(0, 0, part.cols, part.rows)));
}

// Blends the crop into img, centred on (cx, cy) and width pixels wide before turning. Positive
// angles, in degrees, turn clockwise on screen as y points down; parts outside img are cut off.
// The returned box ignores the turn and has the detector's 22:24 shape, not the crop's: width 44
// gives height 48.
FaceBox PasteCrop(GreyImage& img, const GreyImage& crop, double cx, double cy, double width, double angle,
                  bool mirror) {
  GreyImage c = crop;
  cv::Mat src = AsMat(c);
  if (mirror) {
    cv::flip(src, src, 1);
  }
  const double height = width * kCropAspect;
  // Crop pixel (u, v) centre -> picture: scale, then turn about the crop's centre.
  const double sx = width / crop.width, sy = height / crop.height;
  const double a = angle * M_PI / 180.0, ca = std::cos(a), sa = std::sin(a);
  const double ux = (crop.width) / 2.0, uy = (crop.height) / 2.0;
  cv::Mat m(2, 3, CV_64F);
  m.at<double>(0, 0) = ca * sx;
  m.at<double>(0, 1) = -sa * sy;
  m.at<double>(1, 0) = sa * sx;
  m.at<double>(1, 1) = ca * sy;
  // The shift sends the crop's centre to (cx, cy). With a 25-pixel crop, width 50, no turn and cx
  // = 100, it is 100 - 2 * 12.5 = 75, so the crop spans 75 to 125.
  m.at<double>(0, 2) = cx - (ca * sx * ux - sa * sy * uy);
  m.at<double>(1, 2) = cy - (sa * sx * ux + ca * sy * uy);
  cv::Mat dst = AsMat(img);
  // A white mask warped by the same matrix tells the crop's pixels from the black that warpAffine
  // puts around them; black inside the crop is still pasted.
  cv::Mat mask(src.size(), CV_8UC1, cv::Scalar(255)), warped, warpedMask;
  cv::warpAffine(src, warped, m, dst.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
  cv::warpAffine(mask, warpedMask, m, dst.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
  for (int y = 0; y < dst.rows; ++y) {
    uint8_t* d = dst.ptr<uint8_t>(y);
    const uint8_t* w = warped.ptr<uint8_t>(y);
    const uint8_t* k = warpedMask.ptr<uint8_t>(y);
    for (int x = 0; x < dst.cols; ++x) {
      if (k[x] != 0) {
        // The mask value is the weight: 255 replaces the pixel, lower values mix. Adding 127
        // rounds the division to nearest.
        d[x] = static_cast<uint8_t>((d[x] * (255 - k[x]) + w[x] * k[x] + 127) / 255);
      }
    }
  }
  FaceBox b;
  b.w = width;
  b.h = width * 24.0 / 22.0;
  b.x = cx - b.w / 2;
  b.y = cy - b.h / 2;
  return b;
}

namespace {

// Value of attribute name='...' in a tag's text.
bool Attribute(const std::string& tag, const std::string& name, std::string& out) {
  // The leading space makes the name match whole, so that looking for x does not hit an attribute
  // merely ending in x. Only single-quoted values are found.
  const std::string key = " " + name + "='";
  const size_t at = tag.find(key);
  if (at == std::string::npos) {
    return false;
  }
  const size_t end = tag.find('\'', at + key.size());
  if (end == std::string::npos) {
    return false;
  }
  out = tag.substr(at + key.size(), end - at - key.size());
  return true;
}

// Gives -1 for a missing attribute, which lets the width test in LoadMarkedPictures drop a box
// without one.
double Number(const std::string& tag, const std::string& name) {
  std::string v;
  return Attribute(tag, name, v) ? std::atof(v.c_str()) : -1;
}

}  // namespace

// Scans the list as plain text rather than with an XML parser. Pictures that cannot be loaded, or
// that end up without a complete face, are left out; a list that cannot be opened gives an empty
// result.
std::vector<MarkedPicture> LoadMarkedPictures(const std::string& listFile) {
  std::vector<MarkedPicture> out;
  std::ifstream in(listFile);
  if (!in) {
    return out;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // File names are relative to the list's folder. Without a slash rfind returns npos, npos + 1
  // wraps to 0, and dir is empty, meaning the working directory.
  const std::string dir = listFile.substr(0, listFile.rfind('/') + 1);
  size_t at = 0;
  while ((at = text.find("<image ", at)) != std::string::npos) {
    const size_t end = text.find("</image>", at);
    if (end == std::string::npos) {
      break;
    }
    const std::string block = text.substr(at, end - at);
    // Moves on before any continue below, otherwise a skipped picture would be found again
    // forever.
    at = end;
    MarkedPicture pic;
    const std::string head = block.substr(0, block.find('>'));
    if (!Attribute(head, "file", pic.file) || !LoadGrey(dir + pic.file, pic.image)) {
      continue;
    }
    size_t b = 0;
    while ((b = block.find("<box ", b)) != std::string::npos) {
      const size_t be = block.find("</box>", b);
      const std::string box = block.substr(b, be == std::string::npos ? std::string::npos : be - b);
      // A box without an end tag takes the rest of the block, and b then jumps to the block's end
      // so that the loop stops.
      b = be == std::string::npos ? block.size() : be;
      MarkedFace f;
      const std::string boxHead = box.substr(0, box.find('>'));
      f.top = Number(boxHead, "top");
      f.left = Number(boxHead, "left");
      f.width = Number(boxHead, "width");
      f.height = Number(boxHead, "height");
      int parts = 0;
      size_t p = 0;
      while ((p = box.find("<part ", p)) != std::string::npos) {
        const std::string part = box.substr(p, box.find("/>", p) - p);
        p += 6;
        std::string name;
        if (!Attribute(part, "name", name)) {
          continue;
        }
        const int k = std::atoi(name.c_str());
        if (k >= 0 && k < 68) {
          f.points[k] = {Number(part, "x"), Number(part, "y")};
          ++parts;
        }
      }
      // The pose and frame functions below index the points directly, so a face with fewer than 68
      // parts is dropped.
      if (parts == 68 && f.width > 0) {
        pic.faces.push_back(f);
      }
    }
    if (!pic.faces.empty()) {
      out.push_back(std::move(pic));
    }
  }
  return out;
}

// Compares the whole file attribute, so a name with a folder in front does not match.
bool IsValidationPicture(const std::string& file) { return file == "2008_002079.jpg" || file == "2008_001322.jpg"; }

// Turns picture and marks together, clockwise on screen for positive degrees, on a canvas enlarged
// so that no corner is cut. 640x480 turned by 30 degrees needs 795x736.
MarkedPicture Turned(const MarkedPicture& pic, double degrees) {
  GreyImage src = pic.image;
  const cv::Mat s = AsMat(src);
  const double a = degrees * M_PI / 180.0, ca = std::cos(a), sa = std::sin(a);
  const int w = static_cast<int>(std::ceil(std::fabs(ca) * s.cols + std::fabs(sa) * s.rows));
  const int h = static_cast<int>(std::ceil(std::fabs(sa) * s.cols + std::fabs(ca) * s.rows));
  // (x, y) -> centre-relative, turned, then about the new canvas's centre.
  cv::Mat m(2, 3, CV_64F);
  m.at<double>(0, 0) = ca;
  m.at<double>(0, 1) = -sa;
  m.at<double>(1, 0) = sa;
  m.at<double>(1, 1) = ca;
  m.at<double>(0, 2) = w / 2.0 - (ca * s.cols / 2.0 - sa * s.rows / 2.0);
  m.at<double>(1, 2) = h / 2.0 - (sa * s.cols / 2.0 + ca * s.rows / 2.0);
  MarkedPicture out;
  out.file = pic.file;
  out.image = GreyImage(w, h);
  cv::Mat dst = AsMat(out.image);
  // dst already has the requested size and type, so OpenCV writes into out.image instead of
  // allocating anew. The uncovered corners get the picture's mean grey rather than black.
  cv::warpAffine(s, dst, m, dst.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::mean(s));
  auto move = [&](const Point2& p) {
    return Point2{m.at<double>(0, 0) * p.x + m.at<double>(0, 1) * p.y + m.at<double>(0, 2),
                  m.at<double>(1, 0) * p.x + m.at<double>(1, 1) * p.y + m.at<double>(1, 2)};
  };
  for (const MarkedFace& f : pic.faces) {
    MarkedFace t = f;
    // Only the box's centre is turned; it stays upright and keeps its size, whereas the points
    // follow the turn exactly.
    const Point2 c = move({f.left + f.width / 2, f.top + f.height / 2});
    t.left = c.x - f.width / 2;
    t.top = c.y - f.height / 2;
    for (size_t k = 0; k < f.points.size(); ++k) {
      t.points[k] = move(f.points[k]);
    }
    out.faces.push_back(t);
  }
  return out;
}

// The order is a contract: DetectorFrame reads entries 0 to 3 as eye corners and 10 and 11 as
// mouth corners.
std::array<Point2, 13> PoseLandmarks(const MarkedFace& f) {
  const auto& q = f.points;
  auto mid = [](const Point2& a, const Point2& b) { return Point2{(a.x + b.x) / 2, (a.y + b.y) / 2}; };
  return {q[39], q[36], q[42], q[45], q[27], q[30], mid(q[28], q[29]), q[33], q[31], q[35], q[48], q[54], q[51]};
}

// Each eye's centre is the mean of its six outline points.
double EyeDistance(const MarkedFace& f) {
  Point2 l{0, 0}, r{0, 0};
  for (int k = 0; k < 6; ++k) {
    l.x += f.points[36 + k].x / 6;
    l.y += f.points[36 + k].y / 6;
    r.x += f.points[42 + k].x / 6;
    r.y += f.points[42 + k].y / 6;
  }
  return std::hypot(r.x - l.x, r.y - l.y);
}

// Derives the box from the points, not from the marked box. With eyes 50 apart and the mouth 50
// below them, the width is 1.22 * 100 = 122 and the height about 133, centred midway between eyes
// and mouth.
FaceBox DetectorFrame(const MarkedFace& f) {
  const auto p = PoseLandmarks(f);
  const double ex = (p[0].x + p[1].x + p[2].x + p[3].x) / 4, ey = (p[0].y + p[1].y + p[2].y + p[3].y) / 4;
  const double mx = (p[10].x + p[11].x) / 2, my = (p[10].y + p[11].y) / 2;
  const double eyes = std::hypot((p[2].x + p[3].x - p[0].x - p[1].x) / 2, (p[2].y + p[3].y - p[0].y - p[1].y) / 2);
  FaceBox b;
  b.w = 1.22 * (eyes + std::hypot(mx - ex, my - ey));
  b.h = b.w * 24.0 / 22.0;
  b.x = (ex + mx) / 2 - b.w / 2;
  b.y = (ey + my) / 2 - b.h / 2;
  return b;
}

// Projects the nose tip onto the line between the jaw's two ends and returns its position as a
// fraction of that line, less one half. 0 is the middle, and neither size nor in-plane turn
// changes it. A nose at 70 of 100 gives 0.2, which IsTurned accepts. Coinciding ends give 0.
double NoseShift(const MarkedFace& f) {
  const Point2& a = f.points[0];
  const Point2& b = f.points[16];
  const Point2& n = f.points[30];
  const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
  if (len2 <= 0) {
    return 0;
  }
  return ((n.x - a.x) * dx + (n.y - a.y) * dy) / len2 - 0.5;
}

bool IsTurned(const MarkedFace& f) { return std::fabs(NoseShift(f)) > 0.18; }

// Changes img in place. Working in float lets values pass 255 or drop below 0 until the final
// conversion, and noise is added after the blur so that it is not smoothed away.
void Degrade(GreyImage& img, Random& rng) {
  cv::Mat m = AsMat(img);
  cv::Mat f;
  m.convertTo(f, CV_32F);
  const double gain = rng.Uniform(0.55, 1.35), offset = rng.Uniform(-45, 45);
  // Dividing by the size limits the slope to 0.25 at each edge whatever the picture's size, so
  // light stays between 0.5 and 1.5 even in the corners.
  const double gx = rng.Uniform(-0.5, 0.5) / img.width, gy = rng.Uniform(-0.5, 0.5) / img.height;
  for (int y = 0; y < f.rows; ++y) {
    float* p = f.ptr<float>(y);
    for (int x = 0; x < f.cols; ++x) {
      const double light = 1.0 + gx * (x - img.width / 2.0) + gy * (y - img.height / 2.0);
      p[x] = static_cast<float>(p[x] * gain * light + offset);
    }
  }
  if (rng.Int(0, 2) == 0) {
    const double sigma = rng.Uniform(0.4, 1.6);
    cv::GaussianBlur(f, f, cv::Size(0, 0), sigma);
  }
  const double noise = rng.Uniform(0, 7);
  for (int y = 0; y < f.rows; ++y) {
    float* p = f.ptr<float>(y);
    for (int x = 0; x < f.cols; ++x) {
      p[x] += static_cast<float>(noise * rng.Normal());
    }
  }
  f.convertTo(m, CV_8U);  // saturating
  if (rng.Int(0, 1) == 0) {
    std::vector<uint8_t> jpeg;
    cv::imencode(".jpg", m, jpeg, {cv::IMWRITE_JPEG_QUALITY, rng.Int(25, 92)});
    const cv::Mat back = cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE);
    // The decoded picture has the same size and type, so the copy lands in img's own pixels.
    back.copyTo(m);
  }
}

}  // namespace facekit::real
