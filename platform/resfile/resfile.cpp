// Layout of a resource file, as the classic Resource Manager writes it and as
// serialize() writes it too:
//
//   0    header: data offset, map offset, data length, map length (u32 each)
//   16   system data (112 bytes), 128 application data (128 bytes)
//   256  data area: for each resource a u32 length, then its bytes
//   map  a copy of the header (16), next-map handle (4), file reference (2),
//        attributes (2), type list offset (2), name list offset (2), both
//        from the start of the map;
//        type list: count - 1 (2), then per type: code (4), count - 1 (2),
//        offset of its reference list from the start of the type list (2);
//        reference lists: id (2), name offset in the name list or -1 (2),
//        attributes (1), data offset in the data area (3), handle (4);
//        name list: length byte, then the name's bytes.
//
// parse() trusts nothing: every offset and length is checked against what
// holds it before use. Beyond bounds, the reference lists must fit in the map
// side by side and the resources' data in the data area, and likewise for
// names; a file in which many entries share the same bytes is not one the
// Resource Manager writes, and refusing it keeps a small hostile file from
// expanding into gigabytes.
#include "platform/resfile/resfile.h"

#include "platform/bytes.h"
#include "platform/errors.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vk::resfile {

namespace {

using bytes::put16;
using bytes::put24;
using bytes::put32;
using bytes::put8;
using bytes::read16;
using bytes::read24;
using bytes::read32;
using bytes::read8;
using errors::fail;
using errors::hex;

constexpr std::size_t kHeaderSize = 256;  // header, system data, application data
constexpr std::size_t kMapFixedSize = 28; // map fields before the type list
constexpr std::size_t kEmptyMapSize = 30; // the fixed fields and a type count of -1
constexpr std::size_t kTypeEntrySize = 8;
constexpr std::size_t kRefEntrySize = 12;
constexpr std::uint16_t kNoName = 0xFFFF;
// The Resource Manager's own limit is a 16 MB data area; a file much larger
// than that is not a resource file, and is not read into memory whole.
constexpr std::uint64_t kMaxFileSize = 32u << 20;

std::string label(std::uint32_t type, std::int16_t id) {
    return "'" + fourcc_text(type) + "' " + std::to_string(id);
}

struct Span {
    std::uint64_t begin, end;
    std::string what;
};

bool disjoint(std::vector<Span>& spans, std::string* error) {
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].begin < spans[i - 1].end)
            return fail(error, spans[i - 1].what + " and " + spans[i].what + " share bytes");
    return true;
}

// Where the header puts the data area and the map, each checked against
// the file's size and against the other.
struct Areas {
    std::string_view data, map;
};

bool read_header(std::string_view bytes, Areas& areas, std::string* error) {
    const std::uint64_t size = bytes.size();
    if (size < 16)
        return fail(error, "file too short for a resource file header (" + std::to_string(size) +
                               " bytes)");
    const std::uint64_t dataOffset = read32(bytes, 0);
    const std::uint64_t mapOffset = read32(bytes, 4);
    const std::uint64_t dataLength = read32(bytes, 8);
    const std::uint64_t mapLength = read32(bytes, 12);
    if (size < kHeaderSize)
        return fail(error, "file too short for the 256-byte resource file header (" +
                               std::to_string(size) + " bytes)");
    if (dataOffset < kHeaderSize)
        return fail(error, "data offset " + hex(dataOffset) + " lies inside the header");
    if (mapOffset < kHeaderSize)
        return fail(error, "map offset " + hex(mapOffset) + " lies inside the header");
    if (dataOffset + dataLength > size)
        return fail(error, "data area (offset " + hex(dataOffset) + ", length " + hex(dataLength) +
                               ") runs past the end of the file (" + hex(size) + ")");
    if (mapOffset + mapLength > size)
        return fail(error, "resource map (offset " + hex(mapOffset) + ", length " + hex(mapLength) +
                               ") runs past the end of the file (" + hex(size) + ")");
    if (mapLength < kEmptyMapSize)
        return fail(error, "map length " + hex(mapLength) + " is shorter than an empty map");
    if (dataLength > 0 && dataOffset < mapOffset + mapLength && mapOffset < dataOffset + dataLength)
        return fail(error, "data area and resource map overlap");
    areas.map = bytes.substr(mapOffset, mapLength);
    areas.data = bytes.substr(dataOffset, dataLength);
    return true;
}

// The map's type list and name list.
struct Lists {
    std::uint64_t typeListOffset = 0;
    std::uint64_t typeCount = 0;
    std::string_view names;
};

bool read_lists(std::string_view map, Lists& lists, std::string* error) {
    const std::uint64_t mapLength = map.size();
    const std::uint64_t typeListOffset = read16(map, 24);
    const std::uint64_t nameListOffset = read16(map, 26);
    if (typeListOffset < kMapFixedSize || typeListOffset + 2 > mapLength)
        return fail(error, "type list offset " + hex(typeListOffset) + " lies outside the map (" +
                               hex(mapLength) + " bytes)");
    if (nameListOffset > mapLength)
        return fail(error, "name list offset " + hex(nameListOffset) + " lies outside the map (" +
                               hex(mapLength) + " bytes)");
    const std::uint64_t typeCount = (read16(map, typeListOffset) + 1) & 0xFFFF;
    if (typeListOffset + 2 + typeCount * kTypeEntrySize > mapLength)
        return fail(error, "type list (" + std::to_string(typeCount) +
                               " types) runs past the end of the map");
    lists.typeListOffset = typeListOffset;
    lists.typeCount = typeCount;
    lists.names = map.substr(nameListOffset);
    return true;
}

// What the lists read so far have claimed: the bytes of every reference
// list, resource datum and name, so that none shares bytes with another, and
// the types and resources named, so that none is listed twice.
struct Claims {
    std::vector<Span> refs, data, names;
    std::set<std::uint32_t> types;
    std::set<std::pair<std::uint32_t, std::int16_t>> resources;

    bool all_disjoint(std::string* error) {
        return disjoint(refs, error) && disjoint(data, error) && disjoint(names, error);
    }
};

// One entry of a reference list, with its name and its data.
bool read_reference(const Areas& areas, const Lists& lists, std::uint32_t type, std::size_t ref,
                    Claims& claims, Resource& res, std::string* error) {
    const std::string_view map = areas.map, data = areas.data, names = lists.names;
    const std::uint64_t dataLength = data.size();
    res.type = type;
    res.id = std::int16_t(std::uint16_t(read16(map, ref)));
    const std::uint32_t nameOffset = read16(map, ref + 2);
    res.attributes = std::uint8_t(read8(map, ref + 4));
    const std::uint64_t at = read24(map, ref + 5);
    if (!claims.resources.insert({type, res.id}).second)
        return fail(error, "resource " + label(type, res.id) + " is listed twice");
    if (nameOffset != kNoName) {
        if (nameOffset >= names.size())
            return fail(error, "name offset " + hex(nameOffset) + " of resource " +
                                   label(type, res.id) + " lies outside the name list");
        const std::size_t length = read8(names, nameOffset);
        if (nameOffset + 1 + length > names.size())
            return fail(error, "name of resource " + label(type, res.id) +
                                   " runs past the end of the map");
        claims.names.push_back(
            {nameOffset, nameOffset + 1 + length, "name of resource " + label(type, res.id)});
        res.name = std::string(names.substr(nameOffset + 1, length));
    }
    if (at + 4 > dataLength)
        return fail(error, "data offset " + hex(at) + " of resource " + label(type, res.id) +
                               " lies outside the data area");
    const std::uint64_t length = read32(data, at);
    if (at + 4 + length > dataLength)
        return fail(error, "data of resource " + label(type, res.id) + " (" +
                               std::to_string(length) +
                               " bytes) runs past the end of the data area");
    claims.data.push_back({at, at + 4 + length, "data of resource " + label(type, res.id)});
    res.data = std::string(data.substr(at + 4, length));
    return true;
}

// Entry t of the type list and every resource of its reference list.
bool read_type(const Areas& areas, const Lists& lists, std::uint64_t t, Claims& claims,
               std::vector<Resource>& resources, std::string* error) {
    const std::string_view map = areas.map;
    const std::size_t entry = lists.typeListOffset + 2 + t * kTypeEntrySize;
    const std::uint32_t type = read32(map, entry);
    const std::uint64_t count = read16(map, entry + 4) + 1;
    const std::uint64_t refListOffset = lists.typeListOffset + read16(map, entry + 6);
    if (!claims.types.insert(type).second)
        return fail(error, "type '" + fourcc_text(type) + "' is listed twice");
    if (refListOffset + count * kRefEntrySize > map.size())
        return fail(error, "reference list of type '" + fourcc_text(type) + "' (" +
                               std::to_string(count) + " entries at " + hex(refListOffset) +
                               ") runs past the end of the map");
    claims.refs.push_back({refListOffset, refListOffset + count * kRefEntrySize,
                           "reference list of type '" + fourcc_text(type) + "'"});
    for (std::uint64_t r = 0; r < count; ++r) {
        Resource res;
        if (!read_reference(areas, lists, type, refListOffset + r * kRefEntrySize, claims, res,
                            error))
            return false;
        resources.push_back(std::move(res));
    }
    return true;
}

// The body of parse(): the header, the map's lists, then every type and its
// resources; false with the reason in error at the first fault.
bool parse_into(std::string_view bytes, ResourceFile& out, std::string* error) {
    Areas areas;
    Lists lists;
    if (!read_header(bytes, areas, error) || !read_lists(areas.map, lists, error)) return false;
    out.fileAttributes = std::uint16_t(read16(areas.map, 22));
    std::copy_n(bytes.begin() + 16, out.systemData.size(), out.systemData.begin());
    std::copy_n(bytes.begin() + 128, out.appData.size(), out.appData.begin());
    out.resources.clear();
    Claims claims;
    for (std::uint64_t t = 0; t < lists.typeCount; ++t)
        if (!read_type(areas, lists, t, claims, out.resources, error)) return false;
    return claims.all_disjoint(error);
}

} // namespace

std::string fourcc_text(std::uint32_t code) {
    std::string s(4, '\0');
    bytes::store32(s.data(), code);
    return s;
}

Resource* ResourceFile::find(std::uint32_t type, std::int16_t id) {
    return const_cast<Resource*>(std::as_const(*this).find(type, id));
}

const Resource* ResourceFile::find(std::uint32_t type, std::int16_t id) const {
    for (const Resource& r : resources)
        if (r.type == type && r.id == id) return &r;
    return nullptr;
}

Resource* ResourceFile::find_named(std::uint32_t type, std::string_view name) {
    return const_cast<Resource*>(std::as_const(*this).find_named(type, name));
}

const Resource* ResourceFile::find_named(std::uint32_t type, std::string_view name) const {
    for (const Resource& r : resources)
        if (r.type == type && r.name && *r.name == name) return &r;
    return nullptr;
}

std::int16_t ResourceFile::unique_id(std::uint32_t type) const {
    std::set<std::int16_t> used;
    for (const Resource& r : resources)
        if (r.type == type) used.insert(r.id);
    for (int id = 128; id <= 32767; ++id)
        if (!used.count(std::int16_t(id))) return std::int16_t(id);
    return 0; // every ID from 128 up is taken; the caller's put() then replaces ID 0
}

void ResourceFile::put(Resource r) {
    if (Resource* old = find(r.type, r.id)) {
        *old = std::move(r);
        return;
    }
    // Keep resources grouped by type, as the map lists them.
    auto last = std::find_if(resources.rbegin(), resources.rend(),
                             [&](const Resource& x) { return x.type == r.type; });
    resources.insert(last == resources.rend() ? resources.end() : last.base(), std::move(r));
}

bool ResourceFile::remove(std::uint32_t type, std::int16_t id) {
    auto it = std::find_if(resources.begin(), resources.end(),
                           [&](const Resource& x) { return x.type == type && x.id == id; });
    if (it == resources.end()) return false;
    resources.erase(it);
    return true;
}

std::optional<ResourceFile> parse(std::string_view bytes, std::string* error) {
    ResourceFile file;
    if (!parse_into(bytes, file, error)) return std::nullopt;
    return file;
}

namespace {

// The resources of a file as the map lists them: types in the order of their
// first resource, resources of a type in their order in the file.
struct Layout {
    std::vector<std::uint32_t> types;
    std::vector<std::vector<const Resource*>> byType;
    std::vector<std::vector<std::uint32_t>> dataAt; // each one's offset in the data area
};

bool group_by_type(const ResourceFile& file, Layout& layout, std::string* error) {
    for (const Resource& r : file.resources) {
        auto it = std::find(layout.types.begin(), layout.types.end(), r.type);
        if (it == layout.types.end()) {
            layout.types.push_back(r.type);
            layout.byType.emplace_back();
            it = layout.types.end() - 1;
        }
        auto& list = layout.byType[std::size_t(it - layout.types.begin())];
        for (const Resource* other : list)
            if (other->id == r.id)
                return fail(error, "resource " + label(r.type, r.id) + " appears twice");
        list.push_back(&r);
    }
    if (layout.types.size() > 0x10000)
        return fail(error, "too many resource types for the 16-bit type count");
    return true;
}

// Appends the data area to out (the header so far), noting each resource's
// offset in it.
bool append_data(Layout& layout, std::string& out, std::string* error) {
    layout.dataAt.assign(layout.types.size(), {});
    for (std::size_t t = 0; t < layout.types.size(); ++t)
        for (const Resource* r : layout.byType[t]) {
            const std::uint64_t at = out.size() - kHeaderSize;
            if (at > 0xFFFFFF)
                return fail(error, "data offset of resource " + label(r->type, r->id) +
                                       " exceeds the 24-bit field (data area over 16 MB)");
            if (r->data.size() > 0xFFFFFFFFu - 4 - at)
                return fail(error, "data of resource " + label(r->type, r->id) +
                                       " exceeds the 32-bit data length");
            layout.dataAt[t].push_back(std::uint32_t(at));
            put32(out, std::uint32_t(r->data.size()));
            out += r->data;
        }
    return true;
}

// The map, to go at mapOffset: fixed part (its copy of the header left
// zero), type list, reference lists, name list.
bool build_map(const ResourceFile& file, const Layout& layout, std::uint64_t mapOffset,
               std::string& map, std::string* error) {
    const auto& types = layout.types;
    const std::uint64_t typeListSize = 2 + kTypeEntrySize * types.size();
    std::uint64_t refListsSize = 0;
    for (std::size_t t = 0; t < types.size(); ++t) {
        if (layout.byType[t].size() > 0x10000)
            return fail(error, "too many resources of type '" + fourcc_text(types[t]) +
                                   "' for the 16-bit count");
        refListsSize += kRefEntrySize * layout.byType[t].size();
    }
    const std::uint64_t nameListOffset = kMapFixedSize + typeListSize + refListsSize;
    if (nameListOffset > 0xFFFF)
        return fail(error, "name list offset exceeds the 16-bit field (too many resources)");

    map.reserve(nameListOffset);
    map.append(16, '\0'); // the copy of the header
    put32(map, 0);        // next-map handle: only meaningful in memory
    put16(map, 0);        // file reference number: likewise
    put16(map, file.fileAttributes);
    put16(map, kMapFixedSize);
    put16(map, std::uint32_t(nameListOffset));
    put16(map, std::uint32_t(types.size() - 1)); // -1 for an empty map
    std::uint64_t refAt = typeListSize;
    for (std::size_t t = 0; t < types.size(); ++t) {
        if (refAt > 0xFFFF)
            return fail(error, "reference list offset of type '" + fourcc_text(types[t]) +
                                   "' exceeds the 16-bit field");
        put32(map, types[t]);
        put16(map, std::uint32_t(layout.byType[t].size() - 1));
        put16(map, std::uint32_t(refAt));
        refAt += kRefEntrySize * layout.byType[t].size();
    }
    std::string names;
    for (std::size_t t = 0; t < types.size(); ++t)
        for (std::size_t i = 0; i < layout.byType[t].size(); ++i) {
            const Resource* r = layout.byType[t][i];
            std::uint32_t nameOffset = kNoName;
            if (r->name) {
                if (r->name->size() > 255)
                    return fail(error, "name of resource " + label(r->type, r->id) +
                                           " is longer than 255 bytes");
                if (names.size() >= kNoName)
                    return fail(error, "name list exceeds the 16-bit name offsets");
                nameOffset = std::uint32_t(names.size());
                put8(names, std::uint32_t(r->name->size()));
                names += *r->name;
            }
            put16(map, std::uint16_t(r->id));
            put16(map, nameOffset);
            put8(map, r->attributes);
            put24(map, layout.dataAt[t][i]);
            put32(map, 0); // handle: only meaningful in memory
        }
    map += names;
    if (mapOffset + map.size() > 0xFFFFFFFFu)
        return fail(error, "file exceeds the 32-bit map offset");
    return true;
}

} // namespace

std::optional<std::string> serialize(const ResourceFile& file, std::string* error) {
    std::string out(kHeaderSize, '\0');
    std::copy(file.systemData.begin(), file.systemData.end(), out.begin() + 16);
    std::copy(file.appData.begin(), file.appData.end(), out.begin() + 128);
    Layout layout;
    std::string map;
    if (!group_by_type(file, layout, error) || !append_data(layout, out, error) ||
        !build_map(file, layout, out.size(), map, error))
        return std::nullopt;
    const std::uint64_t mapOffset = out.size();
    const std::uint64_t dataLength = mapOffset - kHeaderSize;
    bytes::write32(out, 0, kHeaderSize);
    bytes::write32(out, 4, std::uint32_t(mapOffset));
    bytes::write32(out, 8, std::uint32_t(dataLength));
    bytes::write32(out, 12, std::uint32_t(map.size()));
    std::copy_n(out.begin(), 16, map.begin());
    out += map;
    return out;
}

ReadStatus read_file(const std::string& path, ResourceFile& out, std::string* error) {
    std::string bytes;
    switch (files::read_whole(path, kMaxFileSize, "larger than any resource file", bytes, error)) {
    case files::ReadStatus::ok:
        break;
    case files::ReadStatus::missing:
        return ReadStatus::missing;
    case files::ReadStatus::too_large:
        return ReadStatus::damaged;
    case files::ReadStatus::not_regular:
    case files::ReadStatus::failed:
        return ReadStatus::io_error;
    }
    std::string why;
    auto parsed = parse(bytes, &why);
    if (!parsed) {
        if (error) *error = path + ": " + why;
        return ReadStatus::damaged;
    }
    out = std::move(*parsed);
    return ReadStatus::ok;
}

bool write_file(const std::string& path, const ResourceFile& file, std::string* error) {
    // What is there must be a resource file (or nothing): a file that does
    // not parse may be the user's data under the wrong name, and stays.
    ResourceFile existing;
    std::string why;
    switch (read_file(path, existing, &why)) {
    case ReadStatus::ok:
    case ReadStatus::missing:
        break;
    case ReadStatus::damaged:
        return fail(error, why + " (not a resource file, left as it is)");
    case ReadStatus::io_error:
        return fail(error, why);
    }
    auto image = serialize(file, error);
    if (!image) return false;
    return files::replace_file(path, *image, error);
}

} // namespace vk::resfile
