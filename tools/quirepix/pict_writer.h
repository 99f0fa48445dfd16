// Writer of an extended version 2 picture (Inside Macintosh: Imaging With
// QuickDraw, appendix A) holding one PackBitsRect copy of an 8-bit indexed
// pixel map with the default colour table, in dithered mode.
//
// Shaped like a band writer: write_header fixes the size and refuses what
// the format cannot hold before any pixel is written; write_rows appends
// packed rows and refuses more than the height; write_trailer checks the row
// count, pads to a word and ends the picture, exactly once. The caller owns
// the loop that produces the rows (render, dither).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vk::quirepix {

// The window that held the page sat at (20, 40), so its right and bottom
// edges, in 16-bit coordinates, bound the picture's size.
inline constexpr int kWindowLeft = 20;
inline constexpr int kWindowTop = 40;
inline constexpr std::uint16_t kDitherCopyMode = 64;

// Bytes per stored row: the width rounded up to even.
constexpr int row_bytes_for(int width) {
    return (width + 1) & ~1;
}

// Empty when width x height pixels fit a picture, else why not (which field).
std::string picture_size_problem(long long width, long long height);

class PictWriter {
  public:
    bool write_header(int width, int height, int resolution, std::string* error);
    // rows of width index bytes, stride apart. False past the height.
    bool write_rows(const std::uint8_t* indexed, std::size_t stride, int rows, std::string* error);
    bool write_trailer(std::string* error);

    // The recorded picture, from its size word to the end opcode; when
    // bytes were handed out, only what was recorded since.
    const std::vector<std::uint8_t>& picture() const { return picture_; }
    std::vector<std::uint8_t> take_picture() { return std::move(picture_); }

    // For a picture written out band by band rather than held whole: call
    // before write_header, then hand out picture() and call handed_out()
    // after each band. The size word (the picture's first two bytes) is
    // known only after write_trailer; size_word() gives it, for the caller
    // to put in place of the two bytes it was handed first.
    void stream() { streaming_ = true; }
    void handed_out();
    std::uint16_t size_word() const { return size_word_; }

  private:
    enum class State { empty, rows, done };
    void put16(std::uint16_t v);
    void put32(std::uint32_t v);
    void put_rect(int top, int left, int bottom, int right);

    State state_ = State::empty;
    bool streaming_ = false;
    std::size_t handed_out_ = 0; // bytes before picture_
    std::uint16_t size_word_ = 0;
    int width_ = 0, height_ = 0, row_bytes_ = 0, rows_written_ = 0;
    std::vector<std::uint8_t> picture_;
    std::vector<std::uint8_t> unpacked_row_; // one row, padded to row_bytes_
    std::vector<std::uint8_t> packed_row_;   // the same row after PackBits
};

} // namespace vk::quirepix
