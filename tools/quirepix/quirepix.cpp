#include "tools/quirepix/quirepix.h"

#include "platform/files/files.h"
#include "platform/forks/forks.h"
#include "tools/quirepix/options.h"
#include "tools/quirepix/page_file.h"
#include "tools/quirepix/page_pipeline.h"
#include "tools/quirepix/temporaries.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace vk::quirepix {

namespace {

constexpr std::uint32_t kPictType = 0x50494354; // 'PICT'
// File Manager ioErr; the exit status carries its low 8 bits.
constexpr int kIoErr = -36;
// The largest resolution the header's 16.16 fixed-point fields hold.
constexpr int kResolutionMax = 0x7FFF;

void usage() {
    std::fputs("Usage:\nquirepix [ -r dpi] <input.pdf> [ output.pict ]\n", stdout);
    std::fflush(stdout);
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

std::string current_folder() {
    std::string cwd(4096, '\0');
    while (!::getcwd(cwd.data(), cwd.size())) {
        if (errno != ERANGE) return {};
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    return cwd;
}

enum class Input { readable, unreadable, not_regular };

// Whether the input can be opened for reading, and is a regular file: a FIFO
// would wait for a writer for ever, a device would be read without end.
// Opened without waiting, so that a FIFO is not waited for here either.
Input probe_input(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Input::unreadable;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular ? Input::readable : Input::not_regular;
}

// A page drawn, written and checked, waiting for the rest of the set.
struct WrittenPage {
    PageFile file;
    vk::forks::FinderInfo info{}; // what its companion is to say
    bool info_to_write = true;    // false: the companion says so already, or is left alone
};

// Type 'PICT', everything else in the Finder information as it was: putting
// the page file in place by rename keeps an existing file's companion, as
// rewriting a data fork in place keeps the file's forks. 0 with the page's
// info set, or the run's exit status when the information cannot be read
// (the companion is then left alone). No info to write when the companion
// already says so: a picture made again.
int finder_info_as_pict(const char* name, WrittenPage& page) {
    std::string error;
    page.info_to_write = true;
    switch (vk::forks::read_finder_info(page.file.path(), page.info, &error)) {
    case vk::forks::Status::ok:
        page.info_to_write = vk::forks::finder_type(page.info) != kPictType;
        break;
    case vk::forks::Status::absent:
        break;
    case vk::forks::Status::damaged:
    case vk::forks::Status::io_error:
        std::fprintf(stderr, "%s: %s\n", name, error.c_str());
        page.info_to_write = false;
        return kIoErr & 0xFF;
    }
    vk::forks::set_type_creator(page.info, kPictType, vk::forks::finder_creator(page.info));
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

// What the options ask for, when it is not a conversion, or a resolution
// out of range: the run's exit status, after its message. -1 to convert.
int status_without_converting(const Options& options, const char* name) {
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
    return -1;
}

void report_path_limit(const char* name) {
    std::fprintf(stderr, "%s: paths are limited to %zu bytes\n", name, kPathBufferSize - 1);
}

struct Paths {
    std::string input; // absolute
    std::string base;  // the page files' names without "-N.pict"
};

// The run's paths, when they fit and the input is a file that can be read;
// false after the message.
bool find_paths(const Options& options, const char* name, Paths& paths) {
    const std::string cwd = current_folder();
    paths.input = absolute_path(cwd, options.input_name);
    paths.base = base_path(cwd, options);
    if (paths.input.size() >= kPathBufferSize || paths.base.size() >= kPathBufferSize) {
        report_path_limit(name);
        return false;
    }
    switch (probe_input(paths.input)) {
    case Input::readable:
        return true;
    case Input::unreadable:
        std::printf("Unable to open \"%s\".\n", paths.input.c_str());
        return false;
    case Input::not_regular:
        std::fprintf(stderr, "%s: \"%s\" is not a regular file\n", name, paths.input.c_str());
        return false;
    }
    return false;
}

// The document's page count, when it opened and has pages whose file names
// fit; 0 after the message.
int pages_to_convert(const PdfReader& reader, const Paths& paths, const char* name) {
    std::string error;
    if (!reader.is_open(&error)) {
        std::fprintf(stderr, "%s: cannot read \"%s\" as a PDF document: %s\n", name,
                     paths.input.c_str(), error.c_str());
        return 0;
    }
    const int page_count = reader.page_count();
    if (page_count <= 0) {
        std::fprintf(stderr, "%s: \"%s\" has no pages\n", name, paths.input.c_str());
        return 0;
    }
    if (page_file_name(paths.base, unsigned(page_count), unsigned(page_count)).size() >=
        kPathBufferSize) {
        report_path_limit(name);
        return 0;
    }
    return page_count;
}

// The pages of a run as the ordered loop found them.
struct PageSet {
    std::vector<WrittenPage> written; // in page order
    std::vector<int> damaged;         // page numbers
    int status = 0;                   // when a page's companion stopped the run
};

// Why an outcome's page file cannot join the set; empty when it can.
std::string file_problem(const PageOutcome& outcome) {
    if (!outcome.write_error.empty()) return outcome.write_error;
    if (!outcome.flushed) return outcome.flush_error;
    std::string problem;
    outcome.file.publishable(&problem);
    return problem;
}

// Takes the pages in order, announces each picture and checks its file.
// False when a page ends the run (after its message, if it has one). A
// damaged page is only noted, so that every one is named; a page file whose
// companion cannot be read is the set's last.
bool take_pages(PagePipeline& pipeline, int page_count, const char* name, PageSet& set) {
    set.written.reserve(std::size_t(page_count));
    for (int index = 0; index < page_count; ++index) {
        PageOutcome outcome = pipeline.take(index);
        const PageResult& page = outcome.page;
        switch (page.kind) {
        case PageResult::Kind::picture:
            break;
        case PageResult::Kind::empty_frame:
            return false;
        case PageResult::Kind::damaged:
            set.damaged.push_back(index + 1);
            continue;
        case PageResult::Kind::refused:
        case PageResult::Kind::failed:
            std::fprintf(stderr, "%s: %s\n", name, page.message.c_str());
            return false;
        }
        if (page_count > 1) {
            std::printf("Processing page %u\n", unsigned(index) + 1);
            std::fflush(stdout);
        }
        if (const std::string problem = file_problem(outcome); !problem.empty()) {
            std::fprintf(stderr, "%s: %s\n", name, problem.c_str());
            return false;
        }
        WrittenPage& written = set.written.emplace_back();
        written.file = std::move(outcome.file);
        set.status = finder_info_as_pict(name, written);
        if (set.status) break;
    }
    return true;
}

// Renames each page file into place, then hands the companions of those
// in place to the pipeline's writers; false after the message when one
// cannot be. The folder is synced between, once: no companion's name can
// outlast the name of the page it describes.
bool publish(PagePipeline& pipeline, std::vector<WrittenPage>& written, const char* name) {
    std::size_t published = 0;
    for (; published < written.size(); ++published) {
        std::string problem;
        int replaced = -1;
        if (!written[published].file.publish(&problem, &replaced)) {
            std::fprintf(stderr, "%s: %s\n", name, problem.c_str());
            break;
        }
        if (replaced >= 0) pipeline.release(replaced);
    }
    if (published > 0) vk::forks::sync_folder(vk::files::folder_of(written[0].file.path()));
    for (std::size_t i = 0; i < published; ++i)
        if (written[i].info_to_write)
            pipeline.write_finder_info(written[i].file.path(), written[i].info);
    return published == written.size();
}

} // namespace

void reserve_descriptors() {
    // The replaced files' descriptors waiting to be closed, the page files
    // and companions being written, the workers' documents: under 512.
    constexpr rlim_t kHeldAtMost = 512;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 2) return;
    const int slot = int(std::min(limit.rlim_cur, kHeldAtMost) - 1);
    const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, slot);
    if (fd < 0) return;
    ::close(fd);
}

int run(int argc, char** argv, const char* name, const Variant& variant) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    const Options options = parse_arguments(args);
    if (const int status = status_without_converting(options, name); status >= 0) return status;
    Paths paths;
    if (!find_paths(options, name, paths)) return 1;

    keep_large_blocks_in_heap();
    // The page count is known only once the document is open: this reader
    // gets the store of the most workers a document can have.
    PdfReader reader(paths.input, store_bytes(worker_count(0)));
    const int page_count = pages_to_convert(reader, paths, name);
    if (page_count == 0) return 1;

    // What a run killed outright left in the folder goes first.
    temporaries::remove_stale(vk::files::folder_of(paths.base));

    // Every page is written and flushed beside its page file first; only a
    // complete set replaces the older one, so a failed run leaves every older
    // picture as it was and none of its own. The one exception is a page
    // file whose companion cannot be read, which ends the run as the tool
    // always has: with the pages up to it in place.
    PageSet set; // outlives the pipeline, whose threads may still be drawing
    PagePipeline pipeline(paths.input, paths.base, reader, page_count, options.resolution, variant);
    if (!take_pages(pipeline, page_count, name, set)) return 1;
    if (!set.damaged.empty()) {
        std::fprintf(
            stderr, "%s: \"%s\" is damaged: %s could not be read in full; no picture was written\n",
            name, paths.input.c_str(), page_list(set.damaged).c_str());
        return 1;
    }
    if (!publish(pipeline, set.written, name)) return 1;
    return set.status;
}

} // namespace vk::quirepix
