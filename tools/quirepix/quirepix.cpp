#include "tools/quirepix/quirepix.h"

#include "platform/forks/forks.h"
#include "tools/quirepix/options.h"
#include "tools/quirepix/page_file.h"

#include <mupdf/fitz/context.h>

#include <sched.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace vk::quirepix {

namespace {

constexpr std::size_t kFileHeaderSize = 512;    // the customary PICT file header, left empty
constexpr std::uint32_t kPictType = 0x50494354; // 'PICT'
// File Manager ioErr; the exit status carries its low 8 bits.
constexpr int kIoErr = -36;
// The largest resolution the header's 16.16 fixed-point fields hold.
constexpr int kResolutionMax = 0x7FFF;
// Pages drawn ahead of the ordered loop: wide enough that a heavy page can
// be started early, few enough that the files not yet flushed stay far below
// the descriptor limit.
constexpr unsigned kWindowMin = 128;
// Threads that wait on the disk for page files and for companions; they
// sleep while they wait. A companion can be written only once its page file
// is in place, so they all come at the end, where on a journalled file
// system each waits for a commit: many at once share the commits (a fresh
// 67-page set on a busy ext4 disk: 0.6 s a run with one writer, 0.3 s with
// 32).
constexpr unsigned kFlushers = 4;
constexpr unsigned kFinderWriters = 32;
// A worker draws runs of up to this many consecutive pages, which mostly
// share their fonts, and opens the document afresh before a run once it
// has drawn this many pages: what a worker holds stays bounded by a few
// pages, not by its share of the document.
constexpr int kRunMax = 8;
constexpr int kPagesPerOpen = 8;

void usage() {
    std::fputs("Usage:\nquirepix [ -r dpi] <input.pdf> [ output.pict ]\n", stdout);
    std::fflush(stdout);
}

// The run's memory: each worker holds a document of its own, its fonts, a
// page's display list and a band (7 to 9 MB with a long text document at
// 144 dpi, measured), so the workers are capped to stay within about
// 96 MB. Twelve draw as fast as fifteen on fifteen cores: past that the
// memory traffic, not the cores, sets the pace.
constexpr unsigned kWorkersMax = 12;
// The MuPDF stores' share (decoded images mostly; fonts count for little).
constexpr std::size_t kStoreTotal = 48u << 20;

std::size_t store_bytes(unsigned threads) {
    return std::clamp<std::size_t>(kStoreTotal / std::max(1u, threads), 4u << 20, 32u << 20);
}

// MuPDF allocates and frees fonts, glyph caches and page buffers of a few
// hundred kilobytes to megabytes on every page. glibc gives such blocks
// their own mappings and trims freed heap tops; with many threads each
// unmap and each heap regrowth stops every thread (address-space lock, TLB
// shootdown), which cost a fifth of the run. Kept in the arenas instead;
// each arena stays as large as its worker's largest page needs.
void keep_large_blocks_in_heap() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 32 << 20); // glibc's largest allowed threshold
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

unsigned usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned worker_count() {
    return std::min(usable_cpus(), kWorkersMax);
}

std::string current_folder() {
    std::string cwd(4096, '\0');
    while (!::getcwd(cwd.data(), cwd.size())) {
        if (errno != ERANGE) return {};
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    return cwd;
}

// A drawn page and, when it became a picture, its file written but not yet
// in place.
struct PageOutcome {
    PageResult page;
    PageFile file;
    bool file_created = false;
    std::string write_error;
    bool flushed = false; // the file's bytes are durable
    std::string flush_error;
    bool ready = false; // nothing more to do before it is taken
};

// A page's picture straight into its page file, after the file's header.
class FileSink : public PictSink {
  public:
    explicit FileSink(PageFile& file) : file_(file) {}
    bool write(const std::uint8_t* bytes, std::size_t size, std::string* error) override {
        return file_.append({reinterpret_cast<const char*>(bytes), size}, error);
    }
    bool put_size_word(std::uint16_t size_word, std::string* error) override {
        const char word[2] = {char(size_word >> 8), char(size_word & 0xFF)};
        return file_.overwrite(kFileHeaderSize, {word, 2}, error);
    }

  private:
    PageFile& file_;
};

struct FinderJob {
    std::string path; // empty: no job
    vk::forks::FinderInfo info{};
};

// Pages are drawn by the workers, each straight into a temporary beside its
// page file, and taken strictly in page order by the calling thread, which
// checks them; a window bounds how far drawing may run ahead of it, so few
// files are open at once and no page waits in memory.
class PagePipeline {
  public:
    PagePipeline(const std::string& path, const std::string& base, PdfReader& first_reader,
                 int page_count, int resolution, const Variant& variant)
        : path_(path), base_(base), page_count_(page_count), resolution_(resolution),
          variant_(variant) {
        const unsigned threads = std::min<unsigned>(worker_count(), unsigned(page_count));
        window_ = int(std::max(2 * threads, kWindowMin));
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
        for (unsigned i = 0; i < std::min<unsigned>(kFinderWriters, unsigned(page_count)); ++i)
            finder_writers_.emplace_back([this] { write_finder_infos(); });
        for (unsigned i = 0; i < kFlushers; ++i)
            flushers_.emplace_back([this] { flush_files(); });
        workers_.reserve(threads);
        workers_.emplace_back([this, &first_reader] { work(first_reader); });
        for (unsigned i = 1; i < threads; ++i)
            workers_.emplace_back([this, threads] {
                PdfReader reader(path_, store_bytes(threads));
                work(reader);
            });
    }

    ~PagePipeline() {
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
        for (auto& writer : finder_writers_)
            writer.join();
    }

    // Writing back a page's Finder information waits on the disk twice
    // (file and folder); it is handed to a thread of its own, which spends
    // that time asleep, so neither the ordered loop nor a worker waits for
    // it. It finishes every job handed to it before it stops.
    void write_finder_info(std::string path, const vk::forks::FinderInfo& info) {
        {
            std::lock_guard lock(mutex_);
            finder_jobs_.push_back({std::move(path), info});
        }
        finder_queued_.notify_one();
    }

    // The finished page page_index (0-based), waiting for it if need be.
    PageOutcome take(int page_index) {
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

  private:
    // A run from the first unclaimed heavy page in the window, else from
    // the first unclaimed page, over the unclaimed pages after it; the caller
    // holds the lock and knows there is one. The run's end, past its last page.
    int claim(int& first) {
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

    // Page files are made durable here as soon as they are written, several
    // at a time: one after another in the ordered loop, the fsyncs' waits
    // on a journalled file system added up to most of the run. The thread
    // that takes a page waits until its file is done.
    void flush_files() {
        for (;;) {
            PageOutcome* outcome;
            {
                std::unique_lock lock(mutex_);
                flush_queued_.wait(lock, [&] { return stopping_ || !flush_jobs_.empty(); });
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

    void write_finder_infos() {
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
            vk::forks::write_finder_info(job.path, job.info);
        }
    }

    void work(PdfReader& reader) {
        std::string open_error;
        const bool open = reader.is_open(&open_error);
        for (;;) {
            int first, end;
            {
                std::unique_lock lock(mutex_);
                claimable_.wait(lock, [&] {
                    return stopping_ || (next_to_claim_ < page_count_ &&
                                         next_to_claim_ < next_to_write_ + window_);
                });
                if (stopping_) return;
                end = claim(first);
            }
            if (open && reader.pages_since_open() >= kPagesPerOpen) reader.reopen();
            for (int page_index = first; page_index < end; ++page_index) {
                if (page_index > first) {
                    std::lock_guard lock(mutex_);
                    if (stopping_) return;
                }
                draw(reader, open, open_error, page_index);
            }
        }
    }

    void draw(PdfReader& reader, bool open, const std::string& open_error, int page_index) {
        PageOutcome result;
        if (!open) {
            result.page.message =
                "page " + std::to_string(page_index + 1) + " could not be read: " + open_error;
        } else {
            // The picture goes to its file band by band as it is drawn, on
            // this worker and in parallel with the others; the ordered loop
            // checks the pages in order meanwhile.
            static const std::string file_header(kFileHeaderSize, '\0');
            result.file =
                PageFile(page_file_name(base_, unsigned(page_count_), unsigned(page_index) + 1));
            if (result.file.create(file_header, result.file_created, &result.write_error)) {
                FileSink sink(result.file);
                result.page = reader.render_page(page_index, resolution_, variant_, &sink);
            } else {
                // Drawn all the same, so that what is wrong with the page
                // comes first; the picture is dropped.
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
        {
            std::lock_guard lock(mutex_);
            results_[page_index] = std::move(result);
            if (to_flush) flush_jobs_.push_back(page_index);
        }
        if (to_flush)
            flush_queued_.notify_one();
        else
            finished_.notify_all();
    }

    const std::string path_, base_;
    const int page_count_, resolution_;
    const Variant variant_;
    int window_ = 1;
    int run_ = 1; // pages a worker claims at once

    std::mutex mutex_;
    std::condition_variable claimable_;     // a page may be claimed, or stop
    std::condition_variable finished_;      // a result arrived
    std::condition_variable finder_queued_; // a Finder job arrived, or stop
    std::condition_variable flush_queued_;  // a page file waits to be flushed, or stop
    int next_to_claim_ = 0;                 // the first unclaimed page
    std::vector<bool> heavy_;
    std::vector<bool> claimed_;
    int next_to_write_ = 0;
    bool stopping_ = false;
    std::map<int, PageOutcome> results_; // finished, not yet taken
    std::deque<FinderJob> finder_jobs_;
    std::deque<int> flush_jobs_; // pages whose files wait to be flushed
    std::vector<std::thread> flushers_;
    std::vector<std::thread> workers_;
    std::vector<std::thread> finder_writers_;
};

// Type 'PICT', everything else in the Finder information as it was: putting
// the page file in place by rename keeps an existing file's companion, as
// rewriting a data fork in place keeps the file's forks. 0 with info set, or
// the run's exit status when the information cannot be read. to_write is
// false when the companion already says so: a picture made again.
int finder_info_as_pict(const char* name, const std::string& file, vk::forks::FinderInfo& info,
                        bool& to_write) {
    std::string error;
    to_write = true;
    switch (vk::forks::read_finder_info(file, info, &error)) {
    case vk::forks::Status::ok:
        to_write = vk::forks::finder_type(info) != kPictType;
        break;
    case vk::forks::Status::absent:
        break;
    case vk::forks::Status::damaged:
    case vk::forks::Status::io_error:
        std::fprintf(stderr, "%s: %s\n", name, error.c_str());
        return kIoErr & 0xFF;
    }
    vk::forks::set_type_creator(info, kPictType, vk::forks::finder_creator(info));
    return 0;
}

// "page 3" or "pages 1-4, 7, 9-12" for ascending page numbers.
std::string page_list(const std::vector<int>& pages) {
    std::string list = pages.size() == 1 ? "page " : "pages ";
    for (std::size_t i = 0; i < pages.size();) {
        std::size_t j = i;
        while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1)
            ++j;
        if (i > 0) list += ", ";
        list += std::to_string(pages[i]);
        if (j > i) {
            list += '-';
            list += std::to_string(pages[j]);
        }
        i = j + 1;
    }
    return list;
}

} // namespace

int run(int argc, char** argv, const char* name, const Variant& variant) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    const Options options = parse_arguments(args);
    switch (options.action) {
    case Options::Action::usage:
        usage();
        return 0;
    case Options::Action::error:
        std::fprintf(stderr, "%s: %s\n", name, options.error.c_str());
        return 1;
    case Options::Action::no_input:
        std::fputs("No input file is specified.\n", stdout);
        return 1;
    case Options::Action::convert:
        break;
    }
    if (options.resolution <= 0 || options.resolution > kResolutionMax) {
        std::fprintf(stderr, "%s: the resolution must be 1 to %d dots per inch, not %d\n", name,
                     kResolutionMax, options.resolution);
        return 1;
    }

    const std::string cwd = current_folder();
    const std::string input_path = absolute_path(cwd, options.input_name);
    const std::string base = base_path(cwd, options);
    if (input_path.size() >= kPathBufferSize || base.size() >= kPathBufferSize) {
        std::fprintf(stderr, "%s: paths are limited to %zu bytes\n", name, kPathBufferSize - 1);
        return 1;
    }

    if (std::FILE* probe = std::fopen(input_path.c_str(), "r"))
        std::fclose(probe);
    else {
        std::printf("Unable to open \"%s\".\n", input_path.c_str());
        return 1;
    }

    keep_large_blocks_in_heap();
    PdfReader reader(input_path, store_bytes(worker_count()));
    std::string error;
    if (!reader.is_open(&error)) {
        std::fprintf(stderr, "%s: cannot read \"%s\" as a PDF document: %s\n", name,
                     input_path.c_str(), error.c_str());
        return 1;
    }
    const int page_count = reader.page_count();
    if (page_count <= 0) {
        std::fprintf(stderr, "%s: \"%s\" has no pages\n", name, input_path.c_str());
        return 1;
    }
    if (page_file_name(base, unsigned(page_count), unsigned(page_count)).size() >=
        kPathBufferSize) {
        std::fprintf(stderr, "%s: paths are limited to %zu bytes\n", name, kPathBufferSize - 1);
        return 1;
    }

    // Every page is written and flushed beside its page file first; only a
    // complete set replaces the older one, so a failed run leaves every older
    // picture as it was and none of its own.
    std::vector<PageFile> written;
    struct FinderUpdate {
        vk::forks::FinderInfo info{};
        bool write = true;
    };
    std::vector<FinderUpdate> infos;
    written.reserve(std::size_t(page_count));
    infos.reserve(std::size_t(page_count));
    std::vector<int> damaged; // page numbers
    PagePipeline pipeline(input_path, base, reader, page_count, options.resolution, variant);
    for (int index = 0; index < page_count; ++index) {
        PageOutcome outcome = pipeline.take(index);
        const PageResult& page = outcome.page;
        switch (page.kind) {
        case PageResult::Kind::picture:
            break;
        case PageResult::Kind::empty_frame:
            return 1;
        case PageResult::Kind::damaged:
            // Every such page is named, so the run goes on to the end.
            damaged.push_back(index + 1);
            continue;
        case PageResult::Kind::refused:
        case PageResult::Kind::failed:
            std::fprintf(stderr, "%s: %s\n", name, page.message.c_str());
            return 1;
        }
        const unsigned number = unsigned(index) + 1;
        if (page_count > 1) {
            std::printf("Processing page %u\n", number);
            std::fflush(stdout);
        }
        std::string problem;
        if (!outcome.write_error.empty())
            problem = outcome.write_error;
        else if (!outcome.flushed)
            problem = outcome.flush_error;
        else
            outcome.file.publishable(&problem);
        if (!problem.empty()) {
            std::fprintf(stderr, "%s: %s\n", name, problem.c_str());
            return 1;
        }
        FinderUpdate update;
        if (int status = finder_info_as_pict(name, outcome.file.path(), update.info, update.write))
            return status;
        written.push_back(std::move(outcome.file));
        infos.push_back(update);
    }
    if (!damaged.empty()) {
        std::fprintf(
            stderr, "%s: \"%s\" is damaged: %s could not be read in full; no picture was written\n",
            name, input_path.c_str(), page_list(damaged).c_str());
        return 1;
    }
    for (std::size_t i = 0; i < written.size(); ++i) {
        std::string problem;
        if (!written[i].publish(&problem)) {
            std::fprintf(stderr, "%s: %s\n", name, problem.c_str());
            return 1;
        }
        if (infos[i].write) pipeline.write_finder_info(written[i].path(), infos[i].info);
    }
    return 0;
}

} // namespace vk::quirepix
