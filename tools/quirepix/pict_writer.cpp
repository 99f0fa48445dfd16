/*
 * Builds a picture as bytes appended to one buffer: header and colour table, then each row encoded
 * on its own, then the end opcode. The calls must run header, rows, trailer, an order state_
 * tracks and the asserts check; rows may come in several bands, counted against the height. When
 * the caller drains the buffer between bands, a running total of the drained bytes keeps the final
 * padding and size right for the whole picture.
 */
#include "tools/quirepix/pict_writer.h"

#include "platform/bytes.h"
#include "platform/pict.h"
#include "tools/quirepix/packbits.h"
#include "tools/quirepix/palette.h"

#include <cassert>
#include <cstring>

namespace vk::quirepix {

using namespace vk::pict;

namespace {

constexpr std::uint32_t kScreenResolution = 72u << 16;
// Two bytes of size and four two-byte coordinates, 2 + 4 * 2 = 10: a region that is just its
// rectangle.
constexpr std::uint16_t kRegionRectSize = 10;

} // namespace

std::string picture_size_problem(long long width, long long height) {
    if (width < 0 || height < 0) return "negative picture size";
    if (width + kWindowLeft > kCoordinateMax)
        return "the width does not fit the picture's 16-bit coordinates";
    if (height + kWindowTop > kCoordinateMax)
        return "the height does not fit the picture's 16-bit coordinates";
    // The coordinate check above has bounded width, so narrowing it to int loses nothing.
    if (row_bytes_for(int(width)) > kRowBytesMax)
        return "the width does not fit the pixel map's row bytes field";
    return {};
}

void PictWriter::put16(std::uint16_t v) {
    vk::bytes::put16(picture_, v);
}

void PictWriter::put32(std::uint32_t v) {
    vk::bytes::put32(picture_, v);
}

void PictWriter::put_rect(int top, int left, int bottom, int right) {
    put16(std::uint16_t(top));
    put16(std::uint16_t(left));
    put16(std::uint16_t(bottom));
    put16(std::uint16_t(right));
}

// Both refusals come before anything is changed, so a failed call leaves the writer empty.
bool PictWriter::write_header(int width, int height, int resolution, std::string* error) {
    assert(state_ == State::empty);
    if (std::string problem = picture_size_problem(width, height); !problem.empty()) {
        if (error) *error = problem;
        return false;
    }
    if (resolution <= 0 || resolution > 0x7FFF) {
        if (error) *error = "the resolution does not fit the picture header's fixed-point field";
        return false;
    }
    width_ = width;
    height_ = height;
    row_bytes_ = row_bytes_for(width);
    const std::uint32_t fixed_resolution = std::uint32_t(resolution) << 16;

    picture_.clear();
    put16(0); // size, low 16 bits, known at the trailer
    put_rect(0, 0, height, width);
    put16(kVersionOp);
    put16(kVersion2);
    put16(kHeaderOp);
    put16(kExtendedVersion);
    put16(0);
    put32(fixed_resolution);
    put32(fixed_resolution);
    put_rect(0, 0, height, width); // source rectangle
    put32(0);
    put16(kDefHiliteOp);
    put16(kClipOp);
    put16(kRegionRectSize);
    put_rect(0, 0, height, width);

    // Set before the early return, so that a picture with no pixels can still be ended by
    // write_trailer.
    state_ = State::rows;
    if (width == 0 || height == 0) return true; // nothing to copy

    put16(kPackBitsRectOp);
    put16(std::uint16_t(kPixMapFlag | row_bytes_));
    put_rect(0, 0, height, width); // bounds
    put16(0);                      // pmVersion
    put16(0);                      // packType: default, PackBits by row at this depth
    put32(0);                      // packSize
    put32(kScreenResolution);      // the off-screen world's own resolution
    put32(kScreenResolution);
    put16(0); // pixelType: indexed
    put16(8); // pixelSize
    put16(1); // cmpCount
    put16(8); // cmpSize
    put32(0); // planeBytes
    put32(0); // pmTable (a handle in memory; its table follows)
    put32(0); // pmReserved

    put32(0); // ctSeed
    put16(0); // ctFlags: a pixel map's table
    put16(std::uint16_t(kPaletteSize - 1));
    const Palette& palette = system_palette();
    for (int i = 0; i < kPaletteSize; ++i) {
        put16(std::uint16_t(i));
        // Widens 8 bits to 16 by repeating the byte: 0x33 becomes 0x3333 and 0xFF becomes 0xFFFF.
        put16(std::uint16_t(palette[i].r * 0x101));
        put16(std::uint16_t(palette[i].g * 0x101));
        put16(std::uint16_t(palette[i].b * 0x101));
    }
    put_rect(0, 0, height, width); // source
    put_rect(0, 0, height, width); // destination
    put16(kDitherCopyMode);

    // write_rows copies only width_ bytes, so the pad byte of an odd width stays the zero set
    // here: width 5 gives 6 bytes, the last one 0.
    unpacked_row_.assign(std::size_t(row_bytes_), 0);
    packed_row_.resize(packbits_bound(std::size_t(row_bytes_)));
    if (!streaming_)
        picture_.reserve(picture_.size() + std::size_t(height) * (std::size_t(row_bytes_) / 4 + 2));
    return true;
}

void PictWriter::handed_out() {
    handed_out_ += picture_.size();
    picture_.clear();
}

bool PictWriter::write_rows(const std::uint8_t* indexed, std::size_t stride, int rows,
                            std::string* error) {
    assert(state_ == State::rows);
    // Compared by subtraction, since rows_written_ + rows could overflow; a refused band appends
    // nothing.
    if (rows < 0 || rows > height_ - rows_written_) {
        if (error) *error = "more rows than the picture's height";
        return false;
    }
    for (int y = 0; y < rows; ++y) {
        std::memcpy(unpacked_row_.data(), indexed + std::size_t(y) * stride, std::size_t(width_));
        // Rows this short are stored unpacked, with no byte count before them.
        if (row_bytes_ < kPackedMinRowBytes) {
            picture_.insert(picture_.end(), unpacked_row_.begin(), unpacked_row_.end());
            continue;
        }
        std::size_t packed_size =
            packbits_encode(unpacked_row_.data(), unpacked_row_.size(), packed_row_.data());
        // The count's width follows from row_bytes_, not from packed_size, so it is the same for
        // each row of a picture.
        if (row_bytes_ > kOneByteCountMaxRowBytes)
            put16(std::uint16_t(packed_size));
        else
            picture_.push_back(std::uint8_t(packed_size));
        picture_.insert(picture_.end(), packed_row_.begin(), packed_row_.begin() + packed_size);
    }
    rows_written_ += rows;
    return true;
}

bool PictWriter::write_trailer(std::string* error) {
    assert(state_ == State::rows);
    if (rows_written_ != height_ && width_ != 0) {
        if (error) *error = "fewer rows than the picture's height";
        return false;
    }
    // The parity is that of the whole picture: with 101 bytes handed out and 20 here, the total of
    // 121 needs a pad byte although 20 is even.
    if ((handed_out_ + picture_.size()) % 2) picture_.push_back(0); // opcodes start on a word
    put16(kEndOp);
    // The size word holds only the low 16 bits; readers of large version 2
    // pictures go by the end opcode.
    size_word_ = std::uint16_t(handed_out_ + picture_.size());
    // Once bytes were handed out, the size word has left the buffer, and the caller puts
    // size_word() in its place.
    if (handed_out_ == 0) {
        vk::bytes::write16(picture_, 0, size_word_);
    }
    state_ = State::done;
    return true;
}

} // namespace vk::quirepix
