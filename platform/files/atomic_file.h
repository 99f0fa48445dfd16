// Replacing a file so that a reader only ever sees the old bytes or the new
// ones: the new image is written to a unique temporary in the same folder,
// made durable (flush), and renamed over the target (publish). The two steps
// are apart so that a caller can flush many files off the thread that puts
// them in place in order; commit() does both. The temporary can also start
// without a name (open_unnamed) and get it when flushed.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/files/writer.h"

namespace vk::files {

struct Options {
    // The temporary is "<folder>/<prefix><8 random characters>"; an empty
    // prefix gives ".<name>.".
    std::string prefix;
    // A new file's mode, less the umask; a replaced file keeps its own.
    mode_t mode = 0644;
    // A symbolic link as target stays, and the file it names is replaced;
    // anything but a regular file there is refused. Off: whatever the name
    // holds gives way to the new file.
    bool inPlaceOfLinks = true;
    // After the rename, the folder is synced too, so that the rename lasts.
    bool syncFolder = true;
    // Puts the temporary in place; rename(2) when null.
    bool (*rename)(const std::string& from, const std::string& to) = nullptr;
    // Puts the temporary's bytes on disk before that; fsync(2) when null.
    int (*sync)(int fd) = nullptr;
};

// One replacement in progress. The destructor never fails: it only removes a
// temporary that was not published.
class AtomicFile {
  public:
    explicit AtomicFile(std::string target, Options options = {});
    ~AtomicFile();
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary.
    bool open(std::string* error);
    // Creates the temporary without a name (O_TMPFILE), where the file
    // system has such files and /proc can name them later: making it then
    // takes no lock of the folder (ext4 holds it while it looks for a free
    // inode), and a process that dies before the name leaves nothing
    // behind. False, with nothing made, when it cannot be: open() then.
    bool open_unnamed();
    // Gives an unnamed temporary its name beside the target; true at once
    // for one that has a name. flush() does it first otherwise.
    bool name(std::string* error);
    // Buffered; a failure is kept, ends all later writing and is reported
    // again by flush().
    bool write(std::string_view bytes, std::string* error);
    // Writes over bytes written before, at offset (a size known only at
    // the end, say); the same rules.
    bool write_at(off_t offset, std::string_view bytes, std::string* error);
    // Closes our descriptor, so that another program can write the temporary
    // by its name (one made by open()); flush() then syncs whatever that
    // name holds.
    void hand_over();
    const std::string& temp_path() const { return temp_; }
    // Every byte written on disk, the temporary closed.
    bool flush(std::string* error);
    // Renames the flushed temporary over the target.
    bool publish(std::string* error);
    bool commit(std::string* error) { return flush(error) && publish(error); }
    // The errno of the first failure since open().
    int error_number() const { return errno_; }

  private:
    bool fail(std::string* error, const char* what, int err);
    // The target as it is to be replaced (what a link names, where links
    // are kept), false when it may not be; whether it exists, and its mode.
    bool check_target(struct stat& st, bool& exists, std::string* error);
    bool keep_mode(const struct stat& existing, std::string* error);
    std::string temp_stem() const;
    bool not_open(std::string* error);
    void discard();
    int sync(int fd) const;
    std::string target_;
    Options options_;
    std::string temp_;
    int fd_ = -1;
    bool unnamed_ = false; // fd_ is a file without a name yet
    bool flushed_ = false;
    int errno_ = 0;
    static constexpr std::size_t kBuffer = std::size_t(64) << 10;
    files::Writer out_{kBuffer, kBuffer};
};

// open + write + commit.
bool replace_file(const std::string& path, std::string_view bytes, std::string* error);

} // namespace vk::files
