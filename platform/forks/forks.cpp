// AppleDouble version 2 companions ("._name"), as RFC 1740 describes them and
// as macOS writes them on volumes without forks:
//
//   0   magic 0x00051607, version 0x00020000 (u32 each)
//   8   16 filler bytes ("Mac OS X        " from macOS)
//   24  entry count (u16), then per entry: ID, offset, length (u32 each)
//
// An entry's offset and length are absolute within the companion. macOS
// writes two entries: Finder information (9) at 50, whose 32 bytes are
// followed, inside the same entry, by its extended-attribute block (an
// "ATTR" header at 84 with absolute offsets of its own), and the resource
// fork (2) after it, last in the file.
//
// Rewriting works on the companion's bytes as they are: an entry of the same
// size is overwritten in place; one that changes size moves every byte after
// it and every offset that points there; a new entry's descriptor is added to
// the table and its data appended. Nothing else changes: filler, unknown
// entries, gaps, the attribute block. Since macOS only reads the attribute
// block when Finder information is the first entry at offset 50, nothing can
// lie before that entry, and its absolute offsets never need moving.
#include "platform/forks/forks.h"

#include "platform/forks/appledouble.h"

#include "platform/bytes.h"
#include "platform/errors.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/resfile/resfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vk::forks {

namespace {

using bytes::read16;
using bytes::read32;
using bytes::write16;
using bytes::write32;
using errors::fail;
using errors::hex;

constexpr std::uint32_t kMagic = 0x00051607;
constexpr std::uint32_t kVersion = 0x00020000;
constexpr std::uint32_t kFinderInfoId = 9;
constexpr std::uint32_t kResourceForkId = 2;
constexpr std::size_t kHeaderSize = 26; // before the entry table
constexpr std::size_t kEntrySize = 12;
// Larger than any resource fork we read, with room for attributes.
constexpr std::uint64_t kMaxCompanionSize = 64u << 20;

// macOS's own layout of a new companion (xnu's create_xattrfile): one 4 KB
// block holding the header, Finder information and an empty attribute
// block, then the resource fork.
constexpr std::uint32_t kMacBlockSize = 4096;
constexpr std::uint32_t kMacFinderInfoOffset = 50;
constexpr std::uint32_t kMacEmptyForkSize = 286;
constexpr std::uint32_t kMacForkOffset = kMacBlockSize - kMacEmptyForkSize; // 3810
constexpr std::uint32_t kMacAttrHeaderOffset = 84;
constexpr std::uint32_t kMacAttrDataStart = 120;
constexpr char kMacFiller[] = "Mac OS X        ";
constexpr char kEmptyForkTag[] = "This resource fork intentionally left blank   ";

} // namespace

namespace appledouble {

// One chain of checks over the header and the entry table; only then are
// the entries used.
bool parse(std::string_view bytes, std::vector<Entry>& entries, std::string* error) {
    const std::uint64_t size = bytes.size();
    if (size < kHeaderSize)
        return fail(error, "companion shorter than the 26-byte AppleDouble header (" +
                               std::to_string(size) + " bytes)");
    if (read32(bytes, 0) != kMagic)
        return fail(error, "not an AppleDouble companion (magic " + hex(read32(bytes, 0)) + ")");
    if (read32(bytes, 4) != kVersion)
        return fail(error, "unsupported AppleDouble version " + hex(read32(bytes, 4)));
    const std::uint64_t count = read16(bytes, 24);
    const std::uint64_t tableEnd = kHeaderSize + count * kEntrySize;
    if (tableEnd > size)
        return fail(error, "entry table (" + std::to_string(count) +
                               " entries) runs past the end of the companion");
    entries.clear();
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t at = kHeaderSize + i * kEntrySize;
        Entry e{read32(bytes, at), read32(bytes, at + 4), read32(bytes, at + 8)};
        const std::string name = "entry " + std::to_string(e.id);
        if (e.id == 0) return fail(error, "entry " + std::to_string(i) + " has the invalid ID 0");
        for (const Entry& other : entries)
            if (other.id == e.id) return fail(error, name + " appears twice");
        if (std::uint64_t(e.offset) + e.length > size)
            return fail(error, name + " (offset " + hex(e.offset) + ", length " + hex(e.length) +
                                   ") runs past the end of the companion (" + hex(size) + ")");
        if (e.length > 0 && e.offset < tableEnd)
            return fail(error, name + " (offset " + hex(e.offset) + ") overlaps the header");
        entries.push_back(e);
    }
    std::vector<Entry> sorted;
    for (const Entry& e : entries)
        if (e.length > 0) sorted.push_back(e);
    std::sort(sorted.begin(), sorted.end(),
              [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
    for (std::size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i].offset < std::uint64_t(sorted[i - 1].offset) + sorted[i - 1].length)
            return fail(error, "entries " + std::to_string(sorted[i - 1].id) + " and " +
                                   std::to_string(sorted[i].id) + " overlap");
    return true;
}

namespace {

void write_table(std::string& bytes, const std::vector<Entry>& entries) {
    write16(bytes, 24, std::uint32_t(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = kHeaderSize + i * kEntrySize;
        write32(bytes, at, entries[i].id);
        write32(bytes, at + 4, entries[i].offset);
        write32(bytes, at + 8, entries[i].length);
    }
}

// Replaces the bytes of entries[index] with data, moving what follows.
void replace_entry(std::string& bytes, std::vector<Entry>& entries, std::size_t index,
                   std::string_view data) {
    Entry& e = entries[index];
    if (e.length == 0 && data.size() > 0) {
        // An empty entry has no place of its own among the others: its data
        // goes to the end.
        e.offset = std::uint32_t(bytes.size());
        bytes.append(data);
        e.length = std::uint32_t(data.size());
        return;
    }
    const std::uint64_t oldEnd = std::uint64_t(e.offset) + e.length;
    const std::int64_t delta = std::int64_t(data.size()) - std::int64_t(e.length);
    bytes.replace(e.offset, e.length, data);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i == index) continue;
        if (entries[i].offset >= oldEnd)
            entries[i].offset = std::uint32_t(std::int64_t(entries[i].offset) + delta);
        else if (entries[i].offset > e.offset) // an empty entry pointing inside this one
            entries[i].offset = e.offset;
    }
    e.length = std::uint32_t(data.size());
}

// Adds an entry: its descriptor grows the table by 12 bytes, which moves
// everything after the table; its data is appended.
void add_entry(std::string& bytes, std::vector<Entry>& entries, std::uint32_t id,
               std::string_view data, bool first) {
    const std::uint32_t tableEnd = std::uint32_t(kHeaderSize + entries.size() * kEntrySize);
    bytes.insert(tableEnd, kEntrySize, '\0');
    for (Entry& e : entries)
        if (e.offset >= tableEnd) e.offset += kEntrySize;
    Entry added{id, std::uint32_t(bytes.size()), std::uint32_t(data.size())};
    bytes.append(data);
    if (first)
        entries.insert(entries.begin(), added);
    else
        entries.push_back(added);
}

} // namespace

bool set_entry(std::string& bytes, std::vector<Entry>& entries, std::uint32_t id,
               std::string_view data, std::string* error) {
    auto it =
        std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
    if (it == entries.end()) {
        add_entry(bytes, entries, id, data, id == kFinderInfoId);
    } else if (id == kFinderInfoId && it->length >= data.size()) {
        // Only the 32 bytes are ours; the attribute block after them stays.
        std::copy(data.begin(), data.end(), bytes.begin() + it->offset);
    } else {
        replace_entry(bytes, entries, std::size_t(it - entries.begin()), data);
    }
    if (bytes.size() > kMaxCompanionSize)
        return fail(error,
                    "companion would exceed " + std::to_string(kMaxCompanionSize) + " bytes");
    write_table(bytes, entries);
    std::vector<Entry> check;
    std::string why;
    if (!parse(bytes, check, &why)) // a fault of ours, never written out
        return fail(error, "rewriting went wrong: " + why);
    return true;
}

} // namespace appledouble

namespace {

using appledouble::Entry;
using appledouble::write_table;

std::string empty_fork() {
    resfile::ResourceFile empty;
    std::copy_n(kEmptyForkTag, sizeof kEmptyForkTag - 1, empty.systemData.begin());
    return *resfile::serialize(empty); // an empty map cannot exceed a limit
}

std::string new_companion(const FinderInfo& info, std::optional<std::string_view> fork,
                          std::uint32_t fileId) {
    const std::string emptyFork = fork ? std::string() : empty_fork();
    const std::string_view forkBytes = fork ? *fork : std::string_view(emptyFork);
    std::string bytes(kMacForkOffset, '\0');
    write32(bytes, 0, kMagic);
    write32(bytes, 4, kVersion);
    std::copy_n(kMacFiller, 16, bytes.begin() + 8);
    std::vector<Entry> entries{
        {kFinderInfoId, kMacFinderInfoOffset, kMacForkOffset - kMacFinderInfoOffset},
        {kResourceForkId, kMacForkOffset, std::uint32_t(forkBytes.size())}};
    write_table(bytes, entries);
    std::copy(info.begin(), info.end(), bytes.begin() + kMacFinderInfoOffset);
    // The empty attribute block macOS puts after the Finder information.
    const std::size_t attr = kMacAttrHeaderOffset;
    std::memcpy(&bytes[attr], "ATTR", 4);
    write32(bytes, attr + 4, fileId);         // debug tag: the owning file's ID
    write32(bytes, attr + 8, kMacForkOffset); // total size of header, entries, data
    write32(bytes, attr + 12, kMacAttrDataStart);
    bytes.append(forkBytes);
    return bytes;
}

enum class Load { ok, absent, damaged, io_error };

Load load(const std::string& companion, std::string& bytes, std::string* error) {
    std::string why;
    switch (files::read_whole(companion, kMaxCompanionSize, "companion too large", bytes, &why)) {
    case files::ReadStatus::ok:
        return Load::ok;
    case files::ReadStatus::missing:
        return Load::absent;
    case files::ReadStatus::too_large:
        fail(error, why);
        return Load::damaged;
    case files::ReadStatus::not_regular:
    case files::ReadStatus::failed:
        break;
    }
    fail(error, why);
    return Load::io_error;
}

// Reads and checks a companion; on damage the reason names the file.
Status read_companion(const std::string& path, std::string& bytes, std::vector<Entry>& entries,
                      std::string* error) {
    const std::string companion = companion_path(path);
    switch (load(companion, bytes, error)) {
    case Load::absent:
        return Status::absent;
    case Load::damaged:
        return Status::damaged;
    case Load::io_error:
        return Status::io_error;
    case Load::ok:
        break;
    }
    std::string why;
    if (!appledouble::parse(bytes, entries, &why)) {
        fail(error, companion + ": " + why);
        return Status::damaged;
    }
    return Status::ok;
}

const Entry* find(const std::vector<Entry>& entries, std::uint32_t id) {
    for (const Entry& e : entries)
        if (e.id == id) return &e;
    return nullptr;
}

enum class What { finder_info, resource_fork };

bool rewrite(const std::string& path, What what, std::string_view data, std::string* error,
             FolderSync sync) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(error, path + ": " + std::strerror(errno));
    std::string bytes;
    std::vector<Entry> entries;
    switch (read_companion(path, bytes, entries, error)) {
    case Status::absent: {
        FinderInfo info{};
        if (what == What::finder_info) {
            std::copy(data.begin(), data.end(), info.begin());
            bytes = new_companion(info, std::nullopt, std::uint32_t(st.st_ino));
        } else {
            bytes = new_companion(info, data, std::uint32_t(st.st_ino));
        }
        break;
    }
    case Status::damaged:
        if (error) *error += " (left as it is)";
        return false;
    case Status::io_error:
        return false;
    case Status::ok: {
        const std::uint32_t id = what == What::finder_info ? kFinderInfoId : kResourceForkId;
        std::string why;
        if (!appledouble::set_entry(bytes, entries, id, data, &why))
            return fail(error, companion_path(path) + ": " + why);
        break;
    }
    }
    files::Options options;
    options.syncFolder = sync == FolderSync::each;
    files::AtomicFile file(companion_path(path), options);
    // Without a name until it is flushed: the companion writers of a set
    // then wait for each other on the folder only to name theirs.
    return (file.open_unnamed() || file.open(error)) && file.write(bytes, error) &&
           file.commit(error);
}

} // namespace

std::uint32_t finder_type(const FinderInfo& info) {
    return bytes::be32(info.data());
}

std::uint32_t finder_creator(const FinderInfo& info) {
    return bytes::be32(info.data() + 4);
}

void set_type_creator(FinderInfo& info, std::uint32_t type, std::uint32_t creator) {
    bytes::store32(info.data(), type);
    bytes::store32(info.data() + 4, creator);
}

std::string companion_path(std::string_view path) {
    const std::string name = files::name_of(path);
    return std::string(path.substr(0, path.size() - name.size())) + "._" + name;
}

Status read_finder_info(const std::string& path, FinderInfo& info, std::string* error) {
    info.fill(0);
    std::string bytes;
    std::vector<Entry> entries;
    Status s = read_companion(path, bytes, entries, error);
    if (s != Status::ok) return s;
    const Entry* e = find(entries, kFinderInfoId);
    if (!e) return Status::absent;
    // Some writers keep only the first 16 bytes; the rest reads as zero.
    std::copy_n(bytes.begin() + e->offset, std::min<std::size_t>(e->length, info.size()),
                info.begin());
    return Status::ok;
}

Status read_resource_fork(const std::string& path, std::string& fork, std::string* error) {
    fork.clear();
    std::string bytes;
    std::vector<Entry> entries;
    Status s = read_companion(path, bytes, entries, error);
    if (s != Status::ok) return s;
    const Entry* e = find(entries, kResourceForkId);
    if (!e) return Status::absent;
    fork.assign(bytes, e->offset, e->length);
    return Status::ok;
}

bool write_finder_info(const std::string& path, const FinderInfo& info, std::string* error,
                       FolderSync sync) {
    return rewrite(path, What::finder_info,
                   std::string_view(reinterpret_cast<const char*>(info.data()), info.size()), error,
                   sync);
}

bool write_resource_fork(const std::string& path, std::string_view fork, std::string* error,
                         FolderSync sync) {
    return rewrite(path, What::resource_fork, fork, error, sync);
}

bool sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    errno = err;
    return synced;
}

bool remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    // The file is gone; a companion left behind would be taken for the next
    // file of that name's.
    ::unlink(companion_path(path).c_str());
    return true;
}

bool rename_file(const std::string& from, const std::string& to) {
    struct stat st {};
    if (files::same_file(from, to) && ::stat(from.c_str(), &st) == 0)
        return true; // one file under two names: rename() changes nothing, nor do we
    const std::string fromCompanion = companion_path(from);
    const std::string toCompanion = companion_path(to);
    if (::lstat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    const bool carried = ::lstat(fromCompanion.c_str(), &st) == 0;
    // What blocks the companion's place is found before the file moves: a
    // folder there cannot be replaced or removed, and a name too long for a
    // companion cannot take one.
    const int place = ::lstat(toCompanion.c_str(), &st) == 0 ? 0 : errno;
    if (place == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (carried && place == ENAMETOOLONG) {
        errno = ENAMETOOLONG;
        return false;
    }
    // Exchanged rather than renamed where the file system can, so that the
    // older file can still be put back when its companion cannot follow.
    bool exchanged =
        ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0;
    if (!exchanged && ::rename(from.c_str(), to.c_str()) != 0) return false;
    bool ok;
    if (carried)
        ok = ::rename(fromCompanion.c_str(), toCompanion.c_str()) == 0;
    else // no companion came along: whatever 'to' had described the old file
        ok = ::unlink(toCompanion.c_str()) == 0 || errno == ENOENT || errno == ENAMETOOLONG;
    const int err = errno;
    if (ok) {
        if (exchanged) ::unlink(from.c_str()); // the older file, now under the temporary's name
        return true;
    }
    // Put the older file back (or take away the new one that has none).
    if (exchanged)
        ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
    else
        ::rename(to.c_str(), from.c_str());
    errno = err;
    return false;
}

files::Options output_replacement() {
    return {.prefix = ".vk-tmp-", .mode = 0666, .inPlaceOfLinks = false, .rename = rename_file};
}

} // namespace vk::forks
