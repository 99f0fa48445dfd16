// The numbers of the extended version 2 picture (Inside Macintosh: Imaging
// With QuickDraw, appendix A) that its writer and its reader must agree on:
// opcodes, the fields' limits and where a row's packing changes. Header-only
// and without dependencies, like bytes.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vk::pict {

// A picture file starts with 512 bytes of its own, left empty; the picture
// follows.
inline constexpr std::size_t kFileHeaderSize = 512;

enum Opcode : std::uint16_t {
    kNopOp = 0x0000,
    kClipOp = 0x0001,
    kVersionOp = 0x0011,
    kDefHiliteOp = 0x001E,
    kPackBitsRectOp = 0x0098,
    kDirectBitsRectOp = 0x009A,
    kEndOp = 0x00FF,
    kHeaderOp = 0x0C00,
};

// The version opcode's operand for version 2, and the header opcode's
// version of an extended header (-2), which carries the resolution.
inline constexpr std::uint16_t kVersion2 = 0x02FF;
inline constexpr std::uint16_t kExtendedVersion = 0xFFFE;

// QuickDraw coordinates are signed 16-bit.
inline constexpr int kCoordinateMax = 32767;
// rowBytes is a 14-bit field whose top bits are flags, the highest saying
// that a pixel map follows rather than a bit map; a row's bytes are even.
inline constexpr std::uint16_t kPixMapFlag = 0x8000;
inline constexpr std::uint16_t kRowBytesMask = 0x3FFF;
inline constexpr int kRowBytesMax = 0x3FFE;
// Packed rows of more bytes than this carry a 2-byte length, others 1 byte.
inline constexpr int kOneByteCountMaxRowBytes = 250;
// Rows of fewer bytes than this are stored unpacked.
inline constexpr int kPackedMinRowBytes = 8;

} // namespace vk::pict
