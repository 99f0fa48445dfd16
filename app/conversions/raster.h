// Pieces the raster and picture conversions share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vk::raster {

inline constexpr int kDefaultResolution = 144;

// The leading decimal integer of a setting (0 when it has none); the
// default when the setting is missing or empty.
int resolution_setting(const char* key);

// " -r<r> -g<W>x<H>" for a box of w by h points at r dpi. False (with a
// console message) when the box has no area or the image size does not
// fit an int.
bool device_options(int r, int w, int h, std::string& options);

// Runs ImageMagick's convert with args (each quoted) writing with coder
// (e.g. "TIFF") into a temporary beside output, which replaces output only
// when convert succeeded and the file is synced to disk. The tool's messages
// reach the console. Returns whether output was written.
bool run_convert(std::initializer_list<std::string_view> args, const char* coder,
                 const std::string& output);

// Ghostscript renders the prepared EPS into a PNM (the run's wait
// included) for a conversion whose output is out, the file the closing
// lines name; false when no run was made (the console says why). The
// closing lines are the caller's, once whatever uses the PNM has run too.
bool render_pnm(const std::string& out, const std::string& eps, const std::string& pnm, int res,
                int width, int height, std::uint32_t* start);

// The same, and when no run was made, both temporaries are removed.
bool render_pnm_for(const std::string& out, const std::string& eps, const std::string& pnm, int res,
                    int width, int height, std::uint32_t* start);

// Removes one of a conversion's temporaries, saying so in debug mode.
void remove_temporary(const std::string& path);

// ImageMagick's -density for r dots per inch.
std::string density(int r);

// An EPS input that can be read and whose output (a picture of kind, "TIFF"
// or "PICT") is another file; otherwise the console says why.
bool eps_input_usable(const std::string& in, const std::string& out, const char* kind);

// path with its extension (from the last '.' of its file name) replaced.
std::string sibling(const std::string& path, const char* ext);

} // namespace vk::raster
