// The PDF module (pdf_module.h): MuPDF measures and draws a PDF's first
// page. Each call owns its MuPDF context, so any number may run on worker
// threads.
#include "app/results/pdf_module.h"

#include <mupdf/fitz.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

namespace {

constexpr std::size_t kMuPdfStore = 32u << 20; // MuPDF's cache of fonts and images, per call

void ignore_messages(void*, const char*) {}

// The first page, scaled so its longer side is side pixels (or only measured
// when side is 0). MuPDF unwinds with longjmp, so nothing that may throw or
// needs its destructor runs inside its try: the pixels are copied after it.
bool first_page(const char* path, int side, fz_context* ctx, double* w, double* h, int* pages,
                vk::results::Raster* out, std::string* problem) {
    fz_document* doc = nullptr;
    fz_page* page = nullptr;
    fz_pixmap* pix = nullptr;
    bool ok = false;
    fz_var(doc);
    fz_var(page);
    fz_var(pix);
    fz_var(ok);
    fz_try(ctx) {
        doc = fz_open_document(ctx, path);
        if (fz_needs_password(ctx, doc) && !fz_authenticate_password(ctx, doc, ""))
            fz_throw(ctx, FZ_ERROR_GENERIC, "it needs a password");
        *pages = fz_count_pages(ctx, doc);
        if (*pages < 1) fz_throw(ctx, FZ_ERROR_GENERIC, "it has no pages");
        page = fz_load_page(ctx, doc, 0);
        fz_rect box = fz_bound_page(ctx, page);
        *w = box.x1 - box.x0;
        *h = box.y1 - box.y0;
        if (side > 0) {
            const double longer = std::max(*w, *h);
            if (longer <= 0) fz_throw(ctx, FZ_ERROR_GENERIC, "its page has no area");
            const float s = float(side / longer);
            pix = fz_new_pixmap_from_page(ctx, page, fz_scale(s, s), fz_device_rgb(ctx), 0);
        }
        ok = true;
    }
    fz_always(ctx) {
        fz_drop_page(ctx, page);
        fz_drop_document(ctx, doc);
    }
    fz_catch(ctx) {
        *problem = fz_caught_message(ctx);
    }
    if (!ok) {
        fz_drop_pixmap(ctx, pix);
        return false;
    }
    if (pix) {
        const int pw = fz_pixmap_width(ctx, pix), ph = fz_pixmap_height(ctx, pix);
        const int stride = fz_pixmap_stride(ctx, pix);
        const unsigned char* samples = fz_pixmap_samples(ctx, pix);
        try {
            out->width = pw;
            out->height = ph;
            out->rgb.resize(std::size_t(pw) * std::size_t(ph) * 3);
            for (int y = 0; y < ph; ++y)
                std::memcpy(out->rgb.data() + std::size_t(y) * std::size_t(pw) * 3,
                            samples + std::size_t(y) * std::size_t(stride), std::size_t(pw) * 3);
        } catch (const std::bad_alloc&) {
            *out = {};
            *problem = "there is not enough memory for its picture";
            ok = false;
        }
        fz_drop_pixmap(ctx, pix);
    }
    return ok;
}

} // namespace

extern "C" __attribute__((visibility("default"))) bool
vellumkit_pdf_first_page(const char* path, int side, double* w, double* h, int* pages,
                         vk::results::Raster* image, std::string* problem) noexcept {
    static_assert(std::is_same_v<decltype(&vellumkit_pdf_first_page), vk::results::PdfFirstPage>);
    try {
        fz_context* ctx = fz_new_context(nullptr, nullptr, kMuPdfStore);
        if (!ctx) {
            *problem = "MuPDF could not start";
            return false;
        }
        fz_set_warning_callback(ctx, ignore_messages, nullptr);
        fz_set_error_callback(ctx, ignore_messages, nullptr);
        bool ok = false;
        fz_try(ctx) {
            fz_register_document_handlers(ctx);
            ok = true;
        }
        fz_catch(ctx) {
            *problem = "MuPDF could not start";
        }
        if (ok) ok = first_page(path, side, ctx, w, h, pages, image, problem);
        fz_drop_context(ctx);
        return ok;
    } catch (...) {
        return false; // a problem text that could not be made
    }
}
