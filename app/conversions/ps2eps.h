// PostScript to EPS: Ghostscript measures the drawing, we write the wrapper.
#pragma once

#include <cstdint>

namespace vk::ps2eps {

// State of PostScript to EPS: the box of the last successful measurement
// (llx, lly, urx, ury); zero at start. A failed measurement leaves it as it
// was.
extern std::int32_t a, b, c, d;

inline constexpr int kBoxLineLimit = 255;    // bounding-box file: at most 254 bytes a line
inline constexpr int kInputLineLimit = 1020; // input: at most 1019 bytes a piece

} // namespace vk::ps2eps
