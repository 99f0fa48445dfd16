// The file choosers: open, save and folder dialogs. Results are paths in
// caller-owned strings; 1 for a choice, 0 for a cancel or a failure.
#pragma once

#include <cstddef>
#include <string>

namespace vk {

inline constexpr std::size_t kChosenPathMax = 511; // what a chosen path may hold
inline constexpr std::size_t kPromptMax = 127;
inline constexpr std::size_t kDefaultNameMax = 255;
inline constexpr std::size_t kExtensionMax = 15;

// Prepares the choosers' shared state; once, at start-up.
void CreateNavUPP1();

// An input file, the chooser filtered on ext (with its dot; null: no filter,
// "All files" alone). On a choice the file's folder is stored as TEXDIR. A
// file that cannot be read, or a path over kChosenPathMax, is refused with a
// console line and counts as no choice.
int get_input_file(std::string& path, const char* ext);
int get_file(std::string& path, const char* ext);

// An output file, "Untitled" proposed when defaultName is null or empty. On
// a choice the file exists (created empty when it did not; such a file is
// removed again when the run made for it fails or is cancelled, or when no
// run comes of the command).
int put_output_file(std::string& path, const char* prompt, const char* defaultName);
int put_file(const char* prompt, const char* defaultName, std::string& path);

// The save dialog alone: the chosen path, nothing created.
int choose_save_path(const char* prompt, const char* defaultName, std::string& path);

// A folder; on cancel folder is left as it was.
int get_working_folder(std::string& folder, const char* prompt);

} // namespace vk
