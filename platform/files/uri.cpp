/*
 * Turns a path into a file URI and back, byte by byte, with no notion of characters. Decoding
 * strips the scheme and host, then cuts at a bare '?' or '#', and only then undoes the escapes, so
 * an escaped '?' stays part of the name.
 */
#include "platform/files/uri.h"

namespace vk::files {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

std::string file_uri(std::string_view path) {
    static const char digits[] = "0123456789ABCDEF";
    std::string uri = "file://";
    // Three characters a byte is the worst case, so the string need not grow in the loop.
    uri.reserve(uri.size() + path.size() * 3);
    for (unsigned char c : path) {
        if (unreserved(c) || c == '/') {
            uri += char(c);
        } else {
            // Byte 0xE9 becomes "%E9": the high half is 14, digit 'E', the low half 9.
            uri += '%';
            uri += digits[c >> 4];
            uri += digits[c & 15];
        }
    }
    return uri;
}

std::optional<std::string> path_of_file_uri(std::string_view uri) {
    constexpr std::string_view scheme = "file:";
    if (uri.substr(0, scheme.size()) != scheme) return std::nullopt;
    uri.remove_prefix(scheme.size());
    if (uri.substr(0, 2) == "//") {
        const std::size_t slash = uri.find('/', 2);
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view host = uri.substr(2, slash - 2);
        if (!host.empty() && host != "localhost") return std::nullopt;
        uri.remove_prefix(slash);
    }
    if (uri.empty() || uri.front() != '/') return std::nullopt;
    uri = uri.substr(0, uri.find_first_of("?#"));
    std::string path;
    path.reserve(uri.size());
    for (std::size_t i = 0; i < uri.size(); ++i) {
        int hi, lo;
        // Both digits must lie inside the string: for "%4" at the end, i + 2 equals the size and
        // the '%' is kept as it is.
        if (uri[i] == '%' && i + 2 < uri.size() && (hi = hex_value(uri[i + 1])) >= 0 &&
            (lo = hex_value(uri[i + 2])) >= 0) {
            // No file name holds a NUL; one here would cut the path short
            // where the system reads it, after its name was checked whole.
            if (hi == 0 && lo == 0) return std::nullopt;
            path += char(hi * 16 + lo);
            i += 2;
        } else {
            if (uri[i] == '\0') return std::nullopt;
            path += uri[i]; // a '%' that starts no escape stands for itself
        }
    }
    return path;
}

} // namespace vk::files
