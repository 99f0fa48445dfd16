// The guard that every route to a run passes (menus, requests over the bus,
// --batch, drops, launch documents): the temporary folder is ours, and the
// input, when there is one, can be read as a file. Also the guard of the
// Ghostscript options that come from the settings and the environment.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

// State of the guard.
extern std::string tempFolderProblem; // why the temporary folder could not be had ("" = it could)

// False, with a console line, when the private temporary folder could not be
// had; every run is refused then, since its fixed file names would land
// where another user could reach them.
bool check_temp_folder();
// False, with a console line naming it, when input exists but is not a
// regular file after following links (a FIFO, a device, a folder).
bool check_input_file(const char* input);
// check_temp_folder() and check_input_file(input).
bool may_run(const char* input = nullptr);

// --- Ghostscript options -----------------------------------------------------
//
// The option strings of the settings, and GS_OPTIONS in the environment, go
// to Ghostscript with every conversion, and the document converted with them
// must stay inside -dSAFER. Refused: what turns SAFER off, delays or weakens
// it, widens the files it lets the document write or control, names an
// output or a stream, reads options from a file, or lets files of the
// working folder run before SAFER applies. Folders Ghostscript may read
// (-I, FONTPATH, GenericResourceDir, ICCProfilesDir) are allowed when they
// are absolute paths of folders. Each option is judged as Ghostscript itself
// reads it (its own decoding of a word first, then = or # after a name, -d
// as -D, -s as -S); names are compared without regard to case, which is
// stricter than Ghostscript. A typed command line is not judged: running
// what the user wrote is its job.

// One command-line word as Ghostscript reads it: its bytes decoded as UTF-8
// the way Ghostscript does (stray and invalid bytes dropped, a byte-order
// mark dropped, over-long forms taken for the character they spell), leading
// white space dropped, and a # after a line end taken as a comment.
std::string gs_argument(std::string_view word);
// The arguments Ghostscript makes of a text it splits itself, as it does with
// GS_OPTIONS: split at white space, with its quotes, backslashes and comments.
std::vector<std::string> gs_split(std::string_view text);

struct GsRefusal {
    std::size_t at = 0;    // the first argument refused
    std::size_t count = 1; // how many it spans (a switch and its value)
    std::string why;       // "it turns -dSAFER off", ...
};
// The first of Ghostscript's arguments (as read) that would let the document
// reach past -dSAFER; nothing when none would.
std::optional<GsRefusal> gs_refusal(const std::vector<std::string>& args);

// The words the conversion script makes of an option string: split at
// blanks, tabs and line feeds, nothing else done to them.
std::vector<std::string> option_words(std::string_view options);

// False, with a console line naming the option, when an option string of
// the settings would let the document reach past -dSAFER.
bool check_gs_options(std::string_view options);
// False, with a console line naming GS_OPTIONS and the option, when
// Ghostscript's own options from the environment would.
bool check_gs_environment();

} // namespace vk
