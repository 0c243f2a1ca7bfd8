// The user's own videos and pictures on the demonstration wall, their reference pictures,
// the PNG files of the run and the check of a round on pixels.
#include "Content.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <SDL.h>
#include <SDL_image.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

namespace walldemo {

namespace {

namespace fs = std::filesystem;

constexpr const char* kVideoEndings[] = {".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi", ".mpg",
                                         ".mpeg", ".ts", ".m2ts", ".mts", ".wmv", ".ogv", ".ogg", ".flv", ".3gp"};
// The endings the player takes for pictures.
constexpr const char* kPictureEndings[] = {".bmp", ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".gif"};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool EndsIn(const fs::path& file, const char* const* list, size_t n) {
  const std::string ext = Lower(file.extension().string());
  return std::any_of(list, list + n, [&](const char* e) { return ext == e; });
}

uint8_t Grey(const uint8_t* p) { return static_cast<uint8_t>((p[0] * 299 + p[1] * 587 + p[2] * 114 + 500) / 1000); }

// A share's pixels that take part in the check, in a wall reference of w x h: a pixel in
// from its edges (where the captures' edges are cut), and above the ticker's band on the
// bottom row (the ticker crawls over whatever plays there), with a row to spare. (The band
// is kTickerBandH of a screen's kQuarterH rows, on either wall.)
struct ShareArea {
  int x0, y0, x1, y1;
};
ShareArea AreaOf(int q, int w, int h) {
  const int qw = w / 2, qh = h / 2, ox = (q % 2) * qw, oy = (q / 2) * qh;
  const int tickerRows = (kTickerBandH * qh + kQuarterH - 1) / kQuarterH + 2;
  return {ox + 1, oy + 1, ox + qw - 1, q >= 2 ? h - tickerRows : oy + qh - 1};
}

// Mean grey-level difference over share q (every other column) of two pictures of w x h.
double Diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int q, int w = kRefW, int h = kRefH) {
  const ShareArea r = AreaOf(q, w, h);
  long sum = 0, n = 0;
  for (int y = r.y0; y < r.y1; ++y) {
    const uint8_t* pa = &a[static_cast<size_t>(y) * w];
    const uint8_t* pb = &b[static_cast<size_t>(y) * w];
    for (int x = r.x0; x < r.x1; x += 2, ++n) sum += std::abs(pa[x] - pb[x]);
  }
  return n ? static_cast<double>(sum) / n : 255;
}

// Mean grey level and its spread (standard deviation) over share q of a picture of w x h.
struct Level {
  double mean = 0, spread = 0;
};
Level LevelOf(const std::vector<uint8_t>& a, int q, int w = kRefW, int h = kRefH) {
  const ShareArea r = AreaOf(q, w, h);
  double sum = 0, sq = 0;
  long n = 0;
  for (int y = r.y0; y < r.y1; ++y)
    for (int x = r.x0; x < r.x1; x += 2, ++n) {
      const double v = a[static_cast<size_t>(y) * w + x];
      sum += v;
      sq += v * v;
    }
  if (n == 0) return {};
  const double mean = sum / n;
  return {mean, std::sqrt(std::max(0.0, sq / n - mean * mean))};
}

// A grey picture of w x h at half its size, each pixel the mean of the four it covers.
std::vector<uint8_t> Halved(const std::vector<uint8_t>& a, int w, int h) {
  const int hw = w / 2, hh = h / 2;
  std::vector<uint8_t> out(static_cast<size_t>(hw) * hh);
  for (int y = 0; y < hh; ++y)
    for (int x = 0; x < hw; ++x) {
      const uint8_t* p = &a[static_cast<size_t>(2 * y) * w + 2 * x];
      out[static_cast<size_t>(y) * hw + x] = static_cast<uint8_t>((p[0] + p[1] + p[w] + p[w + 1] + 2) / 4);
    }
  return out;
}

// A share that differs from every frame by more than this on average shows none of them
// (the capture's compression and the scaling stay well under it).
constexpr double kShown = 40;
// Frames that fit a share within this of the best one are as good as it: the capture's
// compression and scaling can reorder them. A frame apart in a picture that moves differs
// by far more.
constexpr double kSlack = 2.0;
// A share this even (the spread of its grey levels) is a flat picture: black, or one colour.
// A file's picture that spreads as much as kPictureSpread is not flat: a PC that shows a flat
// one instead shows nothing of the file. (The captures' compression adds a level or two.)
constexpr double kFlatSpread = 3.0, kPictureSpread = 8.0;
// A file's picture that changed by this much in a share has visibly moved on there.
constexpr double kMoved = 3 * kSlack;
// A share shows another file than the wall's when that file fits it better by this much.
constexpr double kOtherFile = 3 * kSlack;

std::once_flag g_gstOnce;

// img at w x h, each pixel the source pixel under its centre.
Image Nearest(const Image& img, int w, int h) {
  Image out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      std::memcpy(out.At(x, y), img.At((2 * x + 1) * img.w / (2 * w), (2 * y + 1) * img.h / (2 * h)), 3);
  return out;
}

}  // namespace

bool IsVideoName(const fs::path& file) { return EndsIn(file, kVideoEndings, std::size(kVideoEndings)); }
bool IsPictureName(const fs::path& file) { return EndsIn(file, kPictureEndings, std::size(kPictureEndings)); }

size_t Reference::KeptAt(int64_t n) const {
  if (frames.empty() || n <= 0) return 0;
  return static_cast<size_t>(std::min<int64_t>(n / std::max(1, every), static_cast<int64_t>(frames.size()) - 1));
}

bool UserContent::Has(bool video) const {
  return std::any_of(items.begin(), items.end(), [&](const PlayItem& it) { return it.video == video; });
}

std::vector<uint8_t> GreyAt(const Image& img, int w, int h) {
  std::vector<uint8_t> out(static_cast<size_t>(w) * h, 0);
  if (img.w < 1 || img.h < 1) return out;
  for (int y = 0; y < h; ++y) {
    const int y0 = y * img.h / h, y1 = std::max(y0 + 1, (y + 1) * img.h / h);
    for (int x = 0; x < w; ++x) {
      const int x0 = x * img.w / w, x1 = std::max(x0 + 1, (x + 1) * img.w / w);
      long sum = 0;
      for (int j = y0; j < y1; ++j)
        for (int i = x0; i < x1; ++i) sum += Grey(img.At(i, j));
      out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(sum / ((y1 - y0) * (x1 - x0)));
    }
  }
  return out;
}

bool DecodeVideo(const fs::path& file, int w, int h, int maxFrames, const std::function<void(const uint8_t*)>& onFrame,
                 int64_t* durationNs, bool* cut, std::string* err, const std::atomic<bool>* stop) {
  std::call_once(g_gstOnce, [] { gst_init(nullptr, nullptr); });
  GError* perr = nullptr;
  const std::string desc = "filesrc name=src ! decodebin ! videoconvert ! videoscale add-borders=false method=nearest-neighbour ! "
                           "video/x-raw,format=RGB,pixel-aspect-ratio=1/1,width=" + std::to_string(w) +
                           ",height=" + std::to_string(h) + " ! appsink name=out sync=false max-buffers=4";
  GstElement* pipe = gst_parse_launch(desc.c_str(), &perr);
  if (perr != nullptr) {
    if (err) *err = perr->message;
    g_error_free(perr);
    if (pipe) gst_object_unref(pipe);
    return false;
  }
  // The file's name goes in as a property, never into the description.
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipe), "src");
  g_object_set(src, "location", file.c_str(), nullptr);
  gst_object_unref(src);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "out");
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  int frames = 0;
  int64_t end = 0;
  bool more = false;
  const size_t size = static_cast<size_t>(w) * h * 3;
  GstBus* bus = gst_element_get_bus(pipe);
  std::string why;
  auto errorOf = [](GstMessage* m) {
    GError* e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    std::string text = e ? e->message : "error";
    if (e) g_error_free(e);
    return text;
  };
  // An error stops the frames without an end of stream: looked for whenever none comes. A
  // file that gives no frame for 20 s is given up.
  for (int idle = 0; idle < 100;) {
    if (stop && *stop) {
      why = "stopped";
      break;
    }
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 200 * GST_MSECOND);
    if (sample == nullptr) {
      if (gst_app_sink_is_eos(GST_APP_SINK(sink))) break;
      while (GstMessage* m = gst_bus_pop(bus)) {
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR && why.empty()) why = errorOf(m);
        gst_message_unref(m);
      }
      if (!why.empty()) break;
      ++idle;
      continue;
    }
    idle = 0;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buf && gst_buffer_map(buf, &map, GST_MAP_READ)) {
      if (GST_BUFFER_PTS_IS_VALID(buf)) {
        const int64_t dur = GST_BUFFER_DURATION_IS_VALID(buf) ? static_cast<int64_t>(GST_BUFFER_DURATION(buf)) : 0;
        end = std::max<int64_t>(end, static_cast<int64_t>(GST_BUFFER_PTS(buf)) + dur);
      }
      if (frames < maxFrames && map.size >= size) onFrame(map.data);
      else if (frames >= maxFrames) more = true;
      ++frames;
      gst_buffer_unmap(buf, &map);
    }
    gst_sample_unref(sample);
    if (more) break;  // the rest is not kept: its length is asked for instead
  }
  gint64 length = 0;
  if (more && gst_element_query_duration(pipe, GST_FORMAT_TIME, &length) && length > end) end = length;
  const bool eos = more || gst_app_sink_is_eos(GST_APP_SINK(sink));
  if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    if (why.empty()) why = errorOf(m);
    gst_message_unref(m);
  }
  gst_object_unref(bus);
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipe);
  if (!eos || frames == 0 || !why.empty()) {
    if (err) *err = !why.empty() ? why : frames == 0 ? "no video frames in it" : "decoding stalled";
    return false;
  }
  if (durationNs) *durationNs = end;
  if (cut) *cut = more;
  return true;
}

std::optional<Image> DecodePicture(const fs::path& file, std::string* err) {
  SDL_Surface* raw = IMG_Load(file.c_str());
  if (raw == nullptr) {
    if (err) *err = IMG_GetError();
    return std::nullopt;
  }
  SDL_Surface* rgb = SDL_ConvertSurfaceFormat(raw, SDL_PIXELFORMAT_RGB24, 0);
  SDL_FreeSurface(raw);
  if (rgb == nullptr || rgb->w < 1 || rgb->h < 1 || rgb->w > 16384 || rgb->h > 16384) {
    if (err) *err = rgb ? "size out of range" : SDL_GetError();
    if (rgb) SDL_FreeSurface(rgb);
    return std::nullopt;
  }
  Image img{rgb->w, rgb->h, std::vector<uint8_t>(static_cast<size_t>(rgb->w) * rgb->h * 3)};
  SDL_LockSurface(rgb);
  for (int y = 0; y < rgb->h; ++y)
    std::memcpy(img.At(0, y), static_cast<const uint8_t*>(rgb->pixels) + static_cast<size_t>(y) * rgb->pitch,
                static_cast<size_t>(rgb->w) * 3);
  SDL_UnlockSurface(rgb);
  SDL_FreeSurface(rgb);
  return img;
}

bool WritePng(const fs::path& file, const Image& img) {
  if (img.w < 1 || img.h < 1) return false;
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(img.rgb.data()), img.w, img.h, 24,
                                                      img.w * 3, SDL_PIXELFORMAT_RGB24);
  if (s == nullptr) return false;
  // Written aside and renamed: a picture that did not land whole is never left under its name.
  const fs::path part = file.string() + ".part";
  const bool ok = IMG_SavePNG(s, part.c_str()) == 0;
  SDL_FreeSurface(s);
  std::error_code ec;
  if (ok) fs::rename(part, file, ec);
  else fs::remove(part, ec);
  return ok && !ec;
}

std::optional<Image> ReadPng(const fs::path& file) { return DecodePicture(file, nullptr); }

bool LoadUserContent(const fs::path& dir, const fs::path& content, UserContent* uc, std::string* err,
                     const std::atomic<bool>* stop, bool onePc, int room) {
  // The size of the wall's composed picture headless: four screens of 640 x 360, or one. The
  // files are scaled to it as the players scale them (by the nearest pixel), so fine detail
  // that turns into moire on the screens does so in the reference too.
  const int wallW = onePc ? kQuarterW : kVideoW, wallH = onePc ? kQuarterH : kVideoH;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    *err = dir.string() + (fs::exists(dir, ec) ? " is not a folder" : " does not exist");
    return false;
  }
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string()[0] != '.') files.push_back(it->path());
  if (ec) {
    *err = "cannot read " + dir.string() + ": " + ec.message();
    return false;
  }
  std::sort(files.begin(), files.end());
  fs::create_directories(content, ec);
  for (const fs::path& f : files) {
    const std::string shown = f.filename().string();
    if (!fs::is_regular_file(f, ec)) continue;
    const bool video = IsVideoName(f);
    if (!video && !IsPictureName(f)) {
      uc->notes.push_back(shown + ": not a video or picture the player plays");
      continue;
    }
    Reference ref;
    PlayItem item;
    item.video = video;
    std::string why;
    if (video) {
      int64_t ns = 0, decoded = 0;
      bool cut = false;
      // The whole video is kept: past the room of kMaxRefFrames frames at the full size, in
      // pictures of half the width and height, then every other frame, and so on.
      const bool ok = DecodeVideo(
          f, wallW, wallH, std::numeric_limits<int>::max(),
          [&](const uint8_t* rgb) {
            if (decoded++ % ref.every != 0) return;
            Image frame{wallW, wallH, std::vector<uint8_t>(rgb, rgb + static_cast<size_t>(wallW) * wallH * 3)};
            ref.frames.push_back(GreyAt(frame, ref.w, ref.h));
            if (ref.frames.size() <= static_cast<size_t>(room) * kRefW * kRefH / (static_cast<size_t>(ref.w) * ref.h))
              return;
            if (ref.w == kRefW) {
              for (auto& kept : ref.frames) kept = Halved(kept, ref.w, ref.h);
              ref.w /= 2;
              ref.h /= 2;
            } else {
              for (size_t k = 1; 2 * k < ref.frames.size(); ++k) ref.frames[k] = std::move(ref.frames[2 * k]);
              ref.frames.resize((ref.frames.size() + 1) / 2);
              ref.every *= 2;
            }
          },
          &ns, &cut, &why, stop);
      if (decoded > 0) ref.frameMs = static_cast<double>(ns) / 1e6 / static_cast<double>(decoded);
      if (stop && *stop) {
        *err = "stopped";
        return false;
      }
      if (ok && ns < 1'000'000) why = "it lasts no time";
      if (!ok || ns < 1'000'000) {
        uc->notes.push_back(shown + ": does not decode as a video (" + why + ")");
        continue;
      }
      item.ms = static_cast<int>((ns + 999'999) / 1'000'000);
    } else {
      std::optional<Image> pic = DecodePicture(f, &why);
      if (!pic) {
        uc->notes.push_back(shown + ": does not decode as a picture (" + why + ")");
        continue;
      }
      ref.frames.push_back(GreyAt(Nearest(*pic, wallW, wallH), ref.w, ref.h));
      item.ms = kUserPictureMs;
    }
    // Names of the run's own: the layout, the server and the agents never see the user's.
    char name[32];
    std::snprintf(name, sizeof name, "media-%02zu", uc->items.size() + 1);
    item.name = name + Lower(f.extension().string());
    fs::copy_file(f, content / item.name, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      *err = "cannot copy " + f.string() + " into " + content.string() + ": " + ec.message();
      return false;
    }
    uc->items.push_back(item);
    uc->origin.push_back(shown);
    uc->refs.push_back(std::move(ref));
  }
  if (uc->items.empty()) {
    *err = dir.string() + (files.empty() ? " is empty" : " holds no video or picture file the player plays") +
           " (videos: .mp4, .mkv, .mov, .webm, .avi, ...; pictures: .png, .jpg, .bmp, .gif, .tif)";
    for (const std::string& n : uc->notes) *err += "\n  " + n;
    return false;
  }
  return true;
}

int PixelRound::Telling() const {
  return static_cast<int>(std::count_if(shares.begin(), shares.end(), [](const Share& s) { return s.tells; }));
}

std::string PixelRound::Describe(const UserContent& uc) const {
  std::string s;
  if (item >= 0 && item < static_cast<int>(uc.items.size())) s = uc.origin[item];
  else s = "nothing in step; closest:";
  const bool video = item >= 0 && item < static_cast<int>(uc.items.size()) && uc.items[item].video;
  s += video ? " frames" : " shown by";
  for (const Share& sh : shares) {
    if (sh.item < 0) s += " -";
    else if (sh.item != item) s += " (" + uc.origin[sh.item] + ")";
    else s += " " + (video ? std::to_string(static_cast<int64_t>(sh.frame) * uc.refs[item].every) : std::string("+"));
  }
  char buf[96];
  double worst = 0;
  for (const Share& sh : shares) worst = std::max(worst, sh.err);
  std::snprintf(buf, sizeof buf, " (%d telling, at most %.1f a pixel off)", Telling(), worst);
  s += buf;
  if (verdict != Verdict::InStep && !why.empty()) s += " -> " + why;
  return s;
}

PixelRound JudgeOnPixels(const Image& wall, const UserContent& uc, const std::vector<bool>& given, bool onePc) {
  PixelRound r;
  r.shares.resize(4);
  auto who = [&](int q) { return (onePc ? "quarter " : "PC ") + std::to_string(q + 1); };
  for (size_t k = 0; k < given.size(); ++k)
    if (!given[k]) {
      r.verdict = PixelRound::Verdict::Broken;
      r.why = (onePc ? std::string("the PC") : "PC " + std::to_string(k + 1)) + " gave no picture";
      return r;
    }
  // The wall's grey levels at each size a reference is kept in.
  std::map<std::pair<int, int>, std::vector<uint8_t>> greys;
  auto greyAt = [&](int w, int h) -> const std::vector<uint8_t>& {
    auto& g = greys[{w, h}];
    if (g.empty()) g = GreyAt(wall, w, h);
    return g;
  };
  // Each share against every frame of every file.
  std::vector<std::vector<std::vector<double>>> err(4);  // [share][item][frame]
  for (int q = 0; q < 4; ++q) {
    PixelRound::Share& sh = r.shares[q];
    err[q].resize(uc.items.size());
    for (size_t i = 0; i < uc.items.size(); ++i) {
      const Reference& ref = uc.refs[i];
      const std::vector<uint8_t>& grey = greyAt(ref.w, ref.h);
      err[q][i].resize(ref.frames.size());
      for (size_t n = 0; n < ref.frames.size(); ++n) {
        const double e = err[q][i][n] = Diff(grey, ref.frames[n], q, ref.w, ref.h);
        if (sh.item < 0 || e < sh.err) sh = {static_cast<int>(i), static_cast<int>(n), e, false};
      }
    }
  }
  // A share that fits no frame, or shows a flat picture (black) where its closest frame of
  // the files shows one, shows nothing of the files: the PC's picture is broken, wherever
  // the file is. Every frame of every file is kept, so no part of a file excuses it.
  for (int q = 0; q < 4; ++q) {
    const PixelRound::Share& sh = r.shares[q];
    const Level seen = LevelOf(greyAt(kRefW, kRefH), q);
    const bool flat = seen.spread <= kFlatSpread && sh.item >= 0 &&
                      LevelOf(uc.refs[sh.item].frames[sh.frame], q, uc.refs[sh.item].w, uc.refs[sh.item].h).spread >=
                          kPictureSpread;
    if (sh.err <= kShown && !flat) continue;
    r.verdict = PixelRound::Verdict::Broken;
    char buf[200];
    if (flat && seen.mean < 24)
      std::snprintf(buf, sizeof buf, "%s shows black where the files show a picture (%.1f a pixel off the closest frame)",
                    who(q).c_str(), sh.err);
    else if (flat)
      std::snprintf(buf, sizeof buf,
                    "%s shows a flat picture (grey level %.0f) where the files show one (%.1f a pixel off the closest "
                    "frame)",
                    who(q).c_str(), seen.mean, sh.err);
    else
      std::snprintf(buf, sizeof buf, "%s shows none of the files (%.1f a pixel off the closest frame)", who(q).c_str(),
                    sh.err);
    r.why = buf;
    return r;
  }
  // The file the wall shows: the one whose frames fit the four shares best together. A share
  // shows another file only when that file's frame fits it clearly better: files alike in
  // parts (bars in another order, say) may come as close in one share.
  std::vector<double> total(uc.items.size(), 0);
  for (size_t i = 0; i < uc.items.size(); ++i)
    for (int q = 0; q < 4; ++q) total[i] += *std::min_element(err[q][i].begin(), err[q][i].end());
  r.item = static_cast<int>(std::min_element(total.begin(), total.end()) - total.begin());
  for (int q = 0; q < 4; ++q) {
    const std::vector<double>& e = err[q][r.item];
    const int n = static_cast<int>(std::min_element(e.begin(), e.end()) - e.begin());
    if (e[n] <= r.shares[q].err + kOtherFile) {
      r.shares[q] = {r.item, n, e[n], false};
      continue;
    }
    r.verdict = PixelRound::Verdict::Broken;
    r.why = "the PCs show different files";
    return r;
  }
  if (!uc.items[r.item].video) {
    // A picture stands still: it is in step when every PC shows its own part of it.
    for (auto& sh : r.shares) sh.tells = true;
    r.verdict = PixelRound::Verdict::InStep;
    return r;
  }
  // The frames each share fits as well as its best one; the wall is in step when one frame
  // fits every share. A share tells which frame it shows when its neighbours fit it worse:
  // a still part of a video can be any of several frames and proves nothing. Of a very long
  // video only every few frames are kept: a share between two kept ones may fit either, so
  // each fit stands for its neighbours too.
  const Reference& ref = uc.refs[r.item];
  const size_t frames = ref.frames.size();
  const int reach = ref.every > 1 ? 1 : 0;
  std::vector<int> fits(frames, 0);
  for (int q = 0; q < 4; ++q) {
    PixelRound::Share& sh = r.shares[q];
    const std::vector<double>& e = err[q][r.item];
    std::vector<bool> fit(frames, false);
    for (size_t n = 0; n < frames; ++n)
      if (e[n] <= sh.err + kSlack)
        for (int d = -reach; d <= reach; ++d)
          if (static_cast<int>(n) + d >= 0 && static_cast<int>(n) + d < static_cast<int>(frames)) fit[n + d] = true;
    for (size_t n = 0; n < frames; ++n) fits[n] += fit[n];
    const int f = sh.frame, before = f - 1 - reach, after = f + 1 + reach;
    sh.tells = (before < 0 || e[before] > sh.err + kSlack) &&
               (after >= static_cast<int>(frames) || e[after] > sh.err + kSlack) && frames > 1;
  }
  const bool common = std::any_of(fits.begin(), fits.end(), [](int k) { return k == 4; });
  if (!common) {
    r.verdict = PixelRound::Verdict::Broken;
    r.why = "PCs on different frames";
  } else if (r.Telling() < 2) {
    r.verdict = PixelRound::Verdict::NotJudged;
    r.why = "the video stands still here: its frames cannot be told apart";
  } else {
    r.verdict = PixelRound::Verdict::InStep;
  }
  return r;
}

void FreezeWatch::Check(const Image& wall, int64_t atNs, const UserContent& uc, bool onePc, PixelRound* r) {
  std::vector<uint8_t> grey = GreyAt(wall, kRefW, kRefH);
  const int64_t dtNs = atNs - atNs_;
  if (!grey_.empty() && dtNs > 0 && r->verdict != PixelRound::Verdict::Broken) {
    std::map<std::pair<int, int>, std::vector<uint8_t>> greys;
    for (int q = 0; q < 4 && q < static_cast<int>(shares_.size()); ++q) {
      const PixelRound::Share& sh = r->shares[q];
      if (sh.item < 0 || sh.item != shares_[q].item || shares_[q].err > kShown || !uc.items[sh.item].video) continue;
      const Reference& ref = uc.refs[sh.item];
      // Far enough apart that a whole play of the file lies between: it may show again.
      if (ref.frameMs <= 0 || ref.frames.size() < 2 || dtNs >= static_cast<int64_t>(uc.items[sh.item].ms) * 1'000'000)
        continue;
      if (Diff(grey_, grey, q) > kSlack) continue;  // the PC's picture moved
      // Frames the file moved on by, less one: a capture may come a frame early.
      const int64_t moved = static_cast<int64_t>(static_cast<double>(dtNs) / 1e6 / ref.frameMs) - 1;
      if (moved < 1) continue;
      // Every frame the share shows as well as its best one may be the one it showed: it
      // stood still rightly when the file from any of them on looks the same there, or
      // ended on its last frame, which stays until the next file.
      auto& g = greys[{ref.w, ref.h}];
      if (g.empty()) g = GreyAt(wall, ref.w, ref.h);
      std::vector<double> e(ref.frames.size());
      for (size_t n = 0; n < e.size(); ++n) e[n] = Diff(g, ref.frames[n], q, ref.w, ref.h);
      const double best = *std::min_element(e.begin(), e.end());
      const int64_t last = static_cast<int64_t>(ref.frames.size() - 1) * ref.every;
      bool still = false;
      for (size_t n = 0; n < e.size() && !still; ++n) {
        if (e[n] > best + kSlack) continue;
        const int64_t now = static_cast<int64_t>(n) * ref.every + moved;
        still = now >= last || e[ref.KeptAt(now)] <= best + kMoved;
      }
      if (still) continue;
      const int64_t then = static_cast<int64_t>(sh.frame) * ref.every;
      char buf[240];
      std::snprintf(buf, sizeof buf,
                    "%s frozen: the same picture as %lld ms before (frame %lld) while the file moved on to frame %lld",
                    ((onePc ? "quarter " : "PC ") + std::to_string(q + 1)).c_str(),
                    static_cast<long long>(dtNs / 1'000'000), static_cast<long long>(then),
                    static_cast<long long>(then + moved));
      r->verdict = PixelRound::Verdict::Broken;
      r->why = buf;
      break;
    }
  }
  grey_ = std::move(grey);
  atNs_ = atNs;
  shares_ = r->shares;
}

}  // namespace walldemo
