// The PDF side of the thumbnails: MuPDF, in a module of its own beside the
// executable, loaded at the first PDF that is drawn or measured. MuPDF and
// the libraries it needs are most of the executable's size and a dozen
// libraries to load, which --version, a batch and the window's start never
// use; only the strip's PDF cards and --batch --json do.
#pragma once

#include "app/results/render.h"

#include <string>

namespace vk::results {

inline constexpr char kPdfModule[] = "Vellumkit-pdf.so"; // in Contents/MacOS
inline constexpr char kPdfEntry[] = "vellumkit_pdf_first_page";

// The first page of the PDF at path: its size in points as MuPDF bounds it,
// the page count, and unless side is 0 the page drawn so that its longer
// side is side pixels. False with the reason in *problem. Throws nothing.
using PdfFirstPage = bool (*)(const char* path, int side, double* width, double* height, int* pages,
                              Raster* image, std::string* problem) noexcept;

} // namespace vk::results
