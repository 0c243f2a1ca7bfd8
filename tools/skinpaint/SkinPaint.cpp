// Draws the skinned controls' pictures with cairo: the dialog, caption, menu and button
// images under Skin/Admin, the camera wizard's pictures under Skin/Cam (the controls find
// "skin\Cam" there too: folder names are matched without regard to case), and the caption
// icon as a C++ source holding its PNG.
//
//   tl_skinpaint --out <install folder> [--icon-source <file.cpp>]
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Turns drawing callbacks into picture files: each callback runs on a fresh opaque surface, which
// is written out as PNG and freed before the next one starts. The pictures share no drawing state,
// so their order does not matter. Each callback covers its whole surface first, with a plain fill,
// a gradient or the key colour. Results are joined with &=, which does not short-circuit, so one
// failed picture still lets the others be tried and only changes the exit code. The icon is drawn
// the same way, but its PNG is gathered in memory and printed as a C++ array.
struct Rgb {
  double r, g, b;
};
constexpr Rgb kKey{1.0, 0.0, 1.0};  // made transparent when the controls load a picture

// Takes channels as 0..255 and gives cairo's 0..1 range: 204 becomes 0.8.
Rgb C(int r, int g, int b) { return Rgb{r / 255.0, g / 255.0, b / 255.0}; }
void Set(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

using Painter = std::function<void(cairo_t*, int w, int h)>;

// The caller owns the returned surface and must destroy it. RGB24 carries no alpha, which is why
// transparency has to be marked by a colour.
cairo_surface_t* Paint(int w, int h, const Painter& p) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  // Hard edges only: a blended edge next to the key colour would stay pink on screen.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  p(cr, w, h);
  // Drops only the context's own reference; the surface lives on for the caller.
  cairo_destroy(cr);
  return s;
}

bool Save(const fs::path& file, int w, int h, const Painter& p) {
  cairo_surface_t* s = Paint(w, h, p);
  // A surface that could not be created carries an error status, and writing it fails here too, so
  // Paint needs no check of its own.
  const bool ok = cairo_surface_write_to_png(s, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  if (!ok) std::fprintf(stderr, "tl_skinpaint: cannot write %s\n", file.c_str());
  return ok;
}

void VGradient(cairo_t* cr, double x, double y, double w, double h, Rgb top, Rgb bottom) {
  // Pattern coordinates are those of the surface, not of the rectangle, so the gradient has to run
  // from y to y + h. Its x does not matter because the axis is vertical.
  cairo_pattern_t* g = cairo_pattern_create_linear(0, y, 0, y + h);
  cairo_pattern_add_color_stop_rgb(g, 0, top.r, top.g, top.b);
  cairo_pattern_add_color_stop_rgb(g, 1, bottom.r, bottom.g, bottom.b);
  cairo_rectangle(cr, x, y, w, h);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  // cairo_set_source took its own reference, so this releases just ours.
  cairo_pattern_destroy(g);
}

// A rounded box on the key colour: the corners show what lies behind the control.
void RoundBox(cairo_t* cr, int w, int h, double radius, Rgb border, Rgb top, Rgb bottom) {
  Set(cr, kKey);
  cairo_paint(cr);
  // cairo_arc joins the current point to the arc's start with a line, so the four corner arcs,
  // taken clockwise from the top right, bring the straight sides with them.
  auto path = [&](double inset, double r) {
    const double x0 = inset, y0 = inset, x1 = w - inset, y1 = h - inset;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
    cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
  };
  // The border is no stroke: the full shape is filled in the border colour, then a shape one pixel
  // smaller is filled over it, leaving a one-pixel ring.
  path(0, radius);
  Set(cr, border);
  cairo_fill(cr);
  // Taking one off the radius as well keeps both corners on the same centre: with radius 5 it lies
  // at 0 + 5 and at 1 + 4. A radius below 1 would make this one negative.
  path(1, radius - 1);
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 1, 0, h - 1);
  cairo_pattern_add_color_stop_rgb(g, 0, top.r, top.g, top.b);
  cairo_pattern_add_color_stop_rgb(g, 1, bottom.r, bottom.g, bottom.b);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
}

// Caption-button glyphs, drawn centred in a w x h button.
enum class Glyph { Minimise, Maximise, Close };
void DrawGlyph(cairo_t* cr, Glyph glyph, int w, int h, Rgb ink) {
  Set(cr, ink);
  cairo_set_line_width(cr, 2);
  // In a 28 x 22 button the centre is (14, 11), so the Minimise bar covers x 9..19 and y 14..16.
  const double cx = w / 2.0, cy = h / 2.0;
  switch (glyph) {
    case Glyph::Minimise:
      cairo_rectangle(cr, cx - 5, cy + 3, 10, 2);
      cairo_fill(cr);
      break;
    case Glyph::Maximise:
      cairo_rectangle(cr, cx - 5, cy - 5, 10, 10);
      // The line is 2 wide and centred on the path, so the frame reaches one pixel beyond the 10 x
      // 10 square on each side.
      cairo_stroke(cr);
      break;
    case Glyph::Close:
      cairo_move_to(cr, cx - 5, cy - 5);
      cairo_line_to(cr, cx + 5, cy + 5);
      cairo_move_to(cr, cx + 5, cy - 5);
      cairo_line_to(cr, cx - 5, cy + 5);
      cairo_stroke(cr);
      break;
  }
}

bool CaptionButton(const fs::path& dir, const std::string& stem, Glyph glyph) {
  constexpr int kW = 28, kH = 22;
  const bool close = glyph == Glyph::Close;
  // The normal state has no box, only the glyph on the key colour, so the caption strip shows
  // through. The painters may capture by reference because Save runs them before it returns.
  bool ok = Save(dir / (stem + "_normal.png"), kW, kH, [&](cairo_t* cr, int w, int h) {
    Set(cr, kKey);
    cairo_paint(cr);
    DrawGlyph(cr, glyph, w, h, C(72, 72, 72));
  });
  ok &= Save(dir / (stem + "_over.png"), kW, kH, [&](cairo_t* cr, int w, int h) {
    if (close) RoundBox(cr, w, h, 4, C(176, 48, 48), C(232, 96, 96), C(204, 60, 60));
    else RoundBox(cr, w, h, 4, C(120, 150, 196), C(236, 244, 255), C(200, 220, 246));
    DrawGlyph(cr, glyph, w, h, close ? C(255, 255, 255) : C(40, 60, 100));
  });
  ok &= Save(dir / (stem + "_down.png"), kW, kH, [&](cairo_t* cr, int w, int h) {
    if (close) RoundBox(cr, w, h, 4, C(140, 30, 30), C(180, 44, 44), C(160, 36, 36));
    else RoundBox(cr, w, h, 4, C(90, 116, 160), C(176, 200, 234), C(150, 178, 220));
    DrawGlyph(cr, glyph, w, h, C(255, 255, 255));
  });
  return ok;
}

bool PaintAdmin(const fs::path& dir) {
  bool ok = true;
  // Caption strips: one row of three slices.
  auto caption = [](Rgb top, Rgb bottom, Rgb line) {
    // Captures by value: the colours are parameters of the outer lambda and are gone by the time
    // Save calls the inner one.
    return [=](cairo_t* cr, int w, int h) {
      VGradient(cr, 0, 0, w, h, top, bottom);
      Set(cr, line);
      cairo_rectangle(cr, 0, h - 1, w, 1);
      cairo_fill(cr);
    };
  };
  ok &= Save(dir / "titlebar_bg.png", 90, 30, caption(C(226, 236, 250), C(196, 214, 238), C(150, 172, 206)));
  ok &= Save(dir / "titlebar_bg_disable.png", 90, 30, caption(C(238, 238, 238), C(214, 214, 214), C(170, 170, 170)));
  // Dialog background: nine slices with a 30-px frame, an edge line on the sides and bottom.
  auto panel = [](Rgb fill, Rgb edge) {
    return [=](cairo_t* cr, int w, int h) {
      Set(cr, fill);
      cairo_paint(cr);
      Set(cr, edge);
      cairo_rectangle(cr, 0, 0, 1, h);
      cairo_rectangle(cr, w - 1, 0, 1, h);
      cairo_rectangle(cr, 0, h - 1, w, 1);
      // One fill for all three edges. They overlap in the bottom corners, which cairo's default
      // winding rule still fills.
      cairo_fill(cr);
    };
  };
  ok &= Save(dir / "dlg_bg.png", 90, 90, panel(C(244, 247, 252), C(150, 172, 206)));
  ok &= Save(dir / "dlg_bg_disable.png", 90, 90, panel(C(244, 244, 244), C(170, 170, 170)));
  ok &= Save(dir / "menubar_bg.png", 90, 30, caption(C(246, 249, 253), C(226, 234, 246), C(190, 204, 226)));
  ok &= Save(dir / "menubar_bg_disable.png", 90, 30, caption(C(246, 246, 246), C(228, 228, 228), C(200, 200, 200)));
  ok &= Save(dir / "menu_select.png", 60, 30, [](cairo_t* cr, int w, int h) {
    RoundBox(cr, w, h, 4, C(70, 110, 170), C(110, 150, 210), C(80, 120, 186));
  });
  // Dialog buttons: 60 x 30, nine slices of 20 x 10, rounded on the key colour.
  ok &= Save(dir / "btn_normal.png", 60, 30, [](cairo_t* cr, int w, int h) {
    RoundBox(cr, w, h, 5, C(140, 152, 172), C(252, 252, 254), C(222, 228, 238));
  });
  ok &= Save(dir / "btn_over.png", 60, 30, [](cairo_t* cr, int w, int h) {
    RoundBox(cr, w, h, 5, C(104, 140, 196), C(242, 248, 255), C(204, 224, 250));
  });
  ok &= Save(dir / "btn_down.png", 60, 30, [](cairo_t* cr, int w, int h) {
    // The gradient is turned round, darker at the top than at the bottom, so the button looks
    // pressed in.
    RoundBox(cr, w, h, 5, C(84, 112, 160), C(190, 210, 238), C(220, 232, 248));
  });
  ok &= Save(dir / "btn_disable.png", 60, 30, [](cairo_t* cr, int w, int h) {
    RoundBox(cr, w, h, 5, C(180, 180, 180), C(236, 236, 236), C(224, 224, 224));
  });
  ok &= CaptionButton(dir, "btn_small", Glyph::Minimise);
  ok &= CaptionButton(dir, "btn_big", Glyph::Maximise);
  ok &= CaptionButton(dir, "btn_close", Glyph::Close);
  return ok;
}

// The wizard's help pictures (219 x 248 beside the live picture) and its guide line.
bool PaintCam(const fs::path& dir) {
  auto scene = [](bool withObject) {
    return [=](cairo_t* cr, int w, int fullH) {
      // Overrides the hard edges set by Paint: these scenes hold no key colour, so blended edges
      // do no harm.
      cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
      Set(cr, C(219, 230, 244));
      cairo_paint(cr);
      // For the 248-pixel picture h is 188: the floor starts at y = 158, and the screen, 98 high
      // from y = 60, ends exactly on it.
      const int h = fullH - 60;  // the wizard writes its hint lines below the figure
      Set(cr, C(150, 160, 170));  // floor
      cairo_rectangle(cr, 0, h - 30, w, 30);
      cairo_fill(cr);
      Set(cr, C(90, 96, 104));  // screen with the camera on top
      cairo_rectangle(cr, 20, 60, 14, h - 90);
      cairo_fill(cr);
      Set(cr, C(40, 44, 50));
      cairo_rectangle(cr, 16, 48, 22, 12);
      cairo_fill(cr);
      Set(cr, C(200, 60, 60));  // height arrow, floor to lens
      cairo_set_line_width(cr, 2);
      cairo_move_to(cr, 50, 60);
      cairo_line_to(cr, 50, h - 30);
      cairo_stroke(cr);
      for (double y : {60.0, h - 30.0}) {
        // Turns each arrowhead outwards: the one at y = 60 has its base at 67, the one at y = 158
        // has it at 151.
        const double d = y < h / 2.0 ? 1 : -1;
        cairo_move_to(cr, 50, y);
        cairo_line_to(cr, 45, y + 7 * d);
        cairo_line_to(cr, 55, y + 7 * d);
        cairo_close_path(cr);
        cairo_fill(cr);
      }
      if (withObject) {  // an object 150 cm away at lens height, on the camera's ray
        Set(cr, C(120, 120, 120));
        // Four pixels drawn, three left out. cairo copies the array, so a temporary is enough.
        cairo_set_dash(cr, (const double[]){4, 3}, 2, 0);
        cairo_set_line_width(cr, 1);
        cairo_move_to(cr, 38, 54);
        cairo_line_to(cr, 180, 110);
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
        Set(cr, C(60, 130, 70));
        // Drawn after the ray to cover its end. With h = 188 the object is 58 high and stands on
        // the floor at y = 158.
        cairo_rectangle(cr, 170, 100, 20, h - 130);
        cairo_fill(cr);
      }
    };
  };
  bool ok = Save(dir / "help_guide_image_1.png", 219, 248, scene(false));
  ok &= Save(dir / "help_guide_image_2.png", 219, 248, scene(true));
  ok &= Save(dir / "dotted_line.png", 420, 4, [](cairo_t* cr, int w, int h) {
    Set(cr, kKey);
    cairo_paint(cr);
    Set(cr, C(255, 220, 0));
    // Dashes of 5 with gaps of 3, gathered into one path. The last starts at x = 416 and is
    // clipped to 4 pixels by the 420-pixel width.
    for (int x = 0; x < w; x += 8) cairo_rectangle(cr, x, 0, 5, h);
    cairo_fill(cr);
  });
  return ok;
}

// The updater's caption icon: a blue disc with a white downward arrow, 16 x 16.
cairo_surface_t* PaintIcon() {
  return Paint(16, 16, [](cairo_t* cr, int w, int h) {
    Set(cr, kKey);
    cairo_paint(cr);
    Set(cr, C(52, 104, 186));
    cairo_arc(cr, w / 2.0, h / 2.0, 7.5, 0, 2 * M_PI);
    cairo_fill(cr);
    Set(cr, C(255, 255, 255));
    // The shaft runs down to y = 9 and the head starts at y = 8; the shared row leaves no gap
    // between them.
    cairo_rectangle(cr, 7, 3, 2, 6);
    cairo_fill(cr);
    cairo_move_to(cr, 4, 8);
    cairo_line_to(cr, 12, 8);
    cairo_line_to(cr, 8, 13);
    cairo_close_path(cr);
    cairo_fill(cr);
  });
}

// cairo hands over the PNG in pieces over several calls, so each is appended; closure is the
// vector given to cairo_surface_write_to_png_stream.
cairo_status_t Collect(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<unsigned char>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

bool WriteIconSource(const fs::path& file) {
  cairo_surface_t* s = PaintIcon();
  std::vector<unsigned char> png;
  const bool encoded = cairo_surface_write_to_png_stream(s, Collect, &png) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  if (!encoded) return false;
  // Written aside and renamed, so the target is replaced only after the new source has been closed
  // successfully.
  const fs::path tmp = file.string() + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f, "// Written by tl_skinpaint: the caption icon's PNG.\n#include <cstddef>\n");
  // A const at namespace scope is local to its source file in C++; declaring it extern first lets
  // other sources link to it.
  std::fprintf(f, "extern const unsigned char kSkinResource130[];\nextern const size_t kSkinResource130Size;\n");
  std::fprintf(f, "const unsigned char kSkinResource130[] = {");
  for (size_t i = 0; i < png.size(); ++i) std::fprintf(f, "%s%u,", i % 20 == 0 ? "\n" : "", png[i]);
  std::fprintf(f, "\n};\nconst size_t kSkinResource130Size = %zu;\n", png.size());
  // fclose writes out what is still buffered, so a failure here counts as a failed write and
  // prevents the rename.
  const bool ok = std::fclose(f) == 0;
  std::error_code ec;
  if (ok) fs::rename(tmp, file, ec);
  return ok && !ec;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path out, iconSource;
  // Arguments are read in pairs: a last flag without a value is not looked at, unknown pairs are
  // skipped, and the later of two equal flags wins.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--out") == 0) out = argv[i + 1];
    else if (std::strcmp(argv[i], "--icon-source") == 0) iconSource = argv[i + 1];
  }
  // Either option alone is enough to run. Exit code 2 means nothing was asked for, 1 that
  // something could not be written.
  if (out.empty() && iconSource.empty()) {
    std::fprintf(stderr, "usage: tl_skinpaint --out <install folder> [--icon-source <file.cpp>]\n");
    return 2;
  }
  bool ok = true;
  if (!out.empty()) {
    std::error_code ec;
    // The error code is not looked at: if a folder cannot be made, the saves into it fail and are
    // reported one by one.
    fs::create_directories(out / "Skin" / "Admin", ec);
    fs::create_directories(out / "Skin" / "Cam", ec);
    ok &= PaintAdmin(out / "Skin" / "Admin");
    ok &= PaintCam(out / "Skin" / "Cam");
  }
  if (!iconSource.empty() && !WriteIconSource(iconSource)) {
    std::fprintf(stderr, "tl_skinpaint: cannot write %s\n", iconSource.c_str());
    ok = false;
  }
  return ok ? 0 : 1;
}
