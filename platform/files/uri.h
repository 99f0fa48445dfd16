// File URIs whose paths are bytes. A file name on this system is a string of
// bytes in no particular encoding; a URI carries each byte percent-encoded
// and gives it back the same, where decoding the path as UTF-8 (as URL
// classes do) would lose every byte that is not.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vk::files {

// "file://" and the path, every byte but the unreserved ones and '/'
// percent-encoded.
std::string file_uri(std::string_view path);

// The path of a local file URI ("file:///p", "file://localhost/p",
// "file:/p"), its bytes percent-decoded; a bare '?' or '#' ends it. None for
// another scheme or host, a path that is not absolute, or a NUL byte.
std::optional<std::string> path_of_file_uri(std::string_view uri);

} // namespace vk::files
