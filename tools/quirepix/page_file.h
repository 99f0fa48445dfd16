// A page file in steps, so that the slow parts run off the thread that
// names the pages, or at least overlap with drawing: create() and append()
// put the bytes in a fresh temporary beside the page file as the worker
// draws the page (one without a name where the file system has them, so
// that workers do not queue on the folder); flush() names it and waits
// until its bytes are on disk (a flusher thread);
// publishable() checks that the page file may be replaced, and publish()
// renames the temporary over it. A run publishes its page files only once
// every page is written and flushed, so a page file's name only ever names
// complete, durable bytes of one complete set. The destructor never fails:
// it only removes an unpublished temporary, so a failed run leaves nothing
// of its own behind and every older page file as it was. The temporary and
// its steps are the shared atomic writer's; what is quirepix's own is the
// check before publishing and the wording of its failures.
#pragma once

#include "platform/files/atomic_file.h"

#include <string>
#include <string_view>

namespace vk::quirepix {

class PageFile {
  public:
    PageFile() = default;
    explicit PageFile(std::string path) : path_(std::move(path)) {}
    ~PageFile();
    PageFile(PageFile&& other) noexcept { *this = std::move(other); }
    PageFile& operator=(PageFile&& other) noexcept;
    PageFile(const PageFile&) = delete;
    PageFile& operator=(const PageFile&) = delete;

    // False when the temporary cannot be created (created = false: the page
    // file's folder refuses new files) or not written in full; error says why.
    // The file is written in steps: created with the first bytes, the rest
    // appended as they come, and bytes already written (at offset) overwritten
    // in place.
    bool create(std::string_view header, bool& created, std::string* error);
    bool append(std::string_view bytes, std::string* error);
    bool overwrite(std::size_t offset, std::string_view bytes, std::string* error);
    // False when the written bytes cannot be made durable (error says why).
    bool flush(std::string* error);
    // False when the page file may not be replaced (error says why): an
    // existing page file we may not write counts as one that cannot be
    // created, and one that is not a plain file is never replaced.
    bool publishable(std::string* error) const;
    // False when the temporary cannot take the page file's name. With
    // replaced, it gets a descriptor that holds the page file it replaced
    // (or -1): the replaced file's blocks are freed only once that is
    // closed, which can then be left to another thread. Freeing a file
    // can take far longer than the rename (on ext4 with discard, 0.3 ms a
    // page: most of the time a set takes to publish).
    bool publish(std::string* error, int* replaced = nullptr);
    const std::string& path() const { return path_; }

  private:
    bool failed(std::string* error, const char* what);
    void drop(); // the temporary removed and forgotten
    std::string path_;
    files::AtomicFile file_{std::string()};
    bool open_ = false;    // created and not failed since
    bool flushed_ = false; // every byte on disk, waiting to be published
};

} // namespace vk::quirepix
