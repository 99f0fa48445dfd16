#include "tools/quirepix/render.h"

#include "tools/quirepix/dither.h"
#include "tools/quirepix/pict_writer.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cstdio> // before jpeglib.h, which needs FILE
#include <jpeglib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace vk::quirepix {

// How a page is cut into bands. Every band has band_rows rows but the last.
struct Layout {
    int page_index = 0;
    fz_matrix ctm = fz_identity;
    int width = 0, height = 0, band_rows = 1, bands = 1;
    bool grey = false;
    int top(int band) const { return band * band_rows; }
    int rows(int band) const { return std::min(band_rows, height - top(band)); }
    std::size_t bytes() const {
        return std::size_t(width) * std::size_t(band_rows) * (grey ? 1 : 3);
    }
};

namespace {

// The tool reports in its own words; MuPDF's running commentary stays out,
// but is counted. MuPDF calls the error callback for every error it raises,
// also for those it then catches and carries on from with only a warning
// (a content stream that cannot be inflated is read as if it ended there):
// a page that raised one while drawing lost part of its content. Warnings
// alone are mostly harmless (a Flate stream without its checksum, a font
// substituted), except in a repaired document, where a page that drew with
// them (a missing object, a broken content stream) is blank or partial.
void count(void* counter, const char*) {
    ++*static_cast<int*>(counter);
}

void silence(fz_context* ctx, int* warnings, int* errors) {
    fz_set_warning_callback(ctx, count, warnings);
    fz_set_error_callback(ctx, count, errors);
}

// The document read through a buffer of its own instead of MuPDF's file
// stream, whose stdio buffer is thrown away at every seek: a page's objects
// and streams are found by seeking back and forth, mostly within a few
// kilobytes, so each seek was a system call and a fresh read. Here a seek
// that lands in what the buffer holds costs nothing, and every read is one
// pread at the stream's own position. The same bytes either way.
constexpr std::size_t kReadBuffer = 16u << 10;

struct FileStream {
    int fd;
    std::int64_t start; // file offset of buffer[0]
    std::size_t filled; // bytes of the file in buffer
    unsigned char buffer[kReadBuffer];
};

int next_from_file(fz_context* ctx, fz_stream* stm, std::size_t) {
    auto* state = static_cast<FileStream*>(stm->state);
    ssize_t n;
    do
        n = ::pread(state->fd, state->buffer, kReadBuffer, off_t(stm->pos));
    while (n < 0 && errno == EINTR);
    if (n < 0) fz_throw(ctx, FZ_ERROR_GENERIC, "read error: %s", std::strerror(errno));
    state->start = stm->pos;
    state->filled = std::size_t(n);
    stm->rp = state->buffer;
    stm->wp = state->buffer + n;
    stm->pos += n;
    if (n == 0) return EOF;
    return *stm->rp++;
}

// fz_seek has made a seek from the current position absolute.
void seek_in_file(fz_context* ctx, fz_stream* stm, std::int64_t offset, int whence) {
    auto* state = static_cast<FileStream*>(stm->state);
    if (whence == SEEK_END) {
        struct stat st {};
        if (::fstat(state->fd, &st) != 0)
            fz_throw(ctx, FZ_ERROR_GENERIC, "cannot seek: %s", std::strerror(errno));
        offset += st.st_size;
    }
    if (offset < 0) fz_throw(ctx, FZ_ERROR_GENERIC, "cannot seek: %s", std::strerror(EINVAL));
    const std::int64_t end = state->start + std::int64_t(state->filled);
    if (offset >= state->start && offset <= end) {
        stm->rp = state->buffer + (offset - state->start);
        stm->wp = state->buffer + state->filled;
        stm->pos = end;
        return;
    }
    stm->pos = offset;
    stm->rp = stm->wp = state->buffer;
    state->start = offset;
    state->filled = 0;
}

void drop_file(fz_context* ctx, void* opaque) {
    auto* state = static_cast<FileStream*>(opaque);
    ::close(state->fd);
    fz_free(ctx, state);
}

fz_stream* open_file(fz_context* ctx, const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fz_throw(ctx, FZ_ERROR_GENERIC, "cannot open %s: %s", path, std::strerror(errno));
    FileStream* state = nullptr;
    fz_var(state);
    fz_try(ctx) {
        state = fz_malloc_struct(ctx, FileStream);
    }
    fz_catch(ctx) {
        ::close(fd);
        fz_rethrow(ctx);
    }
    state->fd = fd;
    fz_stream* stm = fz_new_stream(ctx, state, next_from_file, drop_file);
    stm->seek = seek_in_file;
    return stm;
}

pdf_document* open_document(fz_context* ctx, const char* path) {
    fz_stream* file = open_file(ctx, path);
    pdf_document* doc = nullptr;
    fz_var(doc);
    fz_try(ctx) {
        doc = pdf_open_document_with_stream(ctx, file);
    }
    fz_always(ctx) {
        fz_drop_stream(ctx, file);
    }
    fz_catch(ctx) {
        fz_rethrow(ctx);
    }
    return doc;
}

// RGB band size per render; a page larger than this is drawn band by band
// from a display list, so memory does not grow with the page. The same for
// every run whatever its number of workers: MuPDF's paths come out a
// little differently with the seams elsewhere, and a picture should not
// depend on the machine that drew it.
constexpr std::size_t kBandBytes = 1u << 20;
// A colour page of plain paths and text up to this size is drawn in one
// band (US Letter and A4 up to 85 dpi): every band a path touches flattens
// and strokes it again, and the seams move MuPDF's edges a little, so the
// page comes out as drawn whole, the picture of `mutool draw`, at less
// cost. Such a page needs no pixmap but the band. Fewer, taller bands on a
// larger page were tried: fewer seams, but elsewhere, and some pages came
// out further from the whole page's picture than before.
constexpr std::size_t kPlainPageBytes = 2u << 20;
// A band is dithered and packed this many rows at a time, so the indexed
// rows held are a few kilobytes, not a third of the band.
constexpr int kIndexedRows = 16;

// US Letter, MuPDF's own fallback for a page without a usable media box.
constexpr fz_rect kDefaultMediaBox = {0, 0, 612, 792};

// A loaded page, dropped on every way out of the function that holds it.
// It never lives inside a MuPDF try, whose long jump would skip its
// destructor: the functions with a try get only its plain pointer, or the
// slot to set it in.
class HeldPage {
  public:
    explicit HeldPage(fz_context* ctx) : ctx_(ctx) {}
    ~HeldPage() {
        if (page_) fz_drop_page(ctx_, &page_->super);
    }
    HeldPage(const HeldPage&) = delete;
    HeldPage& operator=(const HeldPage&) = delete;
    pdf_page* get() const { return page_; }
    pdf_page** slot() { return &page_; }

  private:
    fz_context* const ctx_;
    pdf_page* page_ = nullptr;
};

// The page, into *page (kept there even when the rest fails, for its
// holder to drop), and its media box. Each MuPDF try lives in a function of
// its own with nothing but plain C data in it, so no C++ object is skipped
// by its long jump and no local is left stale.
bool load_page(fz_context* ctx, pdf_document* doc, int page_index, pdf_page** page, fz_rect* box,
               fz_matrix* page_ctm) {
    fz_try(ctx) {
        *page = pdf_load_page(ctx, doc, page_index);
        fz_rect media =
            pdf_to_rect(ctx, pdf_dict_get_inheritable(ctx, (*page)->obj, PDF_NAME(MediaBox)));
        if (!fz_is_empty_rect(media)) *box = media;
        fz_rect ignored;
        pdf_page_transform(ctx, *page, &ignored, page_ctm);
    }
    fz_catch(ctx) {
        return false;
    }
    return true;
}

// What the writer recorded so far goes to the sink.
bool hand_out(PictWriter& writer, PictSink* sink, std::string* error) {
    const std::vector<std::uint8_t>& bytes = writer.picture();
    if (!sink->write(bytes.data(), bytes.size(), error)) return false;
    writer.handed_out();
    return true;
}

class HeldList {
  public:
    explicit HeldList(fz_context* ctx) : ctx_(ctx) {}
    ~HeldList() { fz_drop_display_list(ctx_, list_); }
    HeldList(const HeldList&) = delete;
    HeldList& operator=(const HeldList&) = delete;
    fz_display_list* get() const { return list_; }
    fz_display_list** slot() { return &list_; }

  private:
    fz_context* const ctx_;
    fz_display_list* list_ = nullptr;
};

// A JPEG on a page taller than a band is asked for once a band, each time
// for the part of it that band needs, and MuPDF decodes every such part from
// the image's first row down, through a stream that copies each row byte by
// byte. Recorded in a page's list, such an image is one that keeps its own
// decoder where the last part ended, and the rows of that part: each band
// decodes only the rows below the last one, with the decoder set up as
// MuPDF sets it up, so the part it gets is the same pixels, row for row.
// Any other request (another scale, other columns, rows above the kept
// ones), and any image the decoder finds anything wrong with, goes to
// MuPDF's own decoding of the image, which has its own words for it.
struct JpegRows {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr errors;
    jpeg_source_mgr source;
    std::jmp_buf failed;
    bool created = false;
    bool ran_out = false; // the data ended before the image did
};

void jpeg_failed(j_common_ptr cinfo) {
    std::longjmp(static_cast<JpegRows*>(cinfo->client_data)->failed, 1);
}

void jpeg_quiet(j_common_ptr) {}

void jpeg_source_nothing(j_decompress_ptr) {}

boolean jpeg_source_ended(j_decompress_ptr cinfo) {
    static const JOCTET end[2] = {0xFF, JPEG_EOI};
    static_cast<JpegRows*>(cinfo->client_data)->ran_out = true;
    cinfo->src->next_input_byte = end;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}

void jpeg_source_skip(j_decompress_ptr cinfo, long bytes) {
    if (bytes <= 0) return;
    if (std::size_t(bytes) > cinfo->src->bytes_in_buffer) {
        jpeg_source_ended(cinfo);
        return;
    }
    cinfo->src->next_input_byte += bytes;
    cinfo->src->bytes_in_buffer -= std::size_t(bytes);
}

// Starts decoding data at scale l2 as MuPDF's DCT filter does; false when
// the data is not what the image says (its components, its width).
bool jpeg_rows_start(JpegRows* j, const unsigned char* data, std::size_t size, int color_transform,
                     int l2, int components, int width) {
    if (setjmp(j->failed)) return false;
    j->cinfo.err = jpeg_std_error(&j->errors);
    j->errors.error_exit = jpeg_failed;
    j->errors.output_message = jpeg_quiet;
    j->cinfo.client_data = j;
    jpeg_create_decompress(&j->cinfo);
    j->created = true;
    j->source.next_input_byte = data;
    j->source.bytes_in_buffer = size;
    j->source.init_source = jpeg_source_nothing;
    j->source.fill_input_buffer = jpeg_source_ended;
    j->source.skip_input_data = jpeg_source_skip;
    j->source.resync_to_restart = jpeg_resync_to_restart;
    j->source.term_source = jpeg_source_nothing;
    j->cinfo.src = &j->source;
    jpeg_read_header(&j->cinfo, TRUE);
    // Unset, the transform is taken for three components; an Adobe marker
    // says what it is.
    const bool transform = j->cinfo.saw_Adobe_marker ? j->cinfo.Adobe_transform != 0
                           : color_transform == -1   ? j->cinfo.num_components == 3
                                                     : color_transform != 0;
    if (j->cinfo.num_components == 3)
        j->cinfo.jpeg_color_space = transform ? JCS_YCbCr : JCS_RGB;
    else if (j->cinfo.num_components == 4)
        j->cinfo.jpeg_color_space = transform ? JCS_YCCK : JCS_CMYK;
    j->cinfo.scale_num = 8 / (1 << l2);
    j->cinfo.scale_denom = 8;
    jpeg_start_decompress(&j->cinfo);
    return !j->ran_out && j->errors.num_warnings == 0 && j->cinfo.output_components == components &&
           int(j->cinfo.output_width) == width;
}

// The next row into line; false when there is none or the decoder met
// anything wrong.
bool jpeg_rows_read(JpegRows* j, unsigned char* line) {
    if (setjmp(j->failed)) return false;
    if (j->cinfo.output_scanline >= j->cinfo.output_height) return false;
    JSAMPROW row = line;
    return jpeg_read_scanlines(&j->cinfo, &row, 1) == 1 && !j->ran_out &&
           j->errors.num_warnings == 0;
}

// The rows of one row of whole MCUs, as decoded: libjpeg-turbo passes over
// rows exactly from the first of such a group on, and from elsewhere some of
// its versions hand back rows from before the skip.
int jpeg_rows_group(const JpegRows* j) {
    return j->cinfo.max_v_samp_factor * j->cinfo.min_DCT_scaled_size;
}

// Passes over n rows from the first of a group, decoding only what the rows
// after them need; false when they are not there or the decoder met
// anything wrong.
bool jpeg_rows_skip(JpegRows* j, int n) {
    if (setjmp(j->failed)) return false;
    if (j->cinfo.output_scanline + JDIMENSION(n) >= j->cinfo.output_height) return false;
    return jpeg_skip_scanlines(&j->cinfo, JDIMENSION(n)) == JDIMENSION(n) && !j->ran_out &&
           j->errors.num_warnings == 0;
}

void jpeg_rows_end(JpegRows* j) {
    if (!j) return;
    if (j->created) jpeg_destroy_decompress(&j->cinfo);
    delete j;
}

struct KeptRowsImage {
    fz_image super;
    fz_image* original;
    fz_compressed_buffer* buffer;
    JpegRows* decoder; // at decoder_l2, or null
    int decoder_l2;
    bool refused;                // the decoder found the image not as it says
    int next_row;                // the first row the decoder has not given yet
    unsigned char* line;         // one row of the decoder's
    fz_pixmap* last;             // the last part given
    int last_l2, last_x, last_y; // its scale and its first column and row in decoded rows
};

void drop_kept_stream(fz_context* ctx, KeptRowsImage* image) {
    jpeg_rows_end(image->decoder);
    image->decoder = nullptr;
    fz_drop_pixmap(ctx, image->last);
    image->last = nullptr;
}

void drop_kept_rows(fz_context* ctx, fz_image* image_) {
    auto* image = reinterpret_cast<KeptRowsImage*>(image_);
    drop_kept_stream(ctx, image);
    fz_free(ctx, image->line);
    fz_drop_image(ctx, image->original);
}

std::size_t kept_rows_size(fz_context* ctx, fz_image* image) {
    return fz_image_size(ctx, reinterpret_cast<KeptRowsImage*>(image)->original);
}

// Starts the decoder afresh at scale l2; false when it cannot be had here.
bool restart_kept_rows(fz_context* ctx, KeptRowsImage* image, int l2, std::size_t stride,
                       int width) {
    drop_kept_stream(ctx, image);
    fz_free(ctx, image->line);
    image->line = nullptr;
    if (image->refused) return false;
    image->line = static_cast<unsigned char*>(fz_malloc(ctx, stride));
    image->decoder = new (std::nothrow) JpegRows;
    if (!image->decoder) return false;
    image->decoder_l2 = l2;
    image->next_row = 0;
    const fz_buffer* data = image->buffer->buffer;
    if (!jpeg_rows_start(image->decoder, data->data, data->len,
                         image->buffer->params.u.jpeg.color_transform, l2, image->original->n,
                         width)) {
        image->refused = true;
        drop_kept_stream(ctx, image);
        return false;
    }
    return true;
}

// The rows [y, y + h) and columns [x, x + w) of the image decoded at scale
// l2, into a new pixmap; null when they cannot be had here.
fz_pixmap* kept_rows_part(fz_context* ctx, KeptRowsImage* image, int l2, int x, int y, int w,
                          int h) {
    fz_image* const original = image->original;
    const int f = 1 << l2;
    const int stream_w = (original->w + f - 1) >> l2;
    const std::size_t stride = std::size_t(stream_w) * original->n;
    const std::size_t row_bytes = std::size_t(w) * original->n;
    fz_pixmap* const last = image->last;
    const bool same_stream = image->decoder && image->decoder_l2 == l2;
    const bool same_columns = last && image->last_l2 == l2 && image->last_x == x && last->w == w;
    const int read_end = std::min(y + h, image->next_row); // rows wanted that were read
    const bool kept = y >= image->next_row ||
                      (same_columns && y >= image->last_y && read_end <= image->last_y + last->h);
    if (!(same_stream && kept) && !restart_kept_rows(ctx, image, l2, stride, stream_w))
        return nullptr;

    fz_pixmap* part = fz_new_pixmap(ctx, original->colorspace, w, h, nullptr, 0);
    for (int row = y; row < std::min(y + h, image->next_row); ++row)
        std::memcpy(part->samples + std::size_t(row - y) * part->stride,
                    image->last->samples +
                        std::size_t(row - image->last_y) * std::size_t(image->last->stride),
                    row_bytes);
    const auto refuse = [&] {
        image->refused = true;
        fz_drop_pixmap(ctx, part);
        drop_kept_stream(ctx, image);
        return nullptr;
    };
    // The rows above the part are decoded to the next group's first, and
    // passed over from there; whole rows go straight into the part.
    const int group = jpeg_rows_group(image->decoder);
    for (; image->next_row < y && image->next_row % group != 0; ++image->next_row)
        if (!jpeg_rows_read(image->decoder, image->line)) return refuse();
    if (image->next_row < y) {
        if (!jpeg_rows_skip(image->decoder, y - image->next_row)) return refuse();
        image->next_row = y;
    }
    const bool whole_rows = x == 0 && row_bytes == stride;
    for (; image->next_row < y + h; ++image->next_row) {
        unsigned char* to = part->samples + std::size_t(image->next_row - y) * part->stride;
        if (!jpeg_rows_read(image->decoder, whole_rows ? to : image->line)) return refuse();
        if (!whole_rows) std::memcpy(to, image->line + std::size_t(x) * original->n, row_bytes);
    }
    if (original->interpolate)
        part->flags |= FZ_PIXMAP_FLAG_INTERPOLATE;
    else
        part->flags &= ~FZ_PIXMAP_FLAG_INTERPOLATE;
    fz_drop_pixmap(ctx, image->last);
    image->last = fz_keep_pixmap(ctx, part);
    image->last_l2 = l2;
    image->last_x = x;
    image->last_y = y;
    return part;
}

fz_pixmap* kept_rows_pixmap(fz_context* ctx, fz_image* image_, fz_irect* subarea, int w, int h,
                            int* l2factor) {
    auto* image = reinterpret_cast<KeptRowsImage*>(image_);
    fz_image* const original = image->original;
    const int l2 = l2factor ? *l2factor : 0;
    if (subarea && l2 <= 3) {
        // The part as MuPDF cuts it: aligned to the scale, within the image.
        const int f = 1 << l2;
        fz_irect area = *subarea;
        area.x0 &= ~(f - 1);
        area.x1 = std::min((area.x1 + f - 1) & ~(f - 1), original->w);
        area.y0 &= ~(f - 1);
        area.y1 = std::min((area.y1 + f - 1) & ~(f - 1), original->h);
        if (area.x0 >= 0 && area.y0 >= 0 && area.x1 > area.x0 && area.y1 > area.y0) {
            const int x = area.x0 >> l2, y = area.y0 >> l2;
            const int pw = (area.x1 - area.x0 + f - 1) >> l2;
            const int ph = (area.y1 - area.y0 + f - 1) >> l2;
            if (fz_pixmap* part = kept_rows_part(ctx, image, l2, x, y, pw, ph)) {
                *l2factor = 0;
                return part;
            }
        }
    }
    return original->get_pixmap(ctx, original, subarea, w, h, l2factor);
}

// Whether MuPDF would decode the image as a plain stream of 8-bit grey or
// RGB rows, with nothing done to them after: a JPEG that starts as one and
// whose frame gives its height.
bool rows_can_be_kept(fz_context* ctx, fz_image* image) {
    fz_compressed_buffer* buffer = fz_compressed_image_buffer(ctx, image);
    if (!buffer || buffer->params.type != FZ_IMAGE_JPEG || !buffer->buffer) return false;
    if (image->bpc != 8 || (image->n != 1 && image->n != 3) || image->imagemask ||
        image->use_colorkey || image->use_decode || image->decoded || image->scalable ||
        !image->colorspace || fz_colorspace_is_indexed(ctx, image->colorspace))
        return false;
    // MuPDF mends a frame without its height before decoding; such a one
    // stays with MuPDF.
    const unsigned char* s = buffer->buffer->data;
    const unsigned char* e = s + buffer->buffer->len;
    if (buffer->buffer->len < 4 || s[0] != 0xFF || s[1] != 0xD8) return false;
    for (const unsigned char* d = s + 2; s < d && d < e - 9 && d[0] == 0xFF;
         d += (d[2] << 8 | d[3]) + 2) {
        if (d[1] < 0xC0 || (0xC3 < d[1] && d[1] < 0xC9) || 0xCB < d[1]) continue;
        if ((d[5] == 0 && d[6] == 0) || ((d[5] << 8) | d[6]) > image->h) return false;
    }
    return true;
}

// The image as the list is to keep it: a new reference.
fz_image* image_to_keep(fz_context* ctx, fz_image* original) {
    if (!rows_can_be_kept(ctx, original)) return fz_keep_image(ctx, original);
    fz_image* image = fz_new_image_of_size(
        ctx, original->w, original->h, original->bpc, original->colorspace, original->xres,
        original->yres, original->interpolate, original->imagemask, nullptr, nullptr,
        original->mask, sizeof(KeptRowsImage), kept_rows_pixmap, kept_rows_size, drop_kept_rows);
    auto* kept = reinterpret_cast<KeptRowsImage*>(image);
    kept->original = fz_keep_image(ctx, original);
    kept->buffer = fz_compressed_image_buffer(ctx, original);
    // Everything else about it as the original says.
    image->n = original->n;
    image->use_colorkey = original->use_colorkey;
    image->use_decode = original->use_decode;
    image->invert_cmyk_jpeg = original->invert_cmyk_jpeg;
    image->decoded = original->decoded;
    image->scalable = original->scalable;
    image->orientation = original->orientation;
    std::memcpy(image->colorkey, original->colorkey, sizeof image->colorkey);
    std::memcpy(image->decode, original->decode, sizeof image->decode);
    return image;
}

// The images of the page being recorded on this thread, each with the one
// the list keeps for it, so that an image drawn more than once on a page is
// one image there too and MuPDF's store serves its parts as it would the
// original's. Past the table's size an image is kept as it is.
//
// And where each image is drawn, for whether the page's bands can be drawn
// apart: MuPDF keeps the parts of an image it decoded for a band, and a
// later band that finds the whole image there scales it from that instead of
// from its own part, so such a band comes out as drawn after the earlier
// ones only. Every image drawn once, upright, and no band needing most of
// one that another band needs too, no band depends on another.
struct PageImages {
    static constexpr int kMax = 64;
    int count = 0;
    fz_image* originals[kMax];
    fz_image* kept[kMax];
    int draws = 0;
    fz_image* drawn[kMax];
    int height[kMax];
    fz_matrix ctm[kMax];
    bool dependent = false; // bands may depend on the bands before them
    int tiles = 0;          // tiling patterns open
    // A clip, group, soft mask or shading, which the draw device gives a
    // pixmap of its own as large as its part of the band.
    bool layered = false;
    // The list device's own handlers, passed on to.
    decltype(fz_device::fill_image) fill_image;
    decltype(fz_device::fill_image_mask) fill_image_mask;
    decltype(fz_device::clip_image_mask) clip_image_mask;
    decltype(fz_device::begin_tile) begin_tile;
    decltype(fz_device::end_tile) end_tile;
    decltype(fz_device::clip_path) clip_path;
    decltype(fz_device::clip_stroke_path) clip_stroke_path;
    decltype(fz_device::clip_text) clip_text;
    decltype(fz_device::clip_stroke_text) clip_stroke_text;
    decltype(fz_device::fill_shade) fill_shade;
    decltype(fz_device::begin_mask) begin_mask;
    decltype(fz_device::begin_group) begin_group;
};
thread_local PageImages page_images;

void drop_page_images(fz_context* ctx, PageImages& images) {
    for (int i = 0; i < images.count; ++i)
        fz_drop_image(ctx, images.kept[i]);
    images.count = 0;
}

void note_drawn(PageImages& images, fz_image* image, fz_matrix ctm) {
    if (images.tiles > 0 || images.draws == PageImages::kMax) {
        images.dependent = true;
        return;
    }
    for (int i = 0; i < images.draws; ++i)
        if (images.drawn[i] == image) images.dependent = true;
    images.drawn[images.draws] = image;
    images.height[images.draws] = image->h;
    images.ctm[images.draws++] = ctm;
}

// A new reference to what the list is to keep for original.
fz_image* image_for_list(fz_context* ctx, PageImages& images, fz_image* original) {
    for (int i = 0; i < images.count; ++i)
        if (images.originals[i] == original) return fz_keep_image(ctx, images.kept[i]);
    if (images.count == PageImages::kMax) return fz_keep_image(ctx, original);
    fz_image* image = image_to_keep(ctx, original);
    images.originals[images.count] = original; // kept alive by kept[]
    images.kept[images.count++] = fz_keep_image(ctx, image);
    return image;
}

void fill_kept_image(fz_context* ctx, fz_device* dev, fz_image* original, fz_matrix ctm,
                     float alpha, fz_color_params params) {
    note_drawn(page_images, original, ctm);
    fz_image* image = image_for_list(ctx, page_images, original);
    fz_try(ctx) {
        page_images.fill_image(ctx, dev, image, ctm, alpha, params);
    }
    fz_always(ctx) {
        fz_drop_image(ctx, image);
    }
    fz_catch(ctx) {
        fz_rethrow(ctx);
    }
}

void fill_noted_image_mask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm,
                           fz_colorspace* space, const float* colour, float alpha,
                           fz_color_params params) {
    note_drawn(page_images, image, ctm);
    page_images.fill_image_mask(ctx, dev, image, ctm, space, colour, alpha, params);
}

void clip_noted_image_mask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm,
                           fz_rect scissor) {
    note_drawn(page_images, image, ctm);
    page_images.clip_image_mask(ctx, dev, image, ctm, scissor);
}

int begin_noted_tile(fz_context* ctx, fz_device* dev, fz_rect area, fz_rect view, float xstep,
                     float ystep, fz_matrix ctm, int id) {
    ++page_images.tiles;
    return page_images.begin_tile(ctx, dev, area, view, xstep, ystep, ctm, id);
}

void end_noted_tile(fz_context* ctx, fz_device* dev) {
    --page_images.tiles;
    page_images.end_tile(ctx, dev);
}

void clip_noted_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd,
                     fz_matrix ctm, fz_rect scissor) {
    page_images.layered = true;
    page_images.clip_path(ctx, dev, path, even_odd, ctm, scissor);
}

void clip_noted_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path,
                            const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
    page_images.layered = true;
    page_images.clip_stroke_path(ctx, dev, path, stroke, ctm, scissor);
}

void clip_noted_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm,
                     fz_rect scissor) {
    page_images.layered = true;
    page_images.clip_text(ctx, dev, text, ctm, scissor);
}

void clip_noted_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text,
                            const fz_stroke_state* stroke, fz_matrix ctm, fz_rect scissor) {
    page_images.layered = true;
    page_images.clip_stroke_text(ctx, dev, text, stroke, ctm, scissor);
}

void fill_noted_shade(fz_context* ctx, fz_device* dev, fz_shade* shade, fz_matrix ctm, float alpha,
                      fz_color_params params) {
    page_images.layered = true;
    page_images.fill_shade(ctx, dev, shade, ctm, alpha, params);
}

void begin_noted_mask(fz_context* ctx, fz_device* dev, fz_rect area, int luminosity,
                      fz_colorspace* space, const float* backdrop, fz_color_params params) {
    page_images.layered = true;
    page_images.begin_mask(ctx, dev, area, luminosity, space, backdrop, params);
}

void begin_noted_group(fz_context* ctx, fz_device* dev, fz_rect area, fz_colorspace* space,
                       int isolated, int knockout, int blend, float alpha) {
    page_images.layered = true;
    page_images.begin_group(ctx, dev, area, space, isolated, knockout, blend, alpha);
}

// Whether the page last recorded on this thread is plain paths and text
// alone: nothing drawn there takes more than the band.
bool page_is_plain() {
    const PageImages& images = page_images;
    return images.draws == 0 && !images.dependent && !images.layered;
}

// Whether every band of the page last recorded on this thread comes out
// the same drawn on its own as drawn after the bands above it: no image
// drawn twice, in a pattern or turned, and none that one band needs most of
// while another needs some of it (with room for the rows MuPDF adds around
// a part for its scaling).
bool bands_independent(const Layout& layout) {
    const PageImages& images = page_images;
    if (images.dependent) return false;
    for (int i = 0; i < images.draws; ++i) {
        const fz_matrix m = fz_concat(images.ctm[i], layout.ctm);
        if (std::fabs(m.b) > 1e-4f || std::fabs(m.c) > 1e-4f) return false;
        const fz_rect r = fz_transform_rect(fz_unit_rect, m);
        const int first =
            std::clamp(int(std::floor(r.y0 - 2)) / layout.band_rows, 0, layout.bands - 1);
        const int last =
            std::clamp(int(std::ceil(r.y1 + 2)) / layout.band_rows, 0, layout.bands - 1);
        if (first == last) continue;
        const float rows = std::max(1.0f, r.y1 - r.y0);
        const float height = float(images.height[i]);
        for (int band = first; band <= last; ++band) {
            const float top = std::max(r.y0, float(layout.top(band)));
            const float bottom = std::min(r.y1, float(layout.top(band) + layout.rows(band)));
            if (std::max(0.0f, bottom - top) / rows * height + 8 >= 0.8f * height) return false;
        }
    }
    return true;
}

// Keeps the device's handler in saved and puts ours in its place.
template <class Handler> void hook(Handler& saved, Handler& slot, Handler ours) {
    saved = slot;
    slot = ours;
}

// The list device, its images noted and kept by the page.
void note_images(fz_device* dev) {
    PageImages& images = page_images;
    images.draws = images.tiles = 0;
    images.dependent = images.layered = false;
    hook(images.fill_image, dev->fill_image, fill_kept_image);
    hook(images.fill_image_mask, dev->fill_image_mask, fill_noted_image_mask);
    hook(images.clip_image_mask, dev->clip_image_mask, clip_noted_image_mask);
    hook(images.begin_tile, dev->begin_tile, begin_noted_tile);
    hook(images.end_tile, dev->end_tile, end_noted_tile);
    hook(images.clip_path, dev->clip_path, clip_noted_path);
    hook(images.clip_stroke_path, dev->clip_stroke_path, clip_noted_stroke_path);
    hook(images.clip_text, dev->clip_text, clip_noted_text);
    hook(images.clip_stroke_text, dev->clip_stroke_text, clip_noted_stroke_text);
    hook(images.fill_shade, dev->fill_shade, fill_noted_shade);
    hook(images.begin_mask, dev->begin_mask, begin_noted_mask);
    hook(images.begin_group, dev->begin_group, begin_noted_group);
}

// A page taller than one band is recorded once as a display list, and
// noted on the way whether anything on it has colour. A page without is
// drawn in grey levels, a third of the bytes: three times the rows a band,
// so the list is replayed a third as often, and a third of the memory
// traffic for drawing and dither alike.
bool record_page(fz_context* ctx, fz_page* page, fz_display_list** list, int* colour,
                 std::string* error) {
    fz_device* dev = nullptr;
    fz_device* test = nullptr;
    fz_var(dev);
    fz_var(test);
    fz_try(ctx) {
        *list = fz_new_display_list(ctx, fz_bound_page(ctx, page));
        dev = fz_new_list_device(ctx, *list);
        note_images(dev);
        // Threshold 0: only colours with every channel equal are grey.
        test = fz_new_test_device(ctx, colour, 0.0f, 0, dev);
        fz_run_page(ctx, page, test, fz_identity, nullptr);
        fz_close_device(ctx, test);
        fz_close_device(ctx, dev);
    }
    fz_always(ctx) {
        fz_drop_device(ctx, test);
        fz_drop_device(ctx, dev);
        drop_page_images(ctx, page_images);
    }
    fz_catch(ctx) {
        if (error && error->empty()) *error = fz_caught_message(ctx);
        return false;
    }
    return true;
}

// One band of the page, from its list when it has one, into pixels.
bool draw_band(fz_context* ctx, fz_display_list* list, fz_page* page, const Layout& layout,
               int band_index, std::uint8_t* pixels, std::string* error) {
    const fz_irect area = fz_make_irect(0, layout.top(band_index), layout.width,
                                        layout.top(band_index) + layout.rows(band_index));
    fz_pixmap* band = nullptr;
    fz_device* dev = nullptr;
    fz_var(band);
    fz_var(dev);
    fz_try(ctx) {
        band = fz_new_pixmap_with_bbox_and_data(
            ctx, layout.grey ? fz_device_gray(ctx) : fz_device_rgb(ctx), area, nullptr, 0, pixels);
        fz_clear_pixmap_with_value(ctx, band, 255);
        dev = fz_new_draw_device(ctx, fz_identity, band);
        if (list)
            fz_run_display_list(ctx, list, dev, layout.ctm, fz_rect_from_irect(area), nullptr);
        else
            fz_run_page(ctx, page, dev, layout.ctm, nullptr);
        fz_close_device(ctx, dev);
    }
    fz_always(ctx) {
        fz_drop_device(ctx, dev);
        fz_drop_pixmap(ctx, band);
    }
    fz_catch(ctx) {
        if (error && error->empty()) *error = fz_caught_message(ctx);
        return false;
    }
    return true;
}

// Bands drawn ahead of the dither that one page holds at once: their
// pixels wait there, so a page never holds all of its own.
constexpr int kBandsAhead = 2;

} // namespace

struct SharedPage {
    enum class Band { open, drawing, drawn, left }; // left: a helper gave it back
    Layout layout;
    std::vector<Band> bands;
    std::vector<std::vector<std::uint8_t>> pixels; // of the drawn bands
    std::vector<std::vector<std::uint8_t>> spare;
    int held = 0;         // bands claimed or drawn ahead of the dither
    int helpers = 0;      // workers attached to the page
    bool closed = false;  // no band is handed out any more
    bool refused = false; // a helper could not record the page: the worker draws the rest

    explicit SharedPage(const Layout& l)
        : layout(l), bands(std::size_t(l.bands), Band::open), pixels(std::size_t(l.bands)) {}
    int first_open(int from) const {
        for (int i = from; i < layout.bands; ++i)
            if (bands[std::size_t(i)] == Band::open) return i;
        return -1;
    }
    bool wants_help() const {
        return !closed && !refused && held < kBandsAhead && first_open(0) >= 0;
    }
    // With the lock held: the next band for a helper, -1 when none.
    int claim(std::vector<std::uint8_t>& buffer) {
        if (!wants_help()) return -1;
        const int band = first_open(0);
        bands[std::size_t(band)] = Band::drawing;
        ++held;
        if (buffer.size() < layout.bytes() && !spare.empty()) {
            buffer = std::move(spare.back());
            spare.pop_back();
        }
        buffer.resize(layout.bytes());
        return band;
    }
};

bool BandBoard::has_work() const {
    return offered() != nullptr;
}

SharedPage* BandBoard::offered() const {
    for (SharedPage* page : pages_)
        if (page->wants_help()) return page;
    return nullptr;
}

namespace {

struct BandJob {
    fz_context* ctx;
    pdf_page* page;
    fz_matrix ctm;
    int width, height, band_rows;
    Ditherer* ditherer;
    PictWriter* writer;
    PictSink* sink;             // may be null
    std::uint8_t* rgb_band;     // width x band_rows x 3
    std::uint8_t* indexed_rows; // width x kIndexedRows
};

// A band's pixels dithered, packed and handed on.
bool emit_band(const BandJob& job, const std::uint8_t* samples, bool grey, int rows,
               std::string* error) {
    const std::size_t stride = std::size_t(job.width) * (grey ? 1 : 3);
    for (int done = 0; done < rows; done += kIndexedRows) {
        const int some = std::min(kIndexedRows, rows - done);
        const std::uint8_t* from = samples + std::size_t(done) * stride;
        if (grey)
            job.ditherer->dither_grey_rows(from, stride, some, job.indexed_rows,
                                           std::size_t(job.width));
        else
            job.ditherer->dither_rows(from, stride, some, job.indexed_rows, std::size_t(job.width));
        if (!job.writer->write_rows(job.indexed_rows, std::size_t(job.width), some, error)) {
            if (error->empty()) *error = "the picture refused a band";
            return false;
        }
    }
    if (job.sink && !hand_out(*job.writer, job.sink, error)) {
        if (error->empty()) *error = "the picture refused a band";
        return false;
    }
    return true;
}

// A page's bands on the board while its worker draws them; taken off, and
// its helpers gone, when it goes.
class OfferedPage {
  public:
    enum class Step { take, draw, draw_ahead };

    OfferedPage(std::mutex& mutex, std::condition_variable& changed,
                std::condition_variable& band_done, std::vector<SharedPage*>& pages,
                const Layout& layout)
        : mutex_(mutex), changed_(changed), band_done_(band_done), pages_(pages), page_(layout) {
        {
            std::lock_guard lock(mutex_);
            pages_.push_back(&page_);
        }
        changed_.notify_all();
    }
    ~OfferedPage() {
        std::unique_lock lock(mutex_);
        page_.closed = true;
        pages_.erase(std::find(pages_.begin(), pages_.end(), &page_));
        band_done_.wait(lock, [&] { return page_.helpers == 0; });
    }
    OfferedPage(const OfferedPage&) = delete;
    OfferedPage& operator=(const OfferedPage&) = delete;

    // What to do for band next, the one the dither wants: take its pixels
    // from a helper, draw it, or, while a helper draws it, draw band ahead
    // into pixels.
    Step next(int band, int& ahead, std::vector<std::uint8_t>& pixels) {
        std::unique_lock lock(mutex_);
        for (;;) {
            SharedPage::Band& state = page_.bands[std::size_t(band)];
            if (state == SharedPage::Band::drawn) {
                pixels = std::move(page_.pixels[std::size_t(band)]);
                return Step::take;
            }
            if (state != SharedPage::Band::drawing) {
                state = SharedPage::Band::drawing;
                return Step::draw;
            }
            ahead = page_.first_open(band + 1);
            if (ahead >= 0 && page_.held < kBandsAhead) {
                page_.bands[std::size_t(ahead)] = SharedPage::Band::drawing;
                ++page_.held;
                take_spare(pixels);
                return Step::draw_ahead;
            }
            band_done_.wait(lock);
        }
    }
    void drawn_ahead(int band, std::vector<std::uint8_t>&& pixels) {
        std::lock_guard lock(mutex_);
        page_.bands[std::size_t(band)] = SharedPage::Band::drawn;
        page_.pixels[std::size_t(band)] = std::move(pixels);
    }
    // The pixels of a band taken or drawn ahead, dithered.
    void dithered(std::vector<std::uint8_t>&& pixels) {
        {
            std::lock_guard lock(mutex_);
            page_.spare.push_back(std::move(pixels));
            --page_.held;
        }
        changed_.notify_all();
    }

  private:
    void take_spare(std::vector<std::uint8_t>& pixels) {
        if (!page_.spare.empty()) {
            pixels = std::move(page_.spare.back());
            page_.spare.pop_back();
        }
        pixels.resize(page_.layout.bytes());
    }

    std::mutex& mutex_;
    std::condition_variable& changed_;
    std::condition_variable& band_done_;
    std::vector<SharedPage*>& pages_;
    SharedPage page_;
};

// Draws the page band by band, dithers each band and hands its rows to the
// writer. Offered, the bands other workers draw come back here to be
// dithered in their order.
bool draw_bands(const BandJob& job, Layout layout, fz_display_list* list, OfferedPage* offered,
                std::string* error) {
    std::vector<std::uint8_t> pixels;
    for (int band = 0; band < layout.bands; ++band) {
        int ahead = -1;
        OfferedPage::Step step = OfferedPage::Step::draw;
        while (offered &&
               (step = offered->next(band, ahead, pixels)) == OfferedPage::Step::draw_ahead) {
            if (!draw_band(job.ctx, list, &job.page->super, layout, ahead, pixels.data(), error))
                return false;
            offered->drawn_ahead(ahead, std::move(pixels));
        }
        const bool mine = step == OfferedPage::Step::draw;
        if (mine && !draw_band(job.ctx, list, &job.page->super, layout, band, job.rgb_band, error))
            return false;
        if (!emit_band(job, mine ? job.rgb_band : pixels.data(), layout.grey, layout.rows(band),
                       error))
            return false;
        if (!mine) offered->dithered(std::move(pixels));
    }
    return true;
}

// The system allocator, counting what it holds for one context, so that a
// reader is reopened when it holds much rather than after so many pages.
void* counted_malloc(void* user, std::size_t size) {
    void* block = std::malloc(size);
    if (block) static_cast<std::size_t*>(user)[0] += malloc_usable_size(block);
    return block;
}

void counted_free(void* user, void* block) {
    if (block) static_cast<std::size_t*>(user)[0] -= malloc_usable_size(block);
    std::free(block);
}

void* counted_realloc(void* user, void* old, std::size_t size) {
    if (size == 0) { // glibc's realloc would free it
        counted_free(user, old);
        return nullptr;
    }
    const std::size_t before = old ? malloc_usable_size(old) : 0;
    void* block = std::realloc(old, size);
    if (block) static_cast<std::size_t*>(user)[0] += malloc_usable_size(block) - before;
    return block;
}

} // namespace

PdfReader::PdfReader(const std::string& path, std::size_t store_bytes) : path_(path) {
    const fz_alloc_context counted = {&held_, counted_malloc, counted_realloc, counted_free};
    if (!(ctx_ = fz_new_context(&counted, nullptr, store_bytes))) {
        open_error_ = "MuPDF could not start";
        return;
    }
    silence(ctx_, &warnings_, &errors_);
    open();
}

void PdfReader::open() {
    pdf_document* doc = nullptr;
    fz_var(doc);
    fz_try(ctx_) {
        doc = open_document(ctx_, path_.c_str());
        if (pdf_needs_password(ctx_, doc) && !pdf_authenticate_password(ctx_, doc, ""))
            fz_throw(ctx_, FZ_ERROR_GENERIC, "the document is encrypted and needs a password");
        page_count_ = pdf_count_pages(ctx_, doc);
    }
    fz_catch(ctx_) {
        open_error_ = fz_caught_message(ctx_);
        if (open_error_.empty()) open_error_ = "unknown error";
        pdf_drop_document(ctx_, doc);
        doc = nullptr;
    }
    doc_ = doc;
    pages_since_open_ = 0;
    if (doc_) map_page_tree();
    held_at_open_ = held_;
}

// Without the map, finding page N parses every page object before it, and
// each one stays parsed until the next reopen: in a long flat page tree
// that is most of the tree in every thread. The map is built once an open;
// the objects its walk parsed are dropped again, so a page parses only its
// own. A tree the map cannot be built from is walked as before.
void PdfReader::map_page_tree() {
    int mapped = 0;
    fz_var(mapped);
    fz_try(ctx_) {
        pdf_load_page_tree(ctx_, doc_);
        mapped = 1;
        pdf_clear_xref(ctx_, doc_);
    }
    fz_catch(ctx_) {}
    tree_mapped_ = mapped != 0;
}

void PdfReader::close() {
    if (tree_mapped_) pdf_drop_page_tree(ctx_, doc_);
    tree_mapped_ = false;
    pdf_drop_document(ctx_, doc_);
    doc_ = nullptr;
}

void PdfReader::reopen() {
    close();
    fz_empty_store(ctx_);
    const int pages = page_count_;
    open();
    if (doc_ && page_count_ != pages) { // the file changed under us
        close();
        open_error_ = "the document changed while it was read";
    }
    page_count_ = pages;
}

PdfReader::~PdfReader() {
    if (ctx_) {
        close();
        fz_drop_context(ctx_);
    }
}

bool PdfReader::is_open(std::string* error) const {
    if (doc_) return true;
    if (error) *error = open_error_;
    return false;
}

namespace {

// The declared length of a content stream or of an array of them.
std::size_t content_size(fz_context* ctx, pdf_obj* contents) {
    std::size_t size = 0;
    fz_var(size);
    fz_try(ctx) {
        if (pdf_is_array(ctx, contents)) {
            for (int i = 0, n = pdf_array_len(ctx, contents); i < n; ++i)
                size += std::size_t(std::max(
                    0, pdf_dict_get_int(ctx, pdf_array_get(ctx, contents, i), PDF_NAME(Length))));
        } else {
            size = std::size_t(std::max(0, pdf_dict_get_int(ctx, contents, PDF_NAME(Length))));
        }
    }
    fz_catch(ctx) {
        size = 0;
    }
    return size;
}

pdf_obj* page_contents(fz_context* ctx, pdf_document* doc, int page_index) {
    pdf_obj* contents = nullptr;
    fz_var(contents);
    fz_try(ctx) {
        contents = pdf_dict_get(ctx, pdf_lookup_page_obj(ctx, doc, page_index), PDF_NAME(Contents));
    }
    fz_catch(ctx) {
        contents = nullptr;
    }
    return contents;
}

} // namespace

std::vector<std::size_t> PdfReader::content_sizes() {
    std::vector<std::size_t> sizes(std::size_t(std::max(0, page_count_)), 0);
    if (!doc_) return sizes;
    for (int i = 0; i < page_count_; ++i)
        if (pdf_obj* contents = page_contents(ctx_, doc_, i))
            sizes[std::size_t(i)] = content_size(ctx_, contents);
    // The page objects parsed for it are not this reader's pages to draw.
    fz_try(ctx_) {
        pdf_clear_xref(ctx_, doc_);
    }
    fz_catch(ctx_) {}
    return sizes;
}

namespace {

bool empty_dict(fz_context* ctx, pdf_obj* dict) {
    return !pdf_is_dict(ctx, dict) || pdf_dict_len(ctx, dict) == 0;
}

// A font drawn from the reader's own faces: not embedded, not Type 3.
bool built_in_font(fz_context* ctx, pdf_obj* font) {
    if (pdf_name_eq(ctx, pdf_dict_get(ctx, font, PDF_NAME(Subtype)), PDF_NAME(Type3))) return false;
    if (pdf_name_eq(ctx, pdf_dict_get(ctx, font, PDF_NAME(Subtype)), PDF_NAME(Type0)))
        font = pdf_array_get(ctx, pdf_dict_get(ctx, font, PDF_NAME(DescendantFonts)), 0);
    pdf_obj* descriptor = pdf_dict_get(ctx, font, PDF_NAME(FontDescriptor));
    return !pdf_dict_get(ctx, descriptor, PDF_NAME(FontFile)) &&
           !pdf_dict_get(ctx, descriptor, PDF_NAME(FontFile2)) &&
           !pdf_dict_get(ctx, descriptor, PDF_NAME(FontFile3));
}

// Resources that draw paths and text alone: no image or form, pattern,
// shading or soft mask, and only built-in fonts (fonts_seen: the font
// objects already found to be built in).
bool light_resources(fz_context* ctx, pdf_obj* resources, std::vector<int>& fonts_seen) {
    if (!empty_dict(ctx, pdf_dict_get(ctx, resources, PDF_NAME(XObject))) ||
        !empty_dict(ctx, pdf_dict_get(ctx, resources, PDF_NAME(Pattern))) ||
        !empty_dict(ctx, pdf_dict_get(ctx, resources, PDF_NAME(Shading))))
        return false;
    pdf_obj* states = pdf_dict_get(ctx, resources, PDF_NAME(ExtGState));
    for (int i = 0, n = pdf_dict_len(ctx, states); i < n; ++i)
        if (pdf_is_dict(ctx, pdf_dict_get(ctx, pdf_dict_get_val(ctx, states, i), PDF_NAME(SMask))))
            return false;
    pdf_obj* fonts = pdf_dict_get(ctx, resources, PDF_NAME(Font));
    for (int i = 0, n = pdf_dict_len(ctx, fonts); i < n; ++i) {
        pdf_obj* font = pdf_dict_get_val(ctx, fonts, i);
        const int num = pdf_to_num(ctx, font);
        if (num > 0 && std::find(fonts_seen.begin(), fonts_seen.end(), num) != fonts_seen.end())
            continue;
        if (!built_in_font(ctx, font)) return false;
        if (num > 0) fonts_seen.push_back(num);
    }
    return true;
}

} // namespace

bool PdfReader::pages_are_light() {
    if (!doc_) return false;
    bool light = true;
    fz_var(light);
    std::vector<int> fonts_seen; // outside the try, which may jump past its end
    fz_try(ctx_) {
        for (int i = 0; light && i < page_count_; ++i) {
            pdf_obj* page = pdf_lookup_page_obj(ctx_, doc_, i);
            light = pdf_array_len(ctx_, pdf_dict_get(ctx_, page, PDF_NAME(Annots))) == 0 &&
                    light_resources(ctx_, pdf_dict_get_inheritable(ctx_, page, PDF_NAME(Resources)),
                                    fonts_seen);
        }
    }
    fz_catch(ctx_) {
        light = false;
    }
    return light;
}

PageResult PdfReader::render_page(int page_index, int resolution, const Variant& variant,
                                  PictSink* sink, BandBoard* board) {
    // Repeated warnings are held back until flushed; flushed here so that
    // each page is charged with its own.
    if (!doc_) {
        PageResult failed;
        failed.message =
            "page " + std::to_string(page_index + 1) + " could not be read: " + open_error_;
        return failed;
    }
    ++pages_since_open_;
    fz_flush_warnings(ctx_);
    warnings_ = errors_ = 0;
    PageResult result = draw_page(page_index, resolution, variant, sink, board);
    fz_flush_warnings(ctx_);
    const bool lost_content = errors_ > 0 && result.kind == PageResult::Kind::picture;
    const bool troubled = warnings_ + errors_ > 0 || result.kind == PageResult::Kind::failed;
    // A document may be repaired only once a broken object is met, so this
    // is asked after the page.
    if (lost_content ||
        (troubled && result.kind != PageResult::Kind::refused && pdf_was_repaired(ctx_, doc_))) {
        result.kind = PageResult::Kind::damaged;
        std::vector<std::uint8_t>().swap(result.picture);
        result.message = "page " + std::to_string(page_index + 1) + " of a damaged document";
    }
    return result;
}

PageResult PdfReader::draw_page(int page_index, int resolution, const Variant& variant,
                                PictSink* sink, BandBoard* board) {
    PageResult result;
    const unsigned page_number = unsigned(page_index) + 1;

    HeldPage page(ctx_);
    fz_rect box = kDefaultMediaBox;
    fz_matrix page_ctm = fz_identity;
    if (!load_page(ctx_, doc_, page_index, page.slot(), &box, &page_ctm)) {
        result.message = "page " + std::to_string(page_number) +
                         " could not be read: " + fz_caught_message(ctx_);
        return result;
    }

    // The pixel size as the page box and resolution give it: the product in
    // single precision, the division in double, truncated toward zero.
    const float box_width = box.x1 - box.x0, box_height = box.y1 - box.y0;
    const double wide = double(box_width * float(resolution)) / 72.0;
    const double high = double(box_height * float(resolution)) / 72.0;
    const long long width = std::isfinite(wide) ? (long long)std::fmin(wide, 1e9) : 0;
    const long long height = std::isfinite(high) ? (long long)std::fmin(high, 1e9) : 0;
    if (std::string problem = picture_size_problem(width, height); !problem.empty()) {
        result.kind = PageResult::Kind::refused;
        result.message = "page " + std::to_string(page_number) + " would be " +
                         std::to_string(width) + " x " + std::to_string(height) + " pixels at " +
                         std::to_string(resolution) + " dpi: " + problem;
        return result;
    }
    if ((width == 0 || height == 0) && variant.refuse_empty_frame) {
        result.kind = PageResult::Kind::empty_frame;
        return result;
    }

    PictWriter writer;
    if (sink) writer.stream();
    std::string error;
    if (!writer.write_header(int(width), int(height), resolution, &error)) {
        result.kind = PageResult::Kind::refused;
        result.message = "page " + std::to_string(page_number) + ": " + error;
        return result;
    }

    // PDF space to pixels: the media box's lower left corner goes to the
    // image's lower left, so a fraction of a pixel lost to truncation comes
    // off the top and right, as when drawing upward from a window's bottom.
    float sx = float(resolution) / 72.0f, sy = sx;
    if (variant.scale_each_axis && width > 0 && height > 0) {
        sx = float(width) / box_width;
        sy = float(height) / box_height;
    }
    const fz_matrix to_pixels = {sx, 0, 0, -sy, -box.x0 * sx, float(height) + box.y0 * sy};
    const fz_matrix ctm = fz_concat(fz_invert_matrix(page_ctm), to_pixels);

    // The end opcode, and the picture handed over.
    const auto finish = [&] {
        if (!writer.write_trailer(&error) ||
            (sink && (!hand_out(writer, sink, &error) ||
                      !sink->put_size_word(writer.size_word(), &error)))) {
            result.message = "page " + std::to_string(page_number) + ": " + error;
            return;
        }
        result.kind = PageResult::Kind::picture;
        if (!sink) result.picture = writer.take_picture();
    };
    if (width == 0 || height == 0) { // an empty picture: nothing to draw
        finish();
        return result;
    }
    const int band_rows = int(
        std::max<long long>(1, std::min<long long>(height, kBandBytes / (std::size_t(width) * 3))));
    HeldList list(ctx_);
    int colour = 1;
    if (band_rows < height &&
        !record_page(ctx_, &page.get()->super, list.slot(), &colour, &error)) {
        result.message = "page " + std::to_string(page_number) + " could not be drawn: " + error;
        return result;
    }
    Layout layout;
    layout.page_index = page_index;
    layout.ctm = ctm;
    layout.width = int(width);
    layout.height = int(height);
    layout.grey = list.get() && !colour;
    layout.band_rows = layout.grey ? std::min(int(height), 3 * band_rows) : band_rows;
    if (list.get() && !layout.grey && width * height * 3 <= (long long)kPlainPageBytes &&
        page_is_plain())
        layout.band_rows = int(height);
    layout.bands = (layout.height + layout.band_rows - 1) / layout.band_rows;
    Ditherer ditherer{int(width)};
    rgb_band_.resize(std::max(layout.bytes(), std::size_t(width) * std::size_t(band_rows) * 3));
    indexed_rows_.resize(std::size_t(width) * kIndexedRows);
    const BandJob job{ctx_,      page.get(), ctm,  int(width),       int(height),         band_rows,
                      &ditherer, &writer,    sink, rgb_band_.data(), indexed_rows_.data()};
    std::optional<OfferedPage> offered;
    if (board && list.get() && layout.bands > 1 && !pdf_was_repaired(ctx_, doc_) &&
        bands_independent(layout))
        offered.emplace(board->mutex_, board->changed_, board->band_done_, board->pages_, layout);
    const bool drawn = draw_bands(job, layout, list.get(), offered ? &*offered : nullptr, &error);
    offered.reset();
    if (!drawn) {
        result.message = "page " + std::to_string(page_number) + " could not be drawn: " + error;
        return result;
    }
    finish();
    return result;
}

bool PdfReader::clean() const {
    return errors_ == 0 && (warnings_ == 0 || !pdf_was_repaired(ctx_, doc_));
}

// A helper draws only what the page's worker would have drawn alike: the
// page recorded, and each band drawn, without an error (nor a warning in a
// repaired document). A band that was not is given back, and the page's
// worker draws it, and meets the trouble, itself. A repaired document's
// pages are drawn by their workers alone.
bool PdfReader::help(BandBoard& board) {
    if (!doc_) return false;
    SharedPage* shared;
    Layout layout;
    {
        std::lock_guard lock(board.mutex_);
        if (!(shared = board.offered())) return false;
        ++shared->helpers;
        layout = shared->layout;
    }
    const auto leave = [&](bool refuse) {
        {
            std::lock_guard lock(board.mutex_);
            --shared->helpers;
            if (refuse) shared->refused = true;
        }
        board.band_done_.notify_all();
    };
    ++pages_since_open_;
    fz_flush_warnings(ctx_);
    warnings_ = errors_ = 0;
    HeldPage page(ctx_);
    HeldList list(ctx_);
    fz_rect box = kDefaultMediaBox;
    fz_matrix page_ctm = fz_identity;
    int colour = 1;
    std::string error;
    const bool recorded = load_page(ctx_, doc_, layout.page_index, page.slot(), &box, &page_ctm) &&
                          record_page(ctx_, &page.get()->super, list.slot(), &colour, &error);
    fz_flush_warnings(ctx_);
    if (!recorded || !clean() || pdf_was_repaired(ctx_, doc_)) {
        leave(true);
        return false;
    }
    bool drew = false;
    for (;;) {
        // The first band goes into this worker's own band buffer, idle now.
        std::vector<std::uint8_t> pixels = std::move(rgb_band_);
        rgb_band_.clear();
        int band;
        {
            std::lock_guard lock(board.mutex_);
            band = shared->claim(pixels);
        }
        if (band < 0) {
            rgb_band_ = std::move(pixels);
            break;
        }
        warnings_ = errors_ = 0;
        const bool drawn =
            draw_band(ctx_, list.get(), nullptr, layout, band, pixels.data(), &error);
        fz_flush_warnings(ctx_);
        {
            std::lock_guard lock(board.mutex_);
            if (drawn && clean()) {
                shared->bands[std::size_t(band)] = SharedPage::Band::drawn;
                shared->pixels[std::size_t(band)] = std::move(pixels);
            } else {
                shared->bands[std::size_t(band)] = SharedPage::Band::left;
                shared->spare.push_back(std::move(pixels));
                --shared->held;
            }
        }
        board.band_done_.notify_all();
        drew = true;
    }
    leave(false);
    return drew;
}

} // namespace vk::quirepix
