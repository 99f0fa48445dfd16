// Small pieces every conversion shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vk {

// Puts call into command_line when it fits (room is left for the " &" of a
// background start) and, for a subcommand that runs Ghostscript, when
// GS_OPTIONS keeps the document inside -dSAFER; and names output as the file
// the run is to write (what the closing lines say was not written; "" when
// the call writes only temporaries of ours); otherwise says why in the
// console and returns false.
bool set_command(std::string call, std::string output);

// The Ghostscript options stored under key (fallback when missing or empty),
// or nothing, with a console line, when they would let the document reach
// past -dSAFER.
std::optional<std::string> gs_options(const char* key, const char* fallback);

// Stores a path into in_file or out_file when it fits; otherwise says so in
// the console and returns false.
bool set_file(std::string& dest, std::string_view path, const char* what);

// False, with one line in the console, when a run must not write output:
// it is the input itself (also through a link or another spelling), or an
// older file there is read-only (no write permission for anyone, or none
// for us). kind names the output ("PDF").
bool output_allowed(const std::string& input, const std::string& output, const char* kind);

// True when the setting is present, not empty and does not begin with '0'.
bool flag_not_zero(const char* key);
// True when the setting's first character is '1'.
bool flag_one(const char* key);

// PostScript input to the PDF output, as do_ps2pdf2. With forFile, the
// output is a temporary of ours for the user's file forFile: a failure's
// closing lines name forFile as the file not written. True when the PDF was
// made.
bool ps2pdf_for(const std::string& input, const std::string& output, const std::string& forFile);

// "gs.script <sub> <pid>" followed by each argument shell-quoted.
std::string script_call(const char* sub, std::initializer_list<std::string_view> args);

} // namespace vk
