// PICT previews in EPS files' resource forks.
//
// A PICT file as the picture conversions write it is 512 header bytes, which
// nobody reads, then the picture; the picture alone becomes the resource. The
// fork is read, changed and written back whole through the forks layer,
// which rewrites the companion atomically and keeps everything else in it:
// macOS's own companions carry extended attributes and other resources.
#include "app/pict/preview.h"

#include "app/console/output.h"
#include "app/conversions/conversions.h"
#include "platform/files/files.h"
#include "platform/forks/forks.h"
#include "platform/resfile/resfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vk {

bool pict_preview = false;
bool pict_delete = false;

namespace {

constexpr std::uint32_t kPictType = resfile::fourcc("PICT");

std::string spec_path(const FSSpec& spec) {
    if (spec.parent == "/") return "/" + spec.name;
    return spec.parent + "/" + spec.name;
}

FSSpec spec_of(const std::string& path) {
    FSSpec spec;
    if (FSPathMakeFSSpec(path, &spec, nullptr) == noErr) return spec;
    // A missing file still names its place; storing into it fails later.
    spec.parent = files::folder_of(path);
    spec.name = files::name_of(path);
    return spec;
}

// The picture data of a PICT file: everything after its header. False
// (nothing printed) when the file cannot be read or is shorter than the
// header.
bool read_picture(const std::string& path, std::string& picture) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < off_t(kPictHeaderSize))
        return false;
    const std::size_t length = std::size_t(st.st_size) - kPictHeaderSize;
    if (length > kMaxPreviewSize) {
        text_printf("The picture %s is too large for a preview (%zu bytes; at most %zu fit).\n",
                    path.c_str(), length, kMaxPreviewSize);
        return false;
    }
    picture.resize(length);
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = pread(fd, picture.data() + got, length - got, off_t(kPictHeaderSize + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += std::size_t(n);
    }
    return true;
}

} // namespace

int save_pict_res(const FSSpec& spec, std::string picture) {
    const std::string path = spec_path(spec);
    std::string fork, error;
    resfile::ResourceFile file;
    switch (forks::read_resource_fork(path, fork, &error)) {
    case forks::Status::ok:
    case forks::Status::absent:
        break;
    case forks::Status::damaged:
        text_printf("can't open\n");
        text_printf("The companion of %s is damaged and was left as it is: %s\n", path.c_str(),
                    error.c_str());
        return 0;
    case forks::Status::io_error:
        text_printf("can't open\n");
        text_printf("%s\n", error.c_str());
        return 0;
    }
    if (!fork.empty()) {
        auto parsed = resfile::parse(fork, &error);
        if (!parsed) {
            text_printf("can't open\n");
            text_printf("The resource fork of %s is damaged and was left as it is: %s\n",
                        path.c_str(), error.c_str());
            return 0;
        }
        file = std::move(*parsed);
    }

    if (resfile::Resource* old = file.find(kPictType, kPreviewId)) {
        // An older preview: its name and attributes stay, its data is replaced.
        old->data = std::move(picture);
    } else {
        resfile::Resource preview;
        preview.type = kPictType;
        preview.id = kPreviewId;
        preview.data = std::move(picture);
        file.put(std::move(preview));
    }
    auto bytes = resfile::serialize(file, &error);
    if (!bytes) {
        text_printf("The preview cannot be stored in %s: %s\n", path.c_str(), error.c_str());
        return 0;
    }
    if (!forks::write_resource_fork(path, *bytes, &error)) {
        text_printf("can't open\n");
        text_printf("%s\n", error.c_str());
        return 0;
    }
    return 1;
}

void add_pict(const std::string& epsPath) {
    text_printf("Adding PICT resource to %s.\n", epsPath.c_str());
    const FSSpec epsSpec = spec_of(epsPath);
    const std::string pictPath = derive_output(epsPath, ".pict");
    if (pictPath.size() + 1 > kPictPathSize) {
        text_printf(
            "The picture's path for %s is too long (at most %zu characters); no preview was "
            "added.\n",
            epsPath.c_str(), kPictPathSize - 1);
        return;
    }
    std::string picture;
    if (!read_picture(pictPath, picture)) return;
    const bool stored = save_pict_res(epsSpec, std::move(picture)) == 1;
    if (!pict_delete) return;
    if (stored) {
        forks::remove_file(pictPath);
    } else {
        // The picture is all this run made: it is not thrown away unstored.
        text_printf("The picture %s is kept, as it could not be stored as the preview.\n",
                    pictPath.c_str());
    }
}

} // namespace vk
