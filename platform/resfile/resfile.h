// Classic Mac OS resource files, in the published format (Inside Macintosh:
// More Macintosh Toolbox, "Resource Manager Reference", "Resource File
// Format"): a 16-byte header, the application's and system's data, the
// resource data, then the resource map with its type list, reference lists
// and name list. All numbers are big-endian.
//
// Reading is strict: every offset and length is checked against the size of
// what was read before it is used, so damaged or hostile bytes are refused
// with a message that names the field, never read past.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::resfile {

// A four-character code such as 'Cstr', as a 32-bit big-endian value.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}
std::string fourcc_text(std::uint32_t code); // 'Cstr' -> "Cstr" (bytes as they are)

// Resource attribute bits, as the Resource Manager defines them.
enum Attribute : std::uint8_t {
    resSysHeap = 0x40,
    resPurgeable = 0x20,
    resLocked = 0x10,
    resProtected = 0x08,
    resPreload = 0x04,
    resChanged = 0x02,
};

struct Resource {
    std::uint32_t type = 0;
    std::int16_t id = 0;
    std::uint8_t attributes = 0;
    std::optional<std::string> name; // bytes of the name, at most 255
    std::string data;
};

struct ResourceFile {
    std::array<std::uint8_t, 112> systemData{}; // header bytes 16..127
    std::array<std::uint8_t, 128> appData{};    // header bytes 128..255
    std::uint16_t fileAttributes = 0;           // resource map attributes
    std::vector<Resource> resources;            // in file order, grouped by type

    Resource* find(std::uint32_t type, std::int16_t id);
    const Resource* find(std::uint32_t type, std::int16_t id) const;
    // Name compared byte for byte (the classic Get1NamedResource compares
    // without case; our settings keys are always written in one case).
    Resource* find_named(std::uint32_t type, std::string_view name);
    const Resource* find_named(std::uint32_t type, std::string_view name) const;
    // An ID no resource of that type uses yet, 128 or above (Unique1ID).
    std::int16_t unique_id(std::uint32_t type) const;
    // Adds or replaces the resource with the same type and id.
    void put(Resource r);
    bool remove(std::uint32_t type, std::int16_t id);
};

// Parses a whole resource file image. On failure returns nullopt and, when
// error is given, a one-line reason naming the field at fault.
std::optional<ResourceFile> parse(std::string_view bytes, std::string* error = nullptr);

// Serializes; fails (nullopt, reason) only when a limit of the format would be
// exceeded (map offsets are 16-bit, data offsets 24-bit, names 255 bytes).
std::optional<std::string> serialize(const ResourceFile& file, std::string* error = nullptr);

enum class ReadStatus { ok, missing, damaged, io_error };

// Reads a resource file from a data fork.
ReadStatus read_file(const std::string& path, ResourceFile& out, std::string* error = nullptr);

// Writes a resource file into a data fork atomically: the image is written
// beside the target, fsynced and renamed over it. The mode of an existing
// target is kept; a new file gets 0644 less the umask.
bool write_file(const std::string& path, const ResourceFile& file, std::string* error = nullptr);

} // namespace vk::resfile
