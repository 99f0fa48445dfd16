#include "tools/quirepix/page_pipeline.h"

#include "platform/bytes.h"
#include "platform/files/files.h"
#include "platform/pict.h"
#include "platform/processes/processes.h"
#include "tools/quirepix/options.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace vk::quirepix {

namespace {

using vk::pict::kFileHeaderSize; // left empty
// Pages drawn ahead of the ordered loop: wide enough that a heavy page can
// be started early, few enough that the files not yet flushed stay far below
// the descriptor limit.
constexpr unsigned kWindowMin = 128;
// Threads that wait on the disk for page files and for companions; they
// sleep while they wait. A companion can be written only once its page file
// is in place, so they all come at the end, where on a journalled file
// system each waits for a commit: many at once share the commits (a fresh
// 67-page set on a busy ext4 disk: 0.6 s a run with one writer, 0.3 s with
// 32). The page files a set replaced are freed several at a time as well:
// the freeing waits on the disk too, and it is the run's tail, after the
// last rename (ext4 with discard, 1 000 files of 80 KB: 0.68 s one by one,
// 0.26 s four at a time, 46 ms 32 at a time; 67 files: 20 ms one by one,
// 12 ms four at a time). Those threads are started by the first of them,
// not by the thread that renames: 28 thread starts there cost the renames
// of a 1 000-page set a third of their time.
constexpr unsigned kFlushers = 4;
constexpr unsigned kReleasers = 32;
constexpr unsigned kFinderWriters = 32;
// Renames outpace the freeing, so on a long set the descriptors of replaced
// files waiting to be closed would pile up toward the descriptor limit,
// which the Finder writers need for their files: with theirs, well under
// the usual 1 024, and a quarter of a lower limit at most. Held up to the
// limit itself, every other open of the run's end would fail meanwhile
// (the writers' companions, the threads' own).
constexpr std::size_t kReleasesHeld = 256;

std::size_t releases_held() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kReleasesHeld;
    return std::min<std::size_t>(kReleasesHeld, std::size_t(limit.rlim_cur / 4));
}
// A worker draws runs of up to this many consecutive pages, which mostly
// share their fonts, and opens the document afresh before a run once it
// has drawn its share of pages since the last open (kPagesPerOpen with the
// most workers, more with fewer) and MuPDF holds more than kGrowthKept for
// it since: what a worker holds stays bounded by its share of pages
// between opens (8 with the most workers, 96 with one, so that the workers
// together hold about as much either way), not by its share of the
// document. An open costs a parse of every page object, and
// every font and glyph again: on 1 000 pages of text in the standard fonts
// (tens of kilobytes a page) a sixth of the run's CPU at an open every
// eight pages, where pages that bring fonts of their own (the pdfTeX manual
// merged many times over, hundreds of kilobytes a page) need it.
constexpr int kRunMax = 8;
constexpr int kPagesPerOpen = 8;
constexpr std::size_t kGrowthKept = 2u << 20;

// The run's memory, under 96 MB whatever the document. Each worker holds a
// document of its own, its fonts, a page's display list and a band: 7 to
// 9 MB with a long text document at 144 dpi, measured. On top of that,
// every open of the document holds its cross-reference table and, while
// the page-tree map is built, every page object (about 1 KB a page of the
// document, measured on flat trees of 1 500 and 3 000 pages). So the
// longer the document, the fewer the workers: twelve up to about 290 pages,
// eight at 3 000 pages. Twelve draw as fast as fifteen on fifteen cores:
// past that the memory traffic, not the cores, sets the pace.
constexpr unsigned kWorkersMax = 12;
constexpr std::size_t kWorkersBudget = 88u << 20;
constexpr std::size_t kWorkerBytes = 7u << 20;
constexpr std::size_t kBytesPerPage = 1200;
// Pages of paths and text in built-in fonts hold little beyond their band
// (15 workers: 44 MB on 100 pages of vector figures at 72 dpi, 42 MB at
// 144), and there each worker past twelve still draws faster: a worker a
// core on short documents. On long ones more than twelve grow as they go
// (1 000 such pages at 144 dpi: 58 MB with twelve, 93 MB with fifteen),
// hence the steep share a page.
constexpr unsigned kLightWorkersMax = 16;
constexpr std::size_t kLightWorkerBytes = 4u << 20;
constexpr std::size_t kLightBytesPerPage = 16u << 10;
// The MuPDF stores' share (decoded images mostly; fonts count for little).
// A decoded image is seldom drawn twice: each band decodes the part of it
// that the band needs, and pages rarely share one. So a store keeps little
// worth keeping, and a full one is only memory: with 48 MB in all, slides
// of large JPEGs at 144 dpi peaked at 101 MB; with 24 MB at about 91 MB,
// as fast in alternating runs, text pages too.
constexpr std::size_t kStoreTotal = 24u << 20;
constexpr std::size_t kStoreMin = 2u << 20;
constexpr std::size_t kStoreMax = 32u << 20;

// A worker's first allocation gives it a malloc arena of its own, which
// glibc grows only as far as each request needs, one mprotect at a time:
// thousands a run, each holding up every thread's page faults. Grown once
// to about what a worker holds and handed back at once, it costs no memory:
// the pages are made usable, not touched.
constexpr std::size_t kArenaReserve = 8u << 20;

void reserve_arena() {
    void* volatile block = std::malloc(kArenaReserve); // volatile: not elided
    std::free(block);
}

// A page's picture straight into its page file, after the file's header.
class FileSink : public PictSink {
  public:
    explicit FileSink(PageFile& file) : file_(file) {}
    bool write(const std::uint8_t* bytes, std::size_t size, std::string* error) override {
        return file_.append({reinterpret_cast<const char*>(bytes), size}, error);
    }
    bool put_size_word(std::uint16_t size_word, std::string* error) override {
        char word[2];
        vk::bytes::store16(word, size_word);
        return file_.overwrite(kFileHeaderSize, {word, 2}, error);
    }

  private:
    PageFile& file_;
};

} // namespace

std::size_t store_bytes(unsigned threads) {
    return std::clamp<std::size_t>(kStoreTotal / std::max(1u, threads), kStoreMin, kStoreMax);
}

unsigned light_worker_count(int page_count) {
    const std::size_t each =
        kLightWorkerBytes + kLightBytesPerPage * std::size_t(std::max(0, page_count));
    const unsigned fit = unsigned(std::max<std::size_t>(1, kWorkersBudget / each));
    return std::min({unsigned(vk::processes::usable_cores()), kLightWorkersMax, fit});
}

unsigned worker_count(int page_count) {
    const std::size_t each = kWorkerBytes + kBytesPerPage * std::size_t(std::max(0, page_count));
    const unsigned fit = unsigned(std::max<std::size_t>(1, kWorkersBudget / each));
    return std::min({unsigned(vk::processes::usable_cores()), kWorkersMax, fit});
}

PagePipeline::PagePipeline(const std::string& path, const std::string& base,
                           PdfReader& first_reader, int page_count, int resolution,
                           const Variant& variant)
    : path_(path), base_(base), page_count_(page_count), resolution_(resolution),
      variant_(variant) {
    ::sem_init(&releases_, 0, 0);
    releases_held_ = releases_held();
    unsigned threads = worker_count(page_count);
    // Asked of an open of its own, so that no worker's document has met
    // (or repaired) objects before its pages do.
    if (const unsigned light = light_worker_count(page_count);
        light > threads && unsigned(page_count) > threads &&
        PdfReader(path_, store_bytes(light)).pages_are_light())
        threads = light;
    threads = std::min<unsigned>(threads, unsigned(page_count));
    window_ = int(std::max(2 * threads, kWindowMin));
    pages_per_open_ = kPagesPerOpen * int(std::max(1u, kWorkersMax / threads));
    // Short documents are shared out page by page, so every core has work.
    run_ = std::clamp(page_count / int(4 * threads), 1, kRunMax);
    // Pages far heavier than most are drawn first, so that one late in
    // the document does not start last and finish alone; the others go
    // in page order, so the ordered loop keeps pace with them.
    const std::vector<std::size_t> sizes = first_reader.content_sizes();
    std::vector<std::size_t> sorted = sizes;
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2),
                     sorted.end());
    const std::size_t heavy = 2 * sorted[sorted.size() / 2];
    heavy_.resize(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i)
        heavy_[i] = heavy > 0 && sizes[i] > heavy;
    claimed_.assign(std::size_t(page_count), false);
    for (unsigned i = 0; i < kFlushers; ++i)
        flushers_.emplace_back([this] { flush_files(); });
    workers_.reserve(threads);
    workers_.emplace_back([this, &first_reader] { work(first_reader); });
    for (unsigned i = 1; i < threads; ++i)
        workers_.emplace_back([this, threads] {
            reserve_arena(); // before the reader's first allocation
            PdfReader reader(path_, store_bytes(threads));
            work(reader);
        });
}

PagePipeline::~PagePipeline() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    claimable_.notify_all();
    finder_queued_.notify_all();
    flush_queued_.notify_all();
    for (auto& worker : workers_)
        worker.join();
    for (auto& flusher : flushers_)
        flusher.join();
    if (release_pool_.joinable()) {
        {
            std::lock_guard lock(release_mutex_);
            releases_done_ = true;
        }
        for (unsigned i = 0; i < kReleasers; ++i)
            ::sem_post(&releases_);
        release_pool_.join();
    }
    ::sem_destroy(&releases_);
    for (auto& writer : finder_writers_)
        writer.join();
    // The companions' names last from here: one folder sync for the set.
    if (!finder_writers_.empty()) vk::forks::sync_folder(vk::files::folder_of(base_));
}

void PagePipeline::release(int replaced) {
    {
        std::lock_guard lock(release_mutex_);
        if (replaced_.size() < releases_held_) {
            replaced_.push_back(replaced);
            replaced = -1;
        }
    }
    if (replaced >= 0) {
        ::close(replaced); // the releasers are behind: freed here, as the rename would have
        return;
    }
    // A semaphore, not a condition variable: a signal to a condition
    // variable with many waiters can stop the signalling thread until they
    // have woken (glibc), which held the renames up by a third.
    ::sem_post(&releases_);
    if (!release_pool_.joinable()) release_pool_ = std::thread([this] { release_pool(); });
}

void PagePipeline::release_pool() {
    std::vector<std::thread> more;
    const unsigned threads = std::min<unsigned>(kReleasers, unsigned(page_count_));
    for (unsigned i = 1; i < threads; ++i)
        more.emplace_back([this] { release_files(); });
    release_files();
    for (auto& thread : more)
        thread.join();
}

// Until the pipeline ends, and every descriptor queued by then is closed.
void PagePipeline::release_files() {
    for (;;) {
        while (::sem_wait(&releases_) != 0 && errno == EINTR) {
        }
        int replaced;
        {
            std::lock_guard lock(release_mutex_);
            if (replaced_.empty()) {
                if (releases_done_) return;
                continue;
            }
            replaced = replaced_.front();
            replaced_.pop_front();
        }
        ::close(replaced);
    }
}

void PagePipeline::write_finder_info(std::string path, const vk::forks::FinderInfo& info) {
    {
        std::lock_guard lock(mutex_);
        finder_jobs_.push_back({std::move(path), info});
    }
    // The writers start as jobs come, so a run that has none (its pages'
    // companions already say PICT) starts and ends none: every thread's
    // end flushes the memory maps of the threads still drawing.
    if (finder_writers_.size() < std::min<std::size_t>(kFinderWriters, std::size_t(page_count_)))
        finder_writers_.emplace_back([this] { write_finder_infos(); });
    finder_queued_.notify_one();
}

PageOutcome PagePipeline::take(int page_index) {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] {
        auto found = results_.find(page_index);
        return found != results_.end() && found->second.ready;
    });
    PageOutcome result = std::move(results_[page_index]);
    results_.erase(page_index);
    next_to_write_ = page_index + 1;
    lock.unlock();
    claimable_.notify_all();
    return result;
}

// A run from the first unclaimed heavy page in the window, else from the
// first unclaimed page, over the unclaimed pages after it; the caller holds
// the lock and knows there is one. The run's end, past its last page.
int PagePipeline::claim(int& first) {
    const int end = std::min(page_count_, next_to_write_ + window_);
    first = next_to_claim_;
    for (int i = next_to_claim_; i < end; ++i)
        if (!claimed_[std::size_t(i)] && heavy_[std::size_t(i)]) {
            first = i;
            break;
        }
    int last = first;
    while (last < end && last - first < run_ && !claimed_[std::size_t(last)])
        claimed_[std::size_t(last++)] = true;
    while (next_to_claim_ < page_count_ && claimed_[std::size_t(next_to_claim_)])
        ++next_to_claim_;
    return last;
}

// Page files are made durable here as soon as they are written, several at
// a time: one after another in the ordered loop, the fsyncs' waits on a
// journalled file system added up to most of the run. The thread that takes
// a page waits until its file is done.
void PagePipeline::flush_files() {
    for (;;) {
        PageOutcome* outcome;
        {
            std::unique_lock lock(mutex_);
            while (!stopping_ && flush_jobs_.empty()) {
                ++flushers_idle_;
                flush_queued_.wait(lock);
                --flushers_idle_;
            }
            if (stopping_) return;
            outcome = &results_.at(flush_jobs_.front());
            flush_jobs_.pop_front();
        }
        // No other thread touches a result until it is ready.
        std::string error;
        outcome->flushed = outcome->file.flush(&error);
        outcome->flush_error = std::move(error);
        {
            std::lock_guard lock(mutex_);
            outcome->ready = true;
        }
        finished_.notify_all();
    }
}

void PagePipeline::write_finder_infos() {
    for (;;) {
        FinderJob job;
        {
            std::unique_lock lock(mutex_);
            finder_queued_.wait(lock, [&] { return stopping_ || !finder_jobs_.empty(); });
            if (finder_jobs_.empty()) return;
            job = std::move(finder_jobs_.front());
            finder_jobs_.pop_front();
        }
        // Its result is not looked at; only reading could end the run.
        vk::forks::write_finder_info(job.path, job.info, nullptr, vk::forks::FolderSync::caller);
    }
}

bool PagePipeline::can_claim() const {
    return next_to_claim_ < page_count_ && next_to_claim_ < next_to_write_ + window_;
}

// A worker with no page to claim draws bands of the pages the others are
// drawing, so that a heavy page, or the last few, do not leave most cores
// idle; it goes once every page is claimed and none is being drawn.
void PagePipeline::work(PdfReader& reader) {
    reserve_arena();
    std::string open_error;
    const bool open = reader.is_open(&open_error);
    for (;;) {
        int first = 0, end = 0;
        bool all_claimed = false, help = false;
        {
            std::unique_lock lock(mutex_);
            claimable_.wait(lock, [&] {
                return stopping_ || can_claim() || (open && board_.has_work()) ||
                       (next_to_claim_ >= page_count_ && drawing_ == 0);
            });
            if (stopping_) return;
            if (can_claim()) {
                end = claim(first);
                ++drawing_;
                all_claimed = next_to_claim_ >= page_count_;
            } else if (open && board_.has_work()) {
                help = true;
            } else {
                return; // its reader is dropped while the set is published
            }
        }
        if (all_claimed) claimable_.notify_all();
        if (open && reader.pages_since_open() >= pages_per_open_ &&
            reader.bytes_since_open() > kGrowthKept)
            reader.reopen();
        if (help) {
            reader.help(board_);
            continue;
        }
        for (int page_index = first; page_index < end; ++page_index) {
            if (page_index > first) {
                std::lock_guard lock(mutex_);
                if (stopping_) break;
            }
            draw(reader, open, open_error, page_index);
        }
        {
            std::lock_guard lock(mutex_);
            --drawing_;
        }
        claimable_.notify_all();
    }
}

void PagePipeline::draw(PdfReader& reader, bool open, const std::string& open_error,
                        int page_index) {
    PageOutcome result;
    if (!open) {
        result.page.message =
            "page " + std::to_string(page_index + 1) + " could not be read: " + open_error;
    } else {
        // The picture goes to its file band by band as it is drawn, on this
        // worker and in parallel with the others; the ordered loop checks
        // the pages in order meanwhile.
        static const std::string file_header(kFileHeaderSize, '\0');
        result.file =
            PageFile(page_file_name(base_, unsigned(page_count_), unsigned(page_index) + 1));
        if (result.file.create(file_header, result.file_created, &result.write_error)) {
            FileSink sink(result.file);
            result.page = reader.render_page(page_index, resolution_, variant_, &sink, &board_);
        } else {
            // Drawn all the same, so that what is wrong with the page comes
            // first; the picture is dropped.
            result.page = reader.render_page(page_index, resolution_, variant_);
            std::vector<std::uint8_t>().swap(result.page.picture);
        }
        if (result.page.kind != PageResult::Kind::picture) {
            result.file = PageFile();
            result.file_created = false;
            result.write_error.clear();
        }
    }
    const bool to_flush = result.file_created && result.write_error.empty();
    result.ready = !to_flush;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        results_[page_index] = std::move(result);
        if (to_flush) flush_jobs_.push_back(page_index);
        wake = flushers_idle_ > 0; // a busy one takes the job when it comes back
    }
    if (!to_flush)
        finished_.notify_all();
    else if (wake)
        flush_queued_.notify_one();
}

} // namespace vk::quirepix
