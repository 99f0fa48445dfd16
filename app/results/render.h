// Thumbnails of outputs, drawn off the event thread.
//
// Each kind its own way: PDF with MuPDF (pdf_module.h: a module of its own,
// loaded from the bundle contentsPath names at the first PDF), PostScript
// and EPS with a Ghostscript child at thumbnail resolution (-dSAFER, first
// page only), PICT with our own reader (pict_reader.h); TIFF is left to Qt's
// image plugins by the window. Everything here is safe to run on a worker
// thread: no shared state but the module once loaded, every resource held
// for the one call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vk::results {

inline constexpr int kThumbnailSide = 120; // pixels, the longer side at most
inline constexpr int kThumbnailMinDpi = 1;
inline constexpr int kGhostscriptSeconds = 10; // a PostScript program that never ends

// 8-bit RGB, rows packed.
struct Raster {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    bool empty() const { return width <= 0 || height <= 0; }
};

// A rectangle of a raster's pixels; right and bottom exclusive.
struct PixelBox {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool empty() const { return right <= left || bottom <= top; }
};

struct Drawing {
    Raster image;                 // empty when it could not be drawn
    PixelBox ink;                 // the bounding box of what is drawn (non-white), in image pixels
    double width = 0, height = 0; // points, of the first page
    int pages = 0;                // 0 when unknown
    std::string problem;          // why there is no picture
};

enum class Kind { pdf, postscript, eps, tiff, pict, other };
Kind kind_of(const std::string& path);

// The first file of a PICT set: path itself, or for "fig.pict" that quirepix
// wrote page by page "fig-1.pict"; pages counts the set's files.
std::string first_picture(const std::string& path, int* pages);

Drawing draw_pdf(const std::string& path, int side = kThumbnailSide);
// PostScript or EPS (eps: the figure's box is the page) through gs found on
// the search path.
Drawing draw_postscript(const std::string& path, bool eps, int side = kThumbnailSide);
Drawing draw_pict(const std::string& path, int side = kThumbnailSide);
// By kind; TIFF and other kinds give a drawing with a problem.
Drawing draw_file(const std::string& path, int side = kThumbnailSide);

// Only the size and pages of a PDF, without drawing it (for the batch).
bool measure_pdf(const std::string& path, double* width, double* height, int* pages);

// The smallest box holding every pixel that is not white.
PixelBox ink_box(const Raster& r);
// Scales down to fit side x side (box filter); smaller ones are kept.
Raster fit(const Raster& r, int side);

// The DSC comments a thumbnail needs: the box and the page count.
struct Dsc {
    bool hasBox = false;
    double llx = 0, lly = 0, urx = 0, ury = 0;
    int pages = 0;
};
Dsc read_dsc(const std::string& path);

} // namespace vk::results
