// Small file-system helpers every writer and reader of ours shares: the
// parts of a path, whether two paths name one file, writing a whole buffer
// to a descriptor, and reading a whole file with a cap on its size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vk::files {

// The folder part of a path: "/a/b" gives "/a", "/b" gives "/", and a bare
// name "b" gives ".".
std::string folder_of(std::string_view path);
// The name after the last '/': "/a/b" gives "b", "b" itself, "/a/" nothing.
std::string name_of(std::string_view path);
// The path without the extension of its last name: "/a.b/c.pdf" gives
// "/a.b/c", "/a.b/c" itself (a dot in a folder's name is no extension).
std::string without_extension(std::string_view path);
// Cuts a path at its last '/', dropping the slash too: "/a/b" gives "/a",
// "/b" the empty string (which stands for the root), "b" stays "b". The cut
// the start-up makes of the executable's path to find its bundle.
void cut_at_last_slash(std::string& path);

// True when both paths name one file, links and spelling aside.
bool same_file(const std::string& a, const std::string& b);

// Writes all of bytes, again after an interrupted call. 0, or the errno of
// the write that failed (EIO for one that wrote nothing).
int write_all(int fd, std::string_view bytes);

enum class ReadStatus { ok, missing, not_regular, too_large, failed };

// The whole of a regular file into bytes, refused when it holds more than
// limit bytes. Never waits on a FIFO. On failure error is "path: why", where
// why is tooLarge (with the size, when known) for a file over the limit.
ReadStatus read_whole(const std::string& path, std::uint64_t limit, std::string_view tooLarge,
                      std::string& bytes, std::string* error);

} // namespace vk::files
