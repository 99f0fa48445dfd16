// Any bytes as a URI a bus client sends: decoding stays in bounds and gives
// an absolute path without a NUL, or nothing. Any bytes but NUL as a path:
// its URI is plain ASCII and decodes to the very same bytes.
#include "platform/files/uri.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (auto path = vk::files::path_of_file_uri(bytes);
        path && (path->empty() || (*path)[0] != '/' || path->find('\0') != std::string::npos))
        std::abort();
    if (bytes.find('\0') != std::string::npos) return 0;
    const std::string path = "/" + bytes;
    const std::string uri = vk::files::file_uri(path);
    for (unsigned char c : uri)
        if (c < 0x21 || c > 0x7e) std::abort();
    if (vk::files::path_of_file_uri(uri) != path) std::abort();
    return 0;
}
