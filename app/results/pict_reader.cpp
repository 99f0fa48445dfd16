/*
 * Decodes a version 2 PICT held in memory into an RGB raster of three bytes a pixel. read_pict
 * walks the opcodes with one Reader, whose position all helpers share and only move forward, so
 * fields must be read in stream order, unused ones included. A pixel copy goes to read_indexed or
 * read_direct: they take the pixel map, have rows_fit check the sizes before the raster is
 * allocated, and let read_rows hand each unpacked row to a lambda that writes the pixels. On
 * failure the result is false with a reason in problem, and pic may be partly filled.
 */
#include "app/results/pict_reader.h"

#include "platform/bytes.h"
#include "platform/pict.h"

#include <algorithm>
#include <limits>

namespace vk::results {

namespace {

using namespace vk::pict;

constexpr int kMaxColours = 256;
constexpr std::size_t kMaxPixels = std::size_t(40) << 20; // 120 MB of RGB at most

// Bytes read with every read checked against the end.
class Reader {
  public:
    Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    bool u16(std::uint16_t& v) {
        // at_ never passes n_, so this subtraction cannot wrap; the other reads rely on the same
        // rule.
        if (n_ - at_ < 2) return false;
        v = std::uint16_t(p_[at_] << 8 | p_[at_ + 1]);
        at_ += 2;
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint16_t hi, lo;
        // A failure on the second half leaves the first two bytes consumed, so a caller must give
        // up after a failed read, not retry.
        if (!u16(hi) || !u16(lo)) return false;
        v = std::uint32_t(hi) << 16 | lo;
        return true;
    }
    bool skip(std::size_t k) {
        if (n_ - at_ < k) return false;
        at_ += k;
        return true;
    }
    // Hands out a pointer into the caller's buffer without copying: it is good only as long as
    // that buffer, and is left unset on failure.
    bool bytes(std::size_t k, const std::uint8_t** out) {
        if (n_ - at_ < k) return false;
        *out = p_ + at_;
        at_ += k;
        return true;
    }
    bool rect(int& top, int& left, int& bottom, int& right) {
        std::uint16_t a, b, c, d;
        if (!u16(a) || !u16(b) || !u16(c) || !u16(d)) return false;
        // Coordinates are signed 16-bit: the word 0xFFFF is -1, so a frame may start left of or
        // above zero.
        top = std::int16_t(a), left = std::int16_t(b), bottom = std::int16_t(c),
        right = std::int16_t(d);
        return true;
    }
    // Opcodes start on a word; a picture cut after an odd byte stays at its end.
    void align() {
        if ((at_ & 1) && at_ < n_) ++at_;
    }
    std::size_t at() const { return at_; }

  private:
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t at_ = 0;
};

// Unpacks one PackBits row of exactly n bytes; false on a packet that runs
// past either end.
bool unpack(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out, std::size_t n) {
    std::size_t i = 0, o = 0;
    while (o < n) {
        if (i >= inSize) return false;
        // The flag byte is signed: 0 to 127 copies the next count + 1 bytes, -1 to -127 repeats
        // the next byte 1 - count times, and -128 produces nothing. For n = 6, the bytes 02 11 22
        // 33 FE 44 give 11 22 33 44 44 44. Input left over once n bytes are out is ignored.
        const int count = std::int8_t(in[i++]);
        if (count >= 0) {
            const std::size_t k = std::size_t(count) + 1;
            if (inSize - i < k || n - o < k) return false;
            std::copy_n(in + i, k, out + o);
            i += k;
            o += k;
        } else if (count != -128) {
            const std::size_t k = std::size_t(1 - count);
            if (i >= inSize || n - o < k) return false;
            std::fill_n(out + o, k, in[i++]);
            o += k;
        }
    }
    return true;
}

// The pixel map fields that decoding needs. Once read_pixmap succeeds, right - left and bottom -
// top are both from 1 to kCoordinateMax, which the later casts to unsigned sizes rely on.
struct PixMap {
    int rowBytes = 0;
    int top = 0, left = 0, bottom = 0, right = 0;
    int packType = 0, pixelSize = 0, cmpCount = 0;
};

bool read_pixmap(Reader& r, PixMap& pm, std::string* problem) {
    std::uint16_t rowBytes, version, packType, pixelType, pixelSize, cmpCount, cmpSize;
    std::uint32_t packSize, hRes, vRes, planeBytes, table, reserved;
    // Fields such as version, hRes and table are read only to bring the reader to what follows the
    // map.
    if (!r.u16(rowBytes) || !r.rect(pm.top, pm.left, pm.bottom, pm.right) || !r.u16(version) ||
        !r.u16(packType) || !r.u32(packSize) || !r.u32(hRes) || !r.u32(vRes) || !r.u16(pixelType) ||
        !r.u16(pixelSize) || !r.u16(cmpCount) || !r.u16(cmpSize) || !r.u32(planeBytes) ||
        !r.u32(table) || !r.u32(reserved)) {
        *problem = "the pixel map is cut short";
        return false;
    }
    pm.rowBytes = rowBytes & kRowBytesMask;
    pm.packType = packType;
    pm.pixelSize = pixelSize;
    pm.cmpCount = cmpCount;
    const long long w = pm.right - pm.left, h = pm.bottom - pm.top;
    if (w <= 0 || h <= 0 || w > kCoordinateMax || h > kCoordinateMax) {
        *problem = "the pixel map has no area";
        return false;
    }
    return true;
}

// Whether the rest of the picture can hold the rows at all (a packed row
// takes at least its count and two bytes a 128), and the pixels fit what a
// thumbnail may take: checked before the pixels are allocated.
bool rows_fit(const Reader& r, std::size_t size, const PixMap& pm, std::size_t unpackedBytes,
              bool packed, std::string* problem) {
    const std::size_t h = std::size_t(pm.bottom - pm.top), w = std::size_t(pm.right - pm.left);
    if (w * h > kMaxPixels) {
        *problem = "the picture is too large to draw";
        return false;
    }
    // The least a row can take. With 300 unpacked bytes, (300 + 127) / 128 is 3 packets, so 6
    // bytes plus a count of one or two bytes.
    const std::size_t least = packed ? (pm.rowBytes > kOneByteCountMaxRowBytes ? 2 : 1) +
                                           2 * ((unpackedBytes + 127) / 128)
                                     : std::size_t(pm.rowBytes);
    // size must be the length the Reader was made with, or the remainder would be wrong.
    if (h * least > size - r.at()) {
        *problem = "the pixel rows are cut short";
        return false;
    }
    return true;
}

// The rows of a pixel copy, each handed to row(y, bytes) unpacked.
template <class Row>
bool read_rows(Reader& r, const PixMap& pm, std::size_t unpackedBytes, bool packed, Row row,
               std::string* problem) {
    // One buffer serves all rows, so row must use the bytes before it returns.
    std::vector<std::uint8_t> line(unpackedBytes);
    const int h = pm.bottom - pm.top;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* data = nullptr;
        if (!packed) {
            // The second test keeps copy_n inside the row just taken; bytes of the row past
            // unpackedBytes are padding and are dropped.
            if (!r.bytes(std::size_t(pm.rowBytes), &data) ||
                std::size_t(pm.rowBytes) < unpackedBytes) {
                *problem = "the pixel rows are cut short";
                return false;
            }
            std::copy_n(data, unpackedBytes, line.data());
        } else {
            // The width of the count depends on rowBytes, not on the packed length. 0xFFFF stands
            // for a count that could not be read, so a stored count of 0xFFFF is refused as well.
            std::uint16_t count = 0;
            if (pm.rowBytes > kOneByteCountMaxRowBytes) {
                if (!r.u16(count)) count = 0xFFFF;
            } else {
                const std::uint8_t* c;
                if (r.bytes(1, &c))
                    count = *c;
                else
                    count = 0xFFFF;
            }
            // bytes() has already moved the reader to the next row's count, however much of the
            // data unpack uses.
            if (count == 0xFFFF || !r.bytes(count, &data) ||
                !unpack(data, count, line.data(), unpackedBytes)) {
                *problem = "a packed pixel row is damaged";
                return false;
            }
        }
        row(y, line.data());
    }
    return true;
}

bool read_indexed(Reader& r, std::size_t size, Picture* pic, std::string* problem) {
    PixMap pm;
    if (!read_pixmap(r, pm, problem)) return false;
    if (pm.pixelSize != 8 || pm.cmpCount != 1) {
        *problem = "only 8-bit indexed pixel maps are read";
        return false;
    }
    std::uint32_t seed;
    std::uint16_t flags, ctSize;
    // ctSize is the last index, not the number of entries: 255 means 256 colours, and the loop
    // below includes it.
    if (!r.u32(seed) || !r.u16(flags) || !r.u16(ctSize) || ctSize >= kMaxColours) {
        *problem = "the colour table is damaged";
        return false;
    }
    // Zeroed, so a pixel whose index the table never sets comes out black.
    std::uint8_t colours[kMaxColours][3] = {};
    for (int i = 0; i <= ctSize; ++i) {
        std::uint16_t value, red, green, blue;
        if (!r.u16(value) || !r.u16(red) || !r.u16(green) || !r.u16(blue)) {
            *problem = "the colour table is cut short";
            return false;
        }
        // A device table numbers its entries by position.
        const int index = (flags & 0x8000) ? i : (value & 0xFF);
        // Only the high byte of each 16-bit component is kept: 0x80FF becomes 0x80. When two
        // entries have the same index, the later one wins.
        colours[index][0] = std::uint8_t(red >> 8);
        colours[index][1] = std::uint8_t(green >> 8);
        colours[index][2] = std::uint8_t(blue >> 8);
    }
    int t, l, b, rr;
    std::uint16_t mode;
    // Both rectangles and the mode are read to pass them and not applied: the whole pixel map is
    // drawn at its own size.
    if (!r.rect(t, l, b, rr) || !r.rect(t, l, b, rr) || !r.u16(mode)) {
        *problem = "the pixel copy is cut short";
        return false;
    }
    const int w = pm.right - pm.left;
    // The lambda below reads line[x] for x up to w - 1 from a row of rowBytes bytes, so rowBytes
    // must be at least w. Any padding is unpacked with the row but not drawn.
    if (pm.rowBytes < w) {
        *problem = "the rows are narrower than the pixel map";
        return false;
    }
    if (!rows_fit(r, size, pm, std::size_t(pm.rowBytes), pm.rowBytes >= kPackedMinRowBytes,
                  problem))
        return false;
    Raster& img = pic->image;
    img.width = w;
    img.height = pm.bottom - pm.top;
    img.rgb.assign(std::size_t(img.width) * std::size_t(img.height) * 3, 255);
    return read_rows(
        r, pm, std::size_t(pm.rowBytes), pm.rowBytes >= kPackedMinRowBytes,
        [&](int y, const std::uint8_t* line) {
            std::uint8_t* out = img.rgb.data() + std::size_t(y) * std::size_t(w) * 3;
            for (int x = 0; x < w; ++x, out += 3)
                std::copy_n(colours[line[x]], 3, out);
        },
        problem);
}

bool read_direct(Reader& r, std::size_t size, Picture* pic, std::string* problem) {
    // A direct copy has one more long word before its pixel map; its value is not used.
    std::uint32_t base;
    if (!r.u32(base)) {
        *problem = "the pixel copy is cut short";
        return false;
    }
    PixMap pm;
    if (!read_pixmap(r, pm, problem)) return false;
    if (pm.pixelSize != 32 || (pm.cmpCount != 3 && pm.cmpCount != 4)) {
        *problem = "only 32-bit direct pixel maps are read";
        return false;
    }
    int t, l, b, rr;
    std::uint16_t mode;
    if (!r.rect(t, l, b, rr) || !r.rect(t, l, b, rr) || !r.u16(mode)) {
        *problem = "the pixel copy is cut short";
        return false;
    }
    const int w = pm.right - pm.left;
    const bool planes = pm.packType == 4 || pm.packType == 0;
    // Rows count as packed by component only with pack type 0 or 4 and at least
    // kPackedMinRowBytes; shorter rows are plain four-byte pixels whatever their type.
    const bool unpacked = pm.rowBytes < kPackedMinRowBytes || pm.packType == 1 || !planes;
    if (unpacked && pm.rowBytes < w * 4) {
        *problem = "the rows are narrower than the pixel map";
        return false;
    }
    // Unlike the indexed case, the row length comes from the width, not rowBytes: 100 pixels are
    // 400 bytes unpacked, and packed 300 with three components or 400 with four.
    if (!rows_fit(r, size, pm,
                  unpacked ? std::size_t(w) * 4 : std::size_t(w) * std::size_t(pm.cmpCount),
                  !unpacked, problem))
        return false;
    Raster& img = pic->image;
    img.width = w;
    img.height = pm.bottom - pm.top;
    img.rgb.assign(std::size_t(img.width) * std::size_t(img.height) * 3, 255);
    if (unpacked) {
        // Unpacked pixels: alpha (or pad), red, green, blue.
        return read_rows(
            r, pm, std::size_t(w) * 4, false,
            [&](int y, const std::uint8_t* line) {
                std::uint8_t* out = img.rgb.data() + std::size_t(y) * std::size_t(w) * 3;
                for (int x = 0; x < w; ++x, out += 3)
                    std::copy_n(line + x * 4 + 1, 3, out);
            },
            problem);
    }
    // Packed by component: the row's reds, then greens, then blues (an alpha
    // plane first when there are four).
    const int skip = pm.cmpCount == 4 ? 1 : 0;
    // With w = 100 and four components, pixel 5 takes its red from byte 105, green from 205 and
    // blue from 305; with three, from 5, 105 and 205.
    return read_rows(
        r, pm, std::size_t(w) * std::size_t(pm.cmpCount), true,
        [&](int y, const std::uint8_t* line) {
            std::uint8_t* out = img.rgb.data() + std::size_t(y) * std::size_t(w) * 3;
            for (int x = 0; x < w; ++x, out += 3)
                for (int c = 0; c < 3; ++c)
                    out[c] = line[std::size_t(c + skip) * std::size_t(w) + std::size_t(x)];
        },
        problem);
}

// The picture starts with its size word and frame, then the version opcode.
bool looks_like_picture(const std::uint8_t* p, std::size_t n) {
    // The 14 bytes are the size word (2), the frame (8), the version opcode (2) and its version
    // word (2).
    return n >= 14 && bytes::be16(p + 10) == kVersionOp && bytes::be16(p + 12) == kVersion2;
}

} // namespace

bool read_pict(const std::uint8_t* data, std::size_t size, Picture* pic, std::string* problem) {
    *pic = {};
    // The place after a file header is tried first, then the start of the data, so a bare picture
    // is read too. data and size move together, as Reader and rows_fit count from the picture's
    // start.
    if (size >= kFileHeaderSize &&
        looks_like_picture(data + kFileHeaderSize, size - kFileHeaderSize)) {
        data += kFileHeaderSize;
        size -= kFileHeaderSize;
    } else if (!looks_like_picture(data, size)) {
        *problem = "not a version 2 picture";
        return false;
    }
    Reader r(data, size);
    std::uint16_t sizeWord;
    int top = 0, left = 0, bottom = 0, right = 0;
    // The results can be ignored: looks_like_picture has made sure of 14 bytes, and these reads
    // take 10. The loop then meets the version opcode again as its first.
    r.u16(sizeWord);
    r.rect(top, left, bottom, right);
    bool drawn = false;
    for (;;) {
        r.align();
        std::uint16_t op;
        if (!r.u16(op)) {
            *problem = "the picture ends without its end opcode";
            return false;
        }
        switch (op) {
        case kNopOp:
        case kDefHiliteOp:
            break;
        case kVersionOp:
            // Setting op to 0xFFFF marks data that ran out; the test after the switch turns it
            // into the error.
            if (!r.skip(2)) op = 0xFFFF;
            break;
        case kHeaderOp: {
            std::uint16_t version, reserved;
            std::uint32_t hRes = 0, vRes = 0;
            if (!r.u16(version) || !r.u16(reserved) || !r.u32(hRes) || !r.u32(vRes) ||
                !r.skip(12)) {
                op = 0xFFFF;
                break;
            }
            // hRes is 16.16 fixed point: 0x00480000 is 72.0. A value below 1.0 leaves the
            // resolution as it was.
            if (version == kExtendedVersion && hRes >= (1u << 16))
                pic->resolution = double(hRes) / 65536.0;
            break;
        }
        case kClipOp: {
            std::uint16_t regionSize;
            // The region's size includes its own two bytes: a size of 10 leaves 8 to skip. A size
            // below 2 must be refused first, or the unsigned subtraction would wrap. The clip
            // itself is not applied.
            if (!r.u16(regionSize) || regionSize < 2 || !r.skip(regionSize - 2u)) op = 0xFFFF;
            break;
        }
        case kPackBitsRectOp:
        case kDirectBitsRectOp:
            // There is one raster, and a second copy would replace the first rather than add to
            // it.
            if (drawn) {
                *problem = "more than one pixel copy";
                return false;
            }
            if (!(op == kPackBitsRectOp ? read_indexed(r, size, pic, problem)
                                        : read_direct(r, size, pic, problem)))
                return false;
            drawn = true;
            break;
        case kEndOp:
            // The frame sets the image size only here; after a pixel copy the size is the pixel
            // map's.
            if (!drawn) {
                // An empty page: a white picture of the frame's size.
                const long long w = right - left, h = bottom - top;
                if (w <= 0 || h <= 0 || w > kCoordinateMax || h > kCoordinateMax) {
                    *problem = "the picture has no area";
                    return false;
                }
                if (std::size_t(w * h) > kMaxPixels) {
                    *problem = "the picture is too large to draw";
                    return false;
                }
                pic->image.width = int(w);
                pic->image.height = int(h);
                pic->image.rgb.assign(std::size_t(w * h * 3), 255);
            }
            return true;
        // The length of an unknown opcode's data is not known either, so the walk cannot step over
        // it.
        default:
            *problem = "an opcode this reader does not know";
            return false;
        }
        if (op == 0xFFFF) {
            *problem = "the picture is cut short";
            return false;
        }
    }
}

} // namespace vk::results
