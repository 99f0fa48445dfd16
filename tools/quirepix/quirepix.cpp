#include "tools/quirepix/quirepix.h"

#include "platform/forks/forks.h"
#include "platform/resfile/atomic_file.h"
#include "tools/quirepix/options.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace vk::quirepix {

namespace {

constexpr std::size_t kFileHeaderSize = 512; // the customary PICT file header, left empty
constexpr std::uint32_t kPictType = 0x50494354; // 'PICT'
// File Manager ioErr; the exit status carries its low 8 bits.
constexpr int kIoErr = -36;
// The largest resolution the header's 16.16 fixed-point fields hold.
constexpr int kResolutionMax = 0x7FFF;

void usage() {
    std::fputs("Usage:\nquirepix [ -r dpi] <input.pdf> [ output.pict ]\n", stdout);
    std::fflush(stdout);
}

unsigned usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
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

// Pages are rendered on every usable core but written strictly in page
// order by the calling thread; a window bounds how far rendering may run
// ahead of writing, so memory holds a few pictures, never the document.
class PagePipeline {
  public:
    PagePipeline(const MupdfBase& base, const std::string& path, PdfReader& first_reader,
                 int page_count, int resolution, const Variant& variant)
        : base_(base), path_(path), page_count_(page_count), resolution_(resolution),
          variant_(variant) {
        const unsigned threads = std::min<unsigned>(usable_cpus(), unsigned(page_count));
        window_ = int(2 * threads);
        workers_.emplace_back([this, &first_reader] { work(first_reader); });
        for (unsigned i = 1; i < threads; ++i)
            workers_.emplace_back([this] {
                PdfReader reader(base_, path_);
                work(reader);
            });
    }

    ~PagePipeline() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        claimable_.notify_all();
        for (auto& worker : workers_) worker.join();
    }

    // The finished page page_index (0-based), waiting for it if need be.
    PageResult take(int page_index) {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return results_.count(page_index) != 0; });
        PageResult result = std::move(results_[page_index]);
        results_.erase(page_index);
        next_to_write_ = page_index + 1;
        lock.unlock();
        claimable_.notify_all();
        return result;
    }

  private:
    void work(PdfReader& reader) {
        std::string open_error;
        const bool open = reader.is_open(&open_error);
        for (;;) {
            int page_index;
            {
                std::unique_lock lock(mutex_);
                claimable_.wait(lock, [&] {
                    return stopping_ || next_to_claim_ >= page_count_ ||
                           next_to_claim_ < next_to_write_ + window_;
                });
                if (stopping_ || next_to_claim_ >= page_count_) return;
                page_index = next_to_claim_++;
            }
            PageResult result;
            if (open)
                result = reader.render_page(page_index, resolution_, variant_);
            else
                result.message = "page " + std::to_string(page_index + 1) +
                                 " could not be read: " + open_error;
            {
                std::lock_guard lock(mutex_);
                results_[page_index] = std::move(result);
            }
            finished_.notify_all();
        }
    }

    const MupdfBase& base_;
    const std::string path_;
    const int page_count_, resolution_;
    const Variant variant_;
    int window_ = 1;

    std::mutex mutex_;
    std::condition_variable claimable_; // a page may be claimed, or stop
    std::condition_variable finished_;  // a result arrived
    int next_to_claim_ = 0;
    int next_to_write_ = 0;
    bool stopping_ = false;
    std::map<int, PageResult> results_;
    std::vector<std::thread> workers_;
};

// 0, or the run's exit status. A file that cannot be created ends the run
// without a message; one that cannot be completed says why.
int write_page_file(const char* name, const std::string& file, const std::vector<std::uint8_t>& picture) {
    // Opening for writing would refuse an existing file we may not write;
    // the rename below would not, so ask first.
    if (::access(file.c_str(), F_OK) == 0 && ::access(file.c_str(), W_OK) != 0) return 1;
    vk::atomic::AtomicFile out(file);
    std::string error;
    if (!out.open(&error)) return 1;
    static const std::string file_header(kFileHeaderSize, '\0');
    if (!out.write(file_header, &error) ||
        !out.write(std::string_view(reinterpret_cast<const char*>(picture.data()), picture.size()),
                   &error) ||
        !out.commit(&error)) {
        std::fprintf(stderr, "%s: %s\n", name, error.c_str());
        return 1;
    }
    return 0;
}

// Type 'PICT', everything else in the Finder information as it was: the
// rename above kept an existing file's companion, as rewriting the data fork
// in place keeps its forks.
int mark_type(const char* name, const std::string& file) {
    vk::forks::FinderInfo info{};
    std::string error;
    switch (vk::forks::read_finder_info(file, info, &error)) {
    case vk::forks::Status::ok:
    case vk::forks::Status::absent:
        break;
    case vk::forks::Status::damaged:
        std::fprintf(stderr, "%s: %s\n", name, error.c_str());
        return kIoErr & 0xFF;
    case vk::forks::Status::io_error:
        return kIoErr & 0xFF;
    }
    vk::forks::set_type_creator(info, kPictType, vk::forks::finder_creator(info));
    vk::forks::write_finder_info(file, info);
    return 0;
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

    MupdfBase mupdf;
    PdfReader reader(mupdf, input_path);
    std::string error;
    if (!reader.is_open(&error)) {
        std::fprintf(stderr, "%s: cannot read \"%s\" as a PDF document: %s\n", name,
                     input_path.c_str(), error.c_str());
        return 1;
    }
    const int page_count = reader.page_count();
    if (page_count <= 0) return 0;
    if (page_file_name(base, unsigned(page_count), unsigned(page_count)).size() >= kPathBufferSize) {
        std::fprintf(stderr, "%s: paths are limited to %zu bytes\n", name, kPathBufferSize - 1);
        return 1;
    }

    PagePipeline pipeline(mupdf, input_path, reader, page_count, options.resolution, variant);
    for (int index = 0; index < page_count; ++index) {
        PageResult page = pipeline.take(index);
        switch (page.kind) {
        case PageResult::Kind::picture:
            break;
        case PageResult::Kind::empty_frame:
            return 1;
        case PageResult::Kind::refused:
        case PageResult::Kind::failed:
            std::fprintf(stderr, "%s: %s\n", name, page.message.c_str());
            return 1;
        }
        const unsigned number = unsigned(index) + 1;
        const std::string file = page_file_name(base, unsigned(page_count), number);
        if (page_count > 1) {
            std::printf("Processing page %u\n", number);
            std::fflush(stdout);
        }
        if (int status = write_page_file(name, file, page.picture)) return status;
        if (int status = mark_type(name, file)) return status;
    }
    return 0;
}

} // namespace vk::quirepix
