#include "tools/quirepix/render.h"

#include "tools/quirepix/dither.h"
#include "tools/quirepix/pict_writer.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cmath>

namespace vk::quirepix {

namespace {

// The tool reports in its own words; MuPDF's running commentary stays out.
void quiet(void*, const char*) {}

void silence(fz_context* ctx) {
    fz_set_warning_callback(ctx, quiet, nullptr);
    fz_set_error_callback(ctx, quiet, nullptr);
}

// RGB band size per render; a page larger than this is drawn band by band
// from a display list, so memory does not grow with the page.
constexpr std::size_t kBandBytes = 8u << 20;

// US Letter, MuPDF's own fallback for a page without a usable media box.
constexpr fz_rect kDefaultMediaBox = {0, 0, 612, 792};

void drop_page(fz_context* ctx, pdf_page* page) {
    if (page) fz_drop_page(ctx, &page->super);
}

} // namespace

PdfReader::PdfReader(const std::string& path, std::size_t store_bytes) {
    if (!(ctx_ = fz_new_context(nullptr, nullptr, store_bytes))) {
        open_error_ = "MuPDF could not start";
        return;
    }
    silence(ctx_);
    pdf_document* doc = nullptr;
    fz_var(doc);
    fz_try(ctx_) {
        doc = pdf_open_document(ctx_, path.c_str());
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
}

PdfReader::~PdfReader() {
    if (ctx_) {
        pdf_drop_document(ctx_, doc_);
        fz_drop_context(ctx_);
    }
}

bool PdfReader::is_open(std::string* error) const {
    if (doc_) return true;
    if (error) *error = open_error_;
    return false;
}

PageResult PdfReader::render_page(int page_index, int resolution, const Variant& variant) {
    PageResult result;
    const unsigned page_number = unsigned(page_index) + 1;

    // Page box and matrix first, in their own try: nothing C++ is alive in it.
    pdf_page* page = nullptr;
    fz_rect box = kDefaultMediaBox;
    fz_matrix page_ctm = fz_identity;
    fz_var(page);
    fz_try(ctx_) {
        page = pdf_load_page(ctx_, doc_, page_index);
        fz_rect media =
            pdf_to_rect(ctx_, pdf_dict_get_inheritable(ctx_, page->obj, PDF_NAME(MediaBox)));
        if (!fz_is_empty_rect(media)) box = media;
        fz_rect ignored;
        pdf_page_transform(ctx_, page, &ignored, &page_ctm);
    }
    fz_catch(ctx_) {
        drop_page(ctx_, page);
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
        drop_page(ctx_, page);
        result.kind = PageResult::Kind::refused;
        result.message = "page " + std::to_string(page_number) + " would be " +
                         std::to_string(width) + " x " + std::to_string(height) + " pixels at " +
                         std::to_string(resolution) + " dpi: " + problem;
        return result;
    }
    if ((width == 0 || height == 0) && variant.refuse_empty_frame) {
        drop_page(ctx_, page);
        result.kind = PageResult::Kind::empty_frame;
        return result;
    }

    PictWriter writer;
    std::string error;
    if (!writer.write_header(int(width), int(height), resolution, &error)) {
        drop_page(ctx_, page);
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

    if (width == 0 || height == 0) { // an empty picture: nothing to draw
        drop_page(ctx_, page);
        if (!writer.write_trailer(&error)) {
            result.message = "page " + std::to_string(page_number) + ": " + error;
            return result;
        }
        result.kind = PageResult::Kind::picture;
        result.picture = writer.take_picture();
        return result;
    }
    const int band_rows = int(
        std::max<long long>(1, std::min<long long>(height, kBandBytes / (std::size_t(width) * 3))));
    const bool banded = band_rows < height;
    Ditherer ditherer{int(width)};
    rgb_band_.resize(std::size_t(width) * std::size_t(band_rows) * 3);
    indexed_band_.resize(std::size_t(width) * std::size_t(band_rows));
    std::uint8_t* const rgb_band = rgb_band_.data();
    std::uint8_t* const indexed_band = indexed_band_.data();

    fz_display_list* list = nullptr;
    fz_pixmap* band = nullptr;
    fz_device* dev = nullptr;
    bool failed = false;
    fz_var(list);
    fz_var(band);
    fz_var(dev);
    fz_try(ctx_) {
        if (banded) list = fz_new_display_list_from_page(ctx_, &page->super);
        for (int y = 0; y < height; y += band_rows) {
            const int rows = int(std::min<long long>(band_rows, height - y));
            band = fz_new_pixmap_with_bbox_and_data(ctx_, fz_device_rgb(ctx_),
                                                    fz_make_irect(0, y, int(width), y + rows),
                                                    nullptr, 0, rgb_band);
            fz_clear_pixmap_with_value(ctx_, band, 255);
            dev = fz_new_draw_device(ctx_, fz_identity, band);
            if (list)
                fz_run_display_list(ctx_, list, dev, ctm,
                                    fz_rect_from_irect(fz_pixmap_bbox(ctx_, band)), nullptr);
            else
                fz_run_page(ctx_, &page->super, dev, ctm, nullptr);
            fz_close_device(ctx_, dev);
            fz_drop_device(ctx_, dev);
            dev = nullptr;
            ditherer.dither_rows(fz_pixmap_samples(ctx_, band),
                                 std::size_t(fz_pixmap_stride(ctx_, band)), rows, indexed_band,
                                 std::size_t(width));
            fz_drop_pixmap(ctx_, band);
            band = nullptr;
            if (!writer.write_rows(indexed_band, std::size_t(width), rows, &error))
                fz_throw(ctx_, FZ_ERROR_GENERIC, "%s", error.c_str());
        }
    }
    fz_always(ctx_) {
        fz_drop_device(ctx_, dev);
        fz_drop_pixmap(ctx_, band);
        fz_drop_display_list(ctx_, list);
        drop_page(ctx_, page);
    }
    fz_catch(ctx_) {
        failed = true;
        result.message = "page " + std::to_string(page_number) +
                         " could not be drawn: " + fz_caught_message(ctx_);
    }
    if (failed) return result;

    if (!writer.write_trailer(&error)) {
        result.message = "page " + std::to_string(page_number) + ": " + error;
        return result;
    }
    result.kind = PageResult::Kind::picture;
    result.picture = writer.take_picture();
    return result;
}

} // namespace vk::quirepix
