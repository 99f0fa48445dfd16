// PICT previews: a picture stored as resource 'PICT' 256 in an EPS file's
// resource fork, which page-layout programs show in place of the PostScript.
// The fork lives in the EPS file's AppleDouble companion (platform/forks).
#pragma once

#include "app/choosers/fileinfo.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vk {

inline constexpr std::size_t kPictPathSize = 512;   // the EPS path and ".pict", terminator included
inline constexpr std::size_t kPictHeaderSize = 512; // the file header before the picture data
inline constexpr std::int16_t kPreviewId = 256;
// Resource data offsets are 24-bit: no picture larger than this can be stored.
inline constexpr std::size_t kMaxPreviewSize = (std::size_t(1) << 24) - 1024;

// State of the previews, set by the EPS-to-PICT conversion from PICT_PREVIEW
// and PICT_DELETE on each run.
extern bool pict_preview; // the picture becomes the EPS file's preview
extern bool pict_delete;  // add_pict deletes the PICT file once it is stored

// Stores the picture of the PICT file beside the EPS file (same path, ".pict"
// in place of the extension) as the EPS file's preview. Silent when there is
// no readable PICT file; deletes it afterwards when pict_delete is set and the
// preview was stored.
void add_pict(const std::string& epsPath);

// Writes picture as 'PICT' 256 (empty name) into the resource fork of the
// file, creating the fork when there is none and replacing an older preview.
// Every other resource and every other byte of the companion stays. Returns 1
// when stored; 0 with the reason in the console otherwise (a damaged companion
// or fork is left exactly as it was).
int save_pict_res(const FSSpec& spec, std::string picture);

} // namespace vk
