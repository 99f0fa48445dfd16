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
#include "platform/utf8.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vk {

namespace {

MergeDialog mergeDialog = nullptr;

// The input of do_pdf2ps and its kin: the given path, or in_file as it is.
bool take_input(const char* input) {
    return !input || set_file(in_file, input, "input");
}

std::optional<std::string> ps_options() {
    return gs_options("PS2PDF_OPTION_STR", kDefaultPsOptions);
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

// Whether path holds, as a plain file, the same bytes as the file original.
bool same_bytes(const std::string& original, const std::string& path) {
    struct stat a {
    }, b{};
    if (stat(original.c_str(), &a) != 0 || lstat(path.c_str(), &b) != 0 || !S_ISREG(b.st_mode) ||
        a.st_size != b.st_size)
        return false;
    int fa = open(original.c_str(), O_RDONLY | O_CLOEXEC);
    int fb = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    bool same = fa >= 0 && fb >= 0;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    while (same) {
        ssize_t na = read(fa, ba.data(), ba.size());
        if (na <= 0) {
            same = na == 0;
            break;
        }
        ssize_t nb = 0;
        while (nb < na) {
            ssize_t got = read(fb, bb.data() + nb, std::size_t(na - nb));
            if (got <= 0) break;
            nb += got;
        }
        same = nb == na && std::memcmp(ba.data(), bb.data(), std::size_t(na)) == 0;
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

// Whether name is UTF-8, as the conversion script judges it (iconv).
bool is_utf8(const std::string& name) {
    iconv_t cd = iconv_open("UTF-8", "UTF-8");
    if (cd == iconv_t(-1)) return true;
    std::string in = name;
    std::vector<char> out(in.size() * 4 + 4);
    char* ip = in.data();
    char* op = out.data();
    std::size_t il = in.size(), ol = out.size();
    const bool ok = iconv(cd, &ip, &il, &op, &ol) != std::size_t(-1) && il == 0;
    iconv_close(cd);
    return ok;
}

// The bytes of name read as Latin-1, in UTF-8.
std::string latin1_as_utf8(const std::string& name) {
    std::string out;
    for (unsigned char c : name)
        utf8::append(out, c);
    return out;
}

// Copies original to a new file copy, which must not exist yet (a link in
// its place is not followed). 0, or the errno of the step that failed; a
// half-made copy is removed.
int copy_to_new(const std::string& original, const std::string& copy) {
    int in = open(original.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st {};
    fstat(in, &st);
    int out =
        open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0666);
    if (out < 0) {
        int e = errno;
        close(in);
        return e;
    }
    int error = 0;
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) error = errno;
            break;
        }
        if ((error = files::write_all(out, {buf.data(), std::size_t(n)})) != 0) break;
    }
    if (!error && fsync(out) != 0) error = errno;
    if (close(out) != 0 && !error) error = errno;
    close(in);
    if (error) unlink(copy.c_str());
    return error;
}

} // namespace

void set_merge_dialog(MergeDialog dialog) {
    mergeDialog = dialog;
}

void do_pdf2ps(const char* input) {
    if (!take_input(input)) return;
    if (!output_allowed(in_file, out_file, "PostScript")) return;
    std::optional<std::string> options = gs_options("PDF2PS_OPTION_STR", "");
    if (!options ||
        !set_command(script_call("pdf2ps", {worksheet, out_file, in_file, *options}), out_file))
        return;
    text_printf("Converting %s to %s\n", in_file.c_str(), out_file.c_str());
    InputName named(in_file);
    run_script("gs");
}

void do_pdftops(const char* input) {
    if (!take_input(input) || !output_allowed(in_file, out_file, "PostScript")) return;
    if (!set_command(script_call("pdftops", {worksheet, out_file, in_file}), out_file)) return;
    text_printf("Converting %s to %s\n", in_file.c_str(), out_file.c_str());
    InputName named(in_file);
    run_script("pdftops");
}

void do_pdf2pdf() {
    if (!output_allowed(in_file, out_file, "PDF")) return;
    std::optional<std::string> options = ps_options();
    if (!options ||
        !set_command(script_call("pdf2pdf", {worksheet, out_file, in_file, *options}), out_file))
        return;
    text_printf("Converting %s to %s\n", in_file.c_str(), out_file.c_str());
    InputName named(in_file);
    run_script("gs");
}

void do_eps2eps() {
    if (!output_allowed(in_file, out_file, "EPS")) return;
    if (!set_command(script_call("eps2eps", {worksheet, out_file, in_file}), out_file)) return;
    text_printf("Converting %s to %s\n", in_file.c_str(), out_file.c_str());
    InputName named(in_file);
    run_script("gs");
}

void do_ps2ascii(const char* input) {
    if (!take_input(input) || !output_allowed(in_file, out_file, "text")) return;
    // No worksheet: the script's messages do not reach the console.
    if (!set_command(script_call("ps2ascii", {out_file, in_file}), out_file)) return;
    text_printf("Processing: %s\n", command_line.c_str());
    InputName named(in_file);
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
    std::optional<std::string> options = ps_options();
    if (!options) {
        restore();
        return;
    }
    std::string call = script_call("pdfmerge", {worksheet, *options, output});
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
    if (inName == outName) {
        text_printf("Not converting %s: the DSC file would take the name of its PDF.\n",
                    in.c_str());
        return;
    }

    // The DSC file names its PDF by the plain name, so the PDF must lie
    // beside it: a copy is made there and kept, so that the folder can move
    // as a whole. A file of that name already there is used when it is the
    // input or holds the same bytes; any other is the user's, and is left
    // alone.
    const std::string copy = (outDir == "/" ? "" : outDir) + "/" + inName;
    bool copied = false;
    struct stat st {};
    if (lstat(copy.c_str(), &st) != 0) {
        if (int e = copy_to_new(in, copy)) {
            text_printf("Not converting %s: it cannot be copied to %s beside the DSC file: %s.\n",
                        in.c_str(), copy.c_str(), std::strerror(e));
            return;
        }
        copied = true;
    } else if (!files::same_file(copy, in) && !same_bytes(in, copy)) {
        text_printf("Not converting %s: %s is another file, and the DSC file needs a copy of its "
                    "PDF under that name; nothing was changed.\n",
                    in.c_str(), copy.c_str());
        return;
    }
    // Ghostscript opens only UTF-8 names, and the DSC file names its PDF for
    // Ghostscript to open: a name in other bytes (Latin-1, from another
    // system) is given as a link beside it, named as the bytes read in
    // Latin-1, and kept with the copy. One already there of ours is used.
    std::string pdfName = inName;
    std::string link;
    if (!is_utf8(inName)) {
        pdfName = latin1_as_utf8(inName);
        link = (outDir == "/" ? "" : outDir) + "/" + pdfName;
        char target[4096];
        const ssize_t n = readlink(link.c_str(), target, sizeof target);
        if (n >= 0 && std::string(target, std::size_t(n)) == inName) {
            link.clear();
        } else if (lstat(link.c_str(), &st) == 0) {
            text_printf("Not converting %s: %s is another file, and the DSC file needs a link to "
                        "its PDF under that name (Ghostscript cannot open the PDF's own, which is "
                        "not UTF-8); nothing was changed.\n",
                        in.c_str(), link.c_str());
            if (copied) unlink(copy.c_str());
            return;
        } else if (symlink(inName.c_str(), link.c_str()) != 0) {
            text_printf("Not converting %s: the link %s to it cannot be made beside the DSC file: "
                        "%s.\n",
                        in.c_str(), link.c_str(), std::strerror(errno));
            if (copied) unlink(copy.c_str());
            return;
        }
    }
    auto remove_copy = [&] {
        if (copied) unlink(copy.c_str());
        if (!link.empty()) unlink(link.c_str());
    };

    if (!set_command(script_call("pdf2dsc", {worksheet, pdfName, outName}), outName)) {
        remove_copy();
        return;
    }
    text_printf("Processing: %s\n", command_line.c_str());
    if (!enter_folder(outDir)) {
        remove_copy();
        return;
    }
    InputName named(in);
    // A copy made for a DSC file that was not written is of no use; a cancel
    // that came too late has let the DSC file appear, and it names the copy.
    if (!run_script("gs") && !runOutcome.cancelLate) remove_copy();
}

} // namespace vk
