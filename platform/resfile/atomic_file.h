// Replacing a file so that a reader only ever sees the old bytes or the new
// ones: the new image is written to a unique temporary in the same folder,
// fsynced, and renamed over the target. Shared by the resource-file and
// companion writers.
#pragma once

#include <string>
#include <string_view>

namespace vk::atomic {

// One replacement in progress. The destructor never fails: it only removes a
// temporary that was not committed.
class AtomicFile {
  public:
    explicit AtomicFile(std::string target);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary; the mode is the existing target's, else 0644
    // less the umask. A symbolic link as target is followed, so the link
    // stays and the file it names is replaced.
    bool open(std::string* error);
    bool write(std::string_view bytes, std::string* error);
    // fsync, close, rename over the target, fsync the folder.
    bool commit(std::string* error);

  private:
    void discard();
    std::string target_;
    std::string temp_;
    int fd_ = -1;
};

// open + write + commit.
bool replace_file(const std::string& path, std::string_view bytes, std::string* error);

} // namespace vk::atomic
