#include "tools/quirepix/page_file.h"

#include "platform/files/files.h"
#include "tools/quirepix/temporaries.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vk::quirepix {

namespace {

// A dotted name that is not "._...", so it is never taken for a companion,
// and that says which process made it; 0666 less the umask, as a file
// opened for writing gets; the page file's name given way to whatever it
// holds (publishable() has looked); and no folder sync after each rename: a
// set's renames are one quick burst, and every page's bytes are on disk
// before the first of them.
files::Options page_options() {
    files::Options o;
    o.prefix = temporaries::prefix();
    o.mode = 0666;
    o.inPlaceOfLinks = false;
    o.syncFolder = false;
    return o;
}

} // namespace

PageFile::~PageFile() {
    drop();
}

PageFile& PageFile::operator=(PageFile&& other) noexcept {
    if (this != &other) {
        drop();
        path_ = std::move(other.path_);
        file_ = std::move(other.file_);
        open_ = other.open_;
        flushed_ = other.flushed_;
        other.open_ = other.flushed_ = false;
    }
    return *this;
}

void PageFile::drop() {
    const std::string temp = file_.temp_path();
    file_ = files::AtomicFile(std::string()); // removes the temporary
    temporaries::forget(temp);
    open_ = flushed_ = false;
}

bool PageFile::failed(std::string* error, const char* what) {
    const int err = file_.error_number();
    if (error) *error = std::string(what) + " " + path_ + ": " + std::strerror(err ? err : EBADF);
    drop();
    return false;
}

bool PageFile::create(std::string_view header, bool& created, std::string* error) {
    drop();
    file_ = files::AtomicFile(path_, page_options());
    created = false;
    if (!temporaries::open(file_)) {
        const int err = file_.error_number();
        if (error)
            *error = "cannot create " + path_ + ": " +
                     (err == ENOENT ? "the folder " + files::folder_of(path_) + " does not exist"
                                    : std::string(std::strerror(err)));
        return false;
    }
    created = open_ = true;
    return append(header, error);
}

bool PageFile::append(std::string_view bytes, std::string* error) {
    if (open_ && file_.write(bytes, nullptr)) return true;
    return failed(error, "cannot write");
}

bool PageFile::overwrite(std::size_t offset, std::string_view bytes, std::string* error) {
    if (open_ && file_.write_at(off_t(offset), bytes, nullptr)) return true;
    return failed(error, "cannot write");
}

bool PageFile::flush(std::string* error) {
    if (flushed_) return true;
    if (!open_) return false;
    if (!temporaries::name(file_) || !file_.flush(nullptr)) return failed(error, "cannot write");
    open_ = false;
    flushed_ = true;
    return true;
}

bool PageFile::publishable(std::string* error) const {
    struct stat existing {};
    if (::stat(path_.c_str(), &existing) != 0) return true;
    const char* problem = nullptr;
    if (!S_ISREG(existing.st_mode))
        problem = S_ISDIR(existing.st_mode) ? "a folder of that name is in the way"
                                            : "it is not a plain file";
    // Opening an existing file for writing needs permission to write it;
    // renaming over it would not.
    else if (::access(path_.c_str(), W_OK) != 0)
        problem = std::strerror(errno);
    if (!problem) return true;
    if (error) *error = "cannot replace " + path_ + ": " + problem;
    return false;
}

bool PageFile::publish(std::string* error, int* replaced) {
    if (!flushed_) { // nothing written, or not flushed
        if (error) *error = "cannot replace " + path_ + ": its new picture was not written";
        return false;
    }
    if (!publishable(error)) return false;
    // O_PATH opens nothing: whatever the name holds by now, only a
    // reference to it is kept.
    const int old = replaced ? ::open(path_.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW) : -1;
    const std::string temp = file_.temp_path();
    if (!file_.publish(nullptr)) {
        if (old >= 0) ::close(old);
        return failed(error, "cannot replace");
    }
    if (replaced) *replaced = old;
    temporaries::forget(temp);
    flushed_ = false;
    return true;
}

} // namespace vk::quirepix
