// MuPDF side of the tool: each worker thread has a context of its own and
// its own open document. Contexts cloned from one with locks would share the
// store, but every allocation then takes MuPDF's allocator lock, and on a
// text page with many cores that lock, not the drawing, sets the pace.
// A page goes from its media box to a finished picture here: render a band,
// dither it, pack its rows, next band. A worker with nothing else to do may
// draw bands of another's page: it records the page in its own context and
// hands the band's pixels over; the page's worker dithers them in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct fz_context;
struct pdf_document;

namespace vk::quirepix {

// How the two builds draw a page; nothing else about them differs here.
struct Variant {
    // Scale each axis so the page fills the truncated image exactly, rather
    // than one factor resolution/72 for both.
    bool scale_each_axis = false;
    // Give up (status 1, no message) on a page whose image is empty, before
    // its file is named.
    bool refuse_empty_frame = false;
};

// Takes a picture's bytes as they are recorded, so that no page is held
// whole: the bytes in order, then the size word in place of the first two.
class PictSink {
  public:
    virtual ~PictSink() = default;
    virtual bool write(const std::uint8_t* bytes, std::size_t size, std::string* error) = 0;
    virtual bool put_size_word(std::uint16_t size_word, std::string* error) = 0;
};

struct PageResult {
    // damaged: this page's content could not be read in full (a stream
    // that cannot be decoded, an object lost in a repaired document); its
    // picture would be blank or partial.
    enum class Kind { picture, refused, empty_frame, failed, damaged };
    Kind kind = Kind::failed;
    std::vector<std::uint8_t> picture; // for Kind::picture, when drawn without a sink
    std::string message;               // for refused, failed and damaged: one line, no newline
};

struct SharedPage; // a page whose bands are offered

// The pages being drawn whose bands others may draw. Guarded by the mutex
// it is given, which its users hold to ask it anything; changed is
// notified when a band waits for a helper.
class BandBoard {
  public:
    BandBoard(std::mutex& mutex, std::condition_variable& changed)
        : mutex_(mutex), changed_(changed) {}
    BandBoard(const BandBoard&) = delete;
    BandBoard& operator=(const BandBoard&) = delete;
    // With the mutex held: a band waits for a helper.
    bool has_work() const;

  private:
    friend class PdfReader;
    SharedPage* offered() const; // with the mutex held; null when none
    std::mutex& mutex_;
    std::condition_variable& changed_;
    std::condition_variable band_done_; // a helper finished or left a band
    std::vector<SharedPage*> pages_;
};

// One thread's view of the document.
class PdfReader {
  public:
    // store_bytes bounds this context's cache of fonts, images and glyphs.
    PdfReader(const std::string& path, std::size_t store_bytes);
    ~PdfReader();
    PdfReader(const PdfReader&) = delete;
    PdfReader& operator=(const PdfReader&) = delete;

    // False with error set when the file could not be opened as a PDF or
    // needs a password.
    bool is_open(std::string* error) const;
    int page_count() const { return page_count_; }
    // page_index is 0-based. With a sink the picture goes there as it is
    // recorded (whatever the page turns out to be: a caller drops it unless
    // the result is a picture), else it comes back in the result.
    // With a board, the page's bands are offered there while it is drawn.
    PageResult render_page(int page_index, int resolution, const Variant& variant,
                           PictSink* sink = nullptr, BandBoard* board = nullptr);
    // Draws bands of a page offered on the board, if there is one, until
    // none is left for it; false when it drew none.
    bool help(BandBoard& board);
    // Drops the document and everything loaded for it, and opens it again.
    // MuPDF keeps every object it parsed, and fonts count for little in its
    // store's budget, so a thread that drew many pages of a long document
    // holds much of it; reopened now and then, it holds what a few need.
    void reopen();
    int pages_since_open() const { return pages_since_open_; }
    // What MuPDF came to hold for this reader since the document was last
    // opened: objects parsed, its store's fonts, images and glyphs. How
    // fast it grows depends on the document more than on the page count:
    // tens of kilobytes a page where pages share their fonts, hundreds where
    // each brings fonts of its own.
    std::size_t bytes_since_open() const {
        return held_ > held_at_open_ ? held_ - held_at_open_ : 0;
    }
    // The bytes of each page's content streams: a rough guess at which
    // pages take longest to draw. 0 where the page cannot be read.
    std::vector<std::size_t> content_sizes();
    // Whether every page draws only paths and text in fonts MuPDF has built
    // in (no image, form, pattern, shading, soft mask, annotation, embedded
    // font; inline images, small by rule, are not looked for): pages that
    // hold little beyond their band while drawn.
    bool pages_are_light();

  private:
    PageResult draw_page(int page_index, int resolution, const Variant& variant, PictSink* sink,
                         BandBoard* board);
    bool
    clean() const; // no error since the counts were cleared, nor warnings in a repaired document
    void open();
    void close();
    void map_page_tree();

    std::string path_;
    // Counted by the allocator this reader's context is given; only the
    // thread that uses the reader allocates through it.
    std::size_t held_ = 0;
    fz_context* ctx_ = nullptr;
    pdf_document* doc_ = nullptr;
    bool tree_mapped_ = false; // pdf_load_page_tree succeeded on doc_
    std::size_t held_at_open_ = 0;
    int pages_since_open_ = 0;
    int page_count_ = 0;
    std::string open_error_;
    int warnings_ = 0; // MuPDF's warnings since the page began
    int errors_ = 0;   // and its errors, caught or not
    // Kept from page to page: fresh multi-megabyte buffers for every page
    // cost more in page faults than the dither does.
    std::vector<std::uint8_t> rgb_band_;
    std::vector<std::uint8_t> indexed_rows_;
};

} // namespace vk::quirepix
