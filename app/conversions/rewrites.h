// PDF and PostScript rewrites: the pieces beyond conversions.h.
#pragma once

#include <cstddef>
#include <string>

namespace vk {

// The merge values live in buffers of these sizes (terminator included).
inline constexpr std::size_t kMergeListSize = 512;
inline constexpr std::size_t kMergeNameSize = 256; // output, folder
inline constexpr std::size_t kDscPathSize = 512;

inline constexpr char kDefaultPsOptions[] =
    "-dPDFSETTINGS=/printer -dCompatibilityLevel=1.3 -sPAPERSIZE=letter";

// The merge itself, once the three values are known: stores them back as
// PDFMERGE_INFILES, PDFMERGE_OUTFILE and PDFMERGE_DIR, moves into the folder,
// splits the list into words (quotes and wildcards work, command substitution
// is refused) and runs the script. do_pdfmerge() calls it after the dialog.
void do_pdfmerge_files(const std::string& files, const std::string& output,
                       const std::string& folder);

// The merge dialog as do_pdfmerge() sees it: edits the three values in place
// and returns true when confirmed. The interface installs it; without one
// do_pdfmerge() says so and does nothing.
using MergeDialog = bool (*)(std::string& files, std::string& output, std::string& folder);
void set_merge_dialog(MergeDialog dialog);

} // namespace vk
