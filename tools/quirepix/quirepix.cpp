#include "tools/quirepix/quirepix.h"

#include "platform/files/files.h"
#include "platform/forks/forks.h"
#include "tools/quirepix/options.h"
#include "tools/quirepix/page_file.h"
#include "tools/quirepix/page_pipeline.h"
#include "tools/quirepix/temporaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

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

    switch (probe_input(input_path)) {
    case Input::readable:
        break;
    case Input::unreadable:
        std::printf("Unable to open \"%s\".\n", input_path.c_str());
        return 1;
    case Input::not_regular:
        std::fprintf(stderr, "%s: \"%s\" is not a regular file\n", name, input_path.c_str());
        return 1;
    }

    keep_large_blocks_in_heap();
    // The page count is known only once the document is open: this reader
    // gets the store of the most workers a document can have.
    PdfReader reader(input_path, store_bytes(worker_count(0)));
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

    // What a run killed outright left in the folder goes first.
    temporaries::remove_stale(vk::files::folder_of(base));

    // Every page is written and flushed beside its page file first; only a
    // complete set replaces the older one, so a failed run leaves every older
    // picture as it was and none of its own. The one exception is a page
    // file whose companion cannot be read, which ends the run as the tool
    // always has: with the pages up to it in place.
    std::vector<PageFile> written;
    struct FinderUpdate {
        vk::forks::FinderInfo info{};
        bool write = true;
    };
    std::vector<FinderUpdate> infos;
    written.reserve(std::size_t(page_count));
    infos.reserve(std::size_t(page_count));
    std::vector<int> damaged; // page numbers
    int stop_status = 0;      // the run's status when a companion stopped it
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
        // A page file whose companion cannot be read stops the run there:
        // it and the pages before it are put in place, its type not set.
        FinderUpdate update;
        stop_status = finder_info_as_pict(name, outcome.file.path(), update.info, update.write);
        if (stop_status) update.write = false;
        written.push_back(std::move(outcome.file));
        infos.push_back(update);
        if (stop_status) break;
    }
    if (!damaged.empty()) {
        std::fprintf(
            stderr, "%s: \"%s\" is damaged: %s could not be read in full; no picture was written\n",
            name, input_path.c_str(), page_list(damaged).c_str());
        return 1;
    }
    for (std::size_t i = 0; i < written.size(); ++i) {
        std::string problem;
        int replaced = -1;
        if (!written[i].publish(&problem, &replaced)) {
            std::fprintf(stderr, "%s: %s\n", name, problem.c_str());
            return 1;
        }
        if (replaced >= 0) pipeline.release(replaced);
        if (infos[i].write) pipeline.write_finder_info(written[i].path(), infos[i].info);
    }
    return stop_status;
}

} // namespace vk::quirepix
