// Resource forks and Finder information on a file system that has neither.
//
// Like macOS on such volumes, a file's fork data lives in an AppleDouble
// (version 2) companion "._<name>" in the same folder: entry 9 holds the 32
// bytes of Finder information (macOS puts its extended attributes after them
// inside the same entry), entry 2 the resource fork. Every rewrite keeps the
// other entries, the filler and every byte we do not own exactly as they were.
// A file without a companion has all-zero Finder information and no resource
// fork. A companion that does not parse is never rewritten.
#pragma once

#include "platform/files/atomic_file.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vk::forks {

using FinderInfo = std::array<std::uint8_t, 32>; // type 0..3, creator 4..7, flags 8..9, ...

std::uint32_t finder_type(const FinderInfo& info);
std::uint32_t finder_creator(const FinderInfo& info);
void set_type_creator(FinderInfo& info, std::uint32_t type, std::uint32_t creator);

// "dir/._name" for "dir/name" ("._name" for a bare name).
std::string companion_path(std::string_view path);

enum class Status { ok, absent, damaged, io_error };

// absent: no companion, or a companion without that entry (info zeroed,
// fork emptied). damaged: the companion does not parse (error says why).
Status read_finder_info(const std::string& path, FinderInfo& info, std::string* error = nullptr);
Status read_resource_fork(const std::string& path, std::string& fork, std::string* error = nullptr);

// When a rewritten companion's new name lasts: its bytes are always on disk
// before it takes the name, so a crash leaves the old companion or the new
// one, whole. each: the folder is synced after every companion. caller: the
// caller writes a batch of companions and then syncs their folder once
// (sync_folder), a wait on the disk for the batch instead of one for each.
enum class FolderSync { each, caller };

// Create or rewrite the companion atomically, keeping everything else in it.
// Refuses (false) when an existing companion is damaged or the file itself
// does not exist.
bool write_finder_info(const std::string& path, const FinderInfo& info,
                       std::string* error = nullptr, FolderSync sync = FolderSync::each);
bool write_resource_fork(const std::string& path, std::string_view fork,
                         std::string* error = nullptr, FolderSync sync = FolderSync::each);

// Makes every rename into folder so far last; false (errno set) when the
// folder cannot be opened or synced.
bool sync_folder(const std::string& folder);

// Removes a file and its companion. True when the file is gone afterwards.
bool remove_file(const std::string& path);
// Renames from over to; to's stale companion is removed, from's companion, if
// any, follows it.
bool rename_file(const std::string& from, const std::string& to);

// How an output replaces what had its name: a file made afresh there (0666
// less the umask, or the old file's mode; a link is replaced, not
// followed), put in place by rename_file. The temporary's name starts
// ".vk-tmp-", which the temporary folder's clean-up knows.
files::Options output_replacement();

} // namespace vk::forks
