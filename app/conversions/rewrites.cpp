// PDF and PostScript rewrites: one file (or a list, for the merge) handed to
// the conversion script, the result reported in the console.
//
// Outputs are never removed here before a run: the script writes beside the
// final name and renames only on success, so a failed run loses nothing.
#include "app/conversions/rewrites.h"

#include "app/console/output.h"
#include "app/conversions/common.h"
#include "app/conversions/conversions.h"
#include "app/runner/runner.h"
#include "app/settings/settings.h"
#include "app/state/state.h"
#include "platform/files/files.h"
#include "platform/shellquote/shellquote.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace vk {

namespace {

MergeDialog mergeDialog = nullptr;

// The input of do_pdf2ps and its kin: the given path, or in_file as it is.
bool take_input(const char* input) {
    return !input || set_file(in_file, input, "input");
}

std::string ps_options() {
    return get_string("PS2PDF_OPTION_STR").value_or(kDefaultPsOptions);
}

bool fits(const std::string& value, std::size_t size, const char* what) {
    if (value.size() < size) return true;
    text_printf("The %s is too long (%zu characters; at most %zu fit).\n", what, value.size(),
                size - 1);
    return false;
}

bool enter_folder(const std::string& folder) {
    if (chdir(folder.c_str()) == 0) return true;
    text_printf("Cannot change to the folder %s: %s\n", folder.c_str(), std::strerror(errno));
    return false;
}

// The path by which `name` in `folder` is reached from `from`: the plain
// name when both are one folder, else a relative path between their
// resolved forms (so ".." steps are the file system's own). Empty when
// either folder cannot be resolved.
std::string from_folder(const std::string& from, const std::string& folder,
                        const std::string& name) {
    if (files::same_file(from + "/" + name, folder + "/" + name)) return name;
    char* a = realpath(from.c_str(), nullptr);
    char* b = realpath(folder.c_str(), nullptr);
    std::string start = a ? a : "", target = b ? b : "";
    std::free(a);
    std::free(b);
    if (start.empty() || target.empty()) return {};
    auto parts = [](const std::string& path) {
        std::vector<std::string> out;
        for (std::size_t i = 1, j; i < path.size(); i = j + 1) {
            j = path.find('/', i);
            if (j == std::string::npos) j = path.size();
            out.push_back(path.substr(i, j - i));
        }
        return out;
    };
    std::vector<std::string> up = parts(start), down = parts(target);
    std::size_t common = 0;
    while (common < up.size() && common < down.size() && up[common] == down[common])
        ++common;
    std::string rel;
    for (std::size_t i = common; i < up.size(); ++i)
        rel += "../";
    for (std::size_t i = common; i < down.size(); ++i)
        rel += down[i] + "/";
    return rel + name;
}

} // namespace

void set_merge_dialog(MergeDialog dialog) {
    mergeDialog = dialog;
}

void do_pdf2ps(const char* input) {
    if (!take_input(input)) return;
    if (!output_allowed(in_file, out_file, "PostScript")) return;
    std::string options = get_string("PDF2PS_OPTION_STR").value_or("");
    if (!set_command(script_call("pdf2ps", {worksheet, out_file, in_file, options}), out_file))
        return;
    text_printf("Converting %s to %s\n", in_file.c_str(), out_file.c_str());
    run_script("gs");
}

void do_pdftops(const char* input) {
    if (!take_input(input) || !output_allowed(in_file, out_file, "PostScript")) return;
    if (!set_command(script_call("pdftops", {worksheet, out_file, in_file}), out_file)) return;
    text_printf("Converting %s to %s\n", in_file.c_str(), out_file.c_str());
    run_script("pdftops");
}

void do_pdf2pdf() {
    if (!output_allowed(in_file, out_file, "PDF")) return;
    if (!set_command(script_call("pdf2pdf", {worksheet, out_file, in_file, ps_options()}),
                     out_file))
        return;
    text_printf("Converting %s to %s\n", in_file.c_str(), out_file.c_str());
    run_script("gs");
}

void do_eps2eps() {
    if (!output_allowed(in_file, out_file, "EPS")) return;
    if (!set_command(script_call("eps2eps", {worksheet, out_file, in_file}), out_file)) return;
    text_printf("Converting %s to %s\n", in_file.c_str(), out_file.c_str());
    run_script("gs");
}

void do_ps2ascii(const char* input) {
    if (!take_input(input) || !output_allowed(in_file, out_file, "text")) return;
    // No worksheet: the script's messages do not reach the console.
    if (!set_command(script_call("ps2ascii", {out_file, in_file}), out_file)) return;
    text_printf("Processing: %s\n", command_line.c_str());
    run_script("gs");
}

void do_pdfmerge() {
    std::string files = get_string("PDFMERGE_INFILES").value_or("");
    std::string output = get_string("PDFMERGE_OUTFILE").value_or("");
    std::string folder = get_string("PDFMERGE_DIR").value_or("");
    if (!mergeDialog) {
        text_printf("The merge dialog is not available in this mode.\n");
        return;
    }
    if (!mergeDialog(files, output, folder)) return;
    do_pdfmerge_files(files, output, folder);
}

void do_pdfmerge_files(const std::string& files, const std::string& output,
                       const std::string& folder) {
    if (!fits(files, kMergeListSize, "list of files to merge") ||
        !fits(output, kMergeNameSize, "merge output name") ||
        !fits(folder, kMergeNameSize, "merge folder name")) {
        restore();
        return;
    }
    set_str_resource("PDFMERGE_INFILES", files);
    set_str_resource("PDFMERGE_OUTFILE", output);
    set_str_resource("PDFMERGE_DIR", folder);

    // The names are relative to the folder, and so are the wildcards, so the
    // list is split only once we are there.
    if (folder.empty()) {
        text_printf("No working folder is set for the merge.\n");
        restore();
        return;
    }
    if (!enter_folder(folder)) {
        restore();
        return;
    }
    std::vector<std::string> words;
    std::string why;
    if (!split_words(files, words, &why)) {
        text_printf("Not merging: in the list of files, %s.\n", why.c_str());
        restore();
        return;
    }
    if (words.empty()) {
        text_printf("Not merging: the list of files is empty.\n");
        restore();
        return;
    }
    std::string call = script_call("pdfmerge", {worksheet, ps_options(), output});
    for (const std::string& w : words) {
        if (!output_allowed(w, output, "merged PDF")) {
            restore();
            return;
        }
        call += ' ' + shell_quote(w);
    }
    if (!set_command(std::move(call), output)) {
        restore();
        return;
    }
    text_printf("Merging %s to %s.\n", files.c_str(), output.c_str());
    text_printf("Current directory -- %s.\n", folder.c_str());
    run_script("gs");
}

void do_pdf2dsc(const char* input, const char* output) {
    std::string in = input ? input : "";
    std::string out = output ? output : "";
    if (!fits(in, kDscPathSize, "PDF path") || !fits(out, kDscPathSize, "DSC path")) return;
    const std::string inName = files::name_of(in), outName = files::name_of(out);
    if (in.find('/') == std::string::npos || out.find('/') == std::string::npos || inName.empty() ||
        outName.empty()) {
        text_printf("Not converting %s to %s: both must be full file paths.\n", in.c_str(),
                    out.c_str());
        return;
    }
    const std::string outDir = files::folder_of(out);
    if (!output_allowed(in, out, "DSC file")) return;

    // The script runs in the output folder and the DSC file refers to the
    // PDF by the path it was given there, so that path must lead to the
    // input from the output's folder: nothing is copied, the input stays.
    std::string inRef = from_folder(outDir, files::folder_of(in), inName);
    if (inRef.empty()) inRef = in;

    if (!set_command(script_call("pdf2dsc", {worksheet, inRef, outName}), outName)) return;
    text_printf("Processing: %s\n", command_line.c_str());
    if (!enter_folder(outDir)) return;
    run_script("gs");
}

} // namespace vk
