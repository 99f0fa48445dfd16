// A reader of the PICT files this system writes: quirepix's pages and the
// EPS-to-PICT conversion's pictures (ImageMagick's). An extended version 2
// picture, after the 512-byte file header or without it, holding one pixel
// copy: PackBitsRect of an 8-bit indexed pixel map with its colour table
// (quirepix), or DirectBitsRect of 32-bit pixels, components packed row by
// row (ImageMagick). Anything else is refused with a reason, never guessed
// at: the file is outside input.
#pragma once

#include "app/results/render.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vk::results {

struct Picture {
    Raster image;           // the pixels at their own size
    double resolution = 72; // the picture's own dots per inch (its header)
};

// False with the reason in *problem when the bytes are not such a picture.
bool read_pict(const std::uint8_t* data, std::size_t size, Picture* picture, std::string* problem);

} // namespace vk::results
