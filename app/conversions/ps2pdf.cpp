// PostScript and EPS to PDF: the application's main job.
#include "app/console/output.h"
#include "app/conversions/common.h"
#include "app/conversions/conversions.h"
#include "app/eps/eps.h"
#include "app/runner/runner.h"
#include "app/settings/settings.h"
#include "app/state/state.h"

#include <cstdio>

namespace vk {

namespace {

bool apple_route() {
    return have103 && flag_not_zero("APPLE_PDF_STR");
}

// Builds the call for the chosen route into command_line; false when it
// cannot be run (the console says why). shown is the file the closing lines
// say was not written: the output, or the user's file a temporary is for.
bool build_call(const std::string& input, const std::string& output, const char** tool,
                const std::string& shown) {
    if (!output_allowed(input, output, "PDF")) return false;
    // Ghostscript makes a blank page of nothing and reports success; an
    // older PDF must not be replaced by that.
    if (refuse_blank(input.c_str())) return false;
    if (apple_route()) {
        *tool = "pstopdf";
        return set_command(script_call("pstopdf", {worksheet, output, input}), shown);
    }
    *tool = "gs";
    std::optional<std::string> options = gs_options("PS2PDF_OPTION_STR", "");
    return options &&
           set_command(script_call("ps2pdf", {worksheet, output, input, *options}), shown);
}

} // namespace

void do_ps2pdf(const char* input) {
    std::string in = input ? std::string(input) : in_file;
    std::string out = derive_output(in, ".pdf");
    const char* tool = "gs";
    if (!build_call(in, out, &tool, out)) return;
    text_printf("Converting %s to %s.\n", in.c_str(), out.c_str());
    InputName named(in);
    run_script(tool);
}

bool ps2pdf_for(const std::string& input, const std::string& output, const std::string& forFile) {
    const char* tool = "gs";
    // A temporary of ours is named to no one: its run is the first half of
    // the user's conversion.
    if (!build_call(input, output, &tool, forFile.empty() ? output : "")) return false;
    InputName named(input); // a caller's name for a temporary comes first
    // Its failure is the user's file's, and the closing lines say so.
    const bool done = print_closing(start_and_wait(tool), forFile);
    restore();
    FlushOutput();
    return done;
}

void do_ps2pdf2(const char* input, const char* output) {
    ps2pdf_for(input ? input : "", output ? output : "", "");
}

void do_ps2pdf1(const char* input, const char* output) {
    if (has_extension(input, ".eps") || has_extension(input, ".epsf"))
        epstopdf(input, output);
    else
        do_ps2pdf2(input, output);
}

int epstopdf(const char* input, const char* output) {
    std::string in = input ? input : "";
    std::string out = output ? std::string(output) : derive_output(in, ".pdf");
    if (FILE* f = std::fopen(in.c_str(), "rb")) {
        std::fclose(f);
    } else {
        text_printf("%s: File not found!\n", in.c_str());
        return 0;
    }
    if (!output_allowed(in, out, "PDF")) return 0;
    InputName named(in);
    // An existing output is not removed here: the script replaces it only
    // when the new one has been written, so a failed run loses nothing.
    text_printf("Converting %s to %s.\n", in.c_str(), out.c_str());
    std::string tmpname;
    int width = 0, height = 0;
    if (prepare_eps_input(in.c_str(), tmpname, &width, &height) == 1) {
        do_ps2pdf2(tmpname.c_str(), out.c_str());
        if (doDebug) text_printf("Deleting temporary file %s.\n", tmpname.c_str());
        if (!release_eps_input(tmpname)) mark_run_failed();
    }
    restore();
    return 0;
}

} // namespace vk
