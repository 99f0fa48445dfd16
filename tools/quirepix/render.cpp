#include "tools/quirepix/render.h"

#include "tools/quirepix/dither.h"
#include "tools/quirepix/pict_writer.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vk::quirepix {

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

// Draws the page band by band, dithers each band and hands its rows to the
// writer. A page taller than one band is recorded once as a display list,
// and noted on the way whether anything on it has colour. A page without
// is drawn in grey levels, a third of the bytes: three times the rows a
// band, so the list is replayed a third as often, and a third of the
// memory traffic for drawing and dither alike.
bool draw_bands(const BandJob& job, std::string* error) {
    fz_context* const ctx = job.ctx;
    fz_display_list* list = nullptr;
    fz_pixmap* band = nullptr;
    fz_device* dev = nullptr;
    fz_device* test = nullptr;
    int colour = 1;
    fz_var(list);
    fz_var(band);
    fz_var(dev);
    fz_var(test);
    fz_try(ctx) {
        if (job.band_rows < job.height) {
            list = fz_new_display_list(ctx, fz_bound_page(ctx, &job.page->super));
            dev = fz_new_list_device(ctx, list);
            // Threshold 0: only colours with every channel equal are grey.
            test = fz_new_test_device(ctx, &colour, 0.0f, 0, dev);
            fz_run_page(ctx, &job.page->super, test, fz_identity, nullptr);
            fz_close_device(ctx, test);
            fz_drop_device(ctx, test);
            test = nullptr;
            fz_close_device(ctx, dev);
            fz_drop_device(ctx, dev);
            dev = nullptr;
        }
        const bool grey = list && !colour;
        const int band_rows = grey ? std::min(job.height, 3 * job.band_rows) : job.band_rows;
        for (int y = 0; y < job.height; y += band_rows) {
            const int rows = std::min(band_rows, job.height - y);
            band = fz_new_pixmap_with_bbox_and_data(
                ctx, grey ? fz_device_gray(ctx) : fz_device_rgb(ctx),
                fz_make_irect(0, y, job.width, y + rows), nullptr, 0, job.rgb_band);
            fz_clear_pixmap_with_value(ctx, band, 255);
            dev = fz_new_draw_device(ctx, fz_identity, band);
            if (list)
                fz_run_display_list(ctx, list, dev, job.ctm,
                                    fz_rect_from_irect(fz_pixmap_bbox(ctx, band)), nullptr);
            else
                fz_run_page(ctx, &job.page->super, dev, job.ctm, nullptr);
            fz_close_device(ctx, dev);
            fz_drop_device(ctx, dev);
            dev = nullptr;
            const std::uint8_t* samples = fz_pixmap_samples(ctx, band);
            const auto stride = std::size_t(fz_pixmap_stride(ctx, band));
            for (int done = 0; done < rows; done += kIndexedRows) {
                const int some = std::min(kIndexedRows, rows - done);
                const std::uint8_t* from = samples + std::size_t(done) * stride;
                if (grey)
                    job.ditherer->dither_grey_rows(from, stride, some, job.indexed_rows,
                                                   std::size_t(job.width));
                else
                    job.ditherer->dither_rows(from, stride, some, job.indexed_rows,
                                              std::size_t(job.width));
                if (!job.writer->write_rows(job.indexed_rows, std::size_t(job.width), some, error))
                    fz_throw(ctx, FZ_ERROR_GENERIC, "the picture refused a band");
            }
            fz_drop_pixmap(ctx, band);
            band = nullptr;
            if (job.sink && !hand_out(*job.writer, job.sink, error))
                fz_throw(ctx, FZ_ERROR_GENERIC, "the picture refused a band");
        }
    }
    fz_always(ctx) {
        fz_drop_device(ctx, test);
        fz_drop_device(ctx, dev);
        fz_drop_pixmap(ctx, band);
        fz_drop_display_list(ctx, list);
    }
    fz_catch(ctx) {
        if (error && error->empty()) *error = fz_caught_message(ctx);
        return false;
    }
    return true;
}

} // namespace

PdfReader::PdfReader(const std::string& path, std::size_t store_bytes) : path_(path) {
    if (!(ctx_ = fz_new_context(nullptr, nullptr, store_bytes))) {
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
    return sizes;
}

PageResult PdfReader::render_page(int page_index, int resolution, const Variant& variant,
                                  PictSink* sink) {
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
    PageResult result = draw_page(page_index, resolution, variant, sink);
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
                                PictSink* sink) {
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
    Ditherer ditherer{int(width)};
    rgb_band_.resize(std::size_t(width) * std::size_t(band_rows) * 3);
    indexed_rows_.resize(std::size_t(width) * kIndexedRows);

    const BandJob job{ctx_,      page.get(), ctm,  int(width),       int(height),         band_rows,
                      &ditherer, &writer,    sink, rgb_band_.data(), indexed_rows_.data()};
    const bool drawn = draw_bands(job, &error);
    if (!drawn) {
        result.message = "page " + std::to_string(page_number) + " could not be drawn: " + error;
        return result;
    }
    finish();
    return result;
}

} // namespace vk::quirepix
