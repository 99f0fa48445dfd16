/*
 * Cuts paths as plain text, compares files by device and inode, and moves whole contents through
 * descriptors. The path functions never touch the disk, so they neither resolve links nor fold
 * repeated slashes. write_all and read_whole go on after short and interrupted calls and report by
 * return value. read_whole also words the reason, and a local closer releases its descriptor on
 * each return after the open.
 */
#include "platform/files/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vk::files {

std::string folder_of(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string name_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string without_extension(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a folder. A leading dot does count: "/a/.rc" gives
    // "/a/".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return std::string(path);
    return std::string(path.substr(0, dot));
}

void cut_at_last_slash(std::string& path) {
    if (const auto slash = path.rfind('/'); slash != std::string::npos) path.resize(slash);
}

bool same_file(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat sa {
    }, sb{};
    // Equal strings were answered above without the disk; two spellings need both files to exist,
    // as a failed stat gives false.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // errno means something only after a negative result, so a write of zero bytes needs a
        // code of its own.
        if (n <= 0) return n < 0 ? errno : EIO;
        bytes.remove_prefix(std::size_t(n));
    }
    return 0;
}

ReadStatus read_whole(const std::string& path, std::uint64_t limit, std::string_view tooLarge,
                      std::string& bytes, std::string* error) {
    auto fail = [&](ReadStatus status, std::string_view why) {
        if (error) *error = path + ": " + std::string(why);
        return status;
    };
    bytes.clear();
    // O_NONBLOCK lets the open of a FIFO without a writer return at once; the type test below then
    // turns it away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        return fail(err == ENOENT ? ReadStatus::missing : ReadStatus::failed, std::strerror(err));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(ReadStatus::failed, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(ReadStatus::not_regular, "not a regular file");
    if (std::uint64_t(st.st_size) > limit)
        return fail(ReadStatus::too_large,
                    std::string(tooLarge) + " (" + std::to_string(st.st_size) + " bytes)");
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(ReadStatus::failed, std::strerror(errno));
        }
        if (n == 0) break;
        bytes.append(buf, std::size_t(n));
        // The size from fstat is only a snapshot, so the bytes are counted as well.
        if (bytes.size() > limit) return fail(ReadStatus::too_large, tooLarge); // grew meanwhile
        // All the size it had, in a short read: its end, without a second
        // read to hear it (a file that grew or a read that was cut goes on).
        if (bytes.size() == std::uint64_t(st.st_size) && std::size_t(n) < sizeof buf) break;
    }
    return ReadStatus::ok;
}

} // namespace vk::files
