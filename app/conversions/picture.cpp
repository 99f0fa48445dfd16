// PICT pictures of PDF, PostScript and EPS files.
//
// A PDF goes through quirepix (run by the script), PostScript through a
// temporary PDF and quirepix, an EPS through Ghostscript's PNM and
// ImageMagick, whose picture may then become the EPS file's preview.
#include "app/console/output.h"
#include "app/conversions/common.h"
#include "app/conversions/conversions.h"
#include "app/conversions/raster.h"
#include "app/eps/eps.h"
#include "app/pict/preview.h"
#include "app/runner/runner.h"
#include "app/state/state.h"

#include <unistd.h>

namespace vk {

void do_quirepix(const char* input, const char* output) {
    const int r = raster::resolution_setting("PICT_RES");
    const std::string resolution = "-r " + std::to_string(r);
    if (input && !set_file(in_file, input, "input")) return;
    const std::string out = output ? std::string(output) : derive_output(in_file, ".pict");
    // Only the legacy build, on a system older than the one it was made
    // for, has the other quirepix.
    if (!output_allowed(in_file, out, "PICT")) return;
    const char* sub = kLegacyBuild && !have103 ? "quirepix102" : "quirepix";
    if (!set_command(script_call(sub, {worksheet, out, in_file, resolution}), out)) return;
    text_printf("Converting %s to %s.\n", in_file.c_str(), out.c_str());
    InputName named(in_file); // a caller's name for a temporary comes first
    run_script("gs");
}

void do_ps2pict(const char* input) {
    const std::string in = input ? input : "";
    const std::string pdf = tmpPath + "/xxx.pdf";
    const std::string pict = derive_output(in, ".pict");
    if (!output_allowed(in, pict, "PICT")) return;
    InputName named(in);
    text_printf("Converting %s to %s.\n", in.c_str(), pdf.c_str());
    // A PDF left by an earlier run must not be taken for this one's.
    unlink(pdf.c_str());
    // The failure of the PDF step is told as the picture's, and ends the
    // conversion: quirepix would only add a failure of its own, naming a
    // temporary the user never made; after a cancel, nothing more runs.
    if (ps2pdf_for(in, pdf, pict) && !userCancel && access(pdf.c_str(), F_OK) == 0)
        do_quirepix(pdf.c_str(), pict.c_str());
    unlink(pdf.c_str());
}

void epstopict(const char* input, const char* output) {
    const std::string in = input ? std::string(input) : in_file;
    const std::string out = output ? std::string(output) : derive_output(in, ".pict");
    if (!raster::eps_input_usable(in, out, "PICT")) return;
    InputName named(in);
    // An existing output stays until a new one has been made in full.
    text_printf("Converting %s to %s.\n", in.c_str(), out.c_str());
    const int r = raster::resolution_setting("PICT_RES");
    std::string tmpEps;
    int w = 0, h = 0;
    if (prepare_eps(in.c_str(), tmpEps, &w, &h) != 1) return;

    const std::string tmpPnm = raster::sibling(tmpEps, ".pnm");
    std::uint32_t start = 0;
    if (!raster::render_pnm_for(out, tmpEps, tmpPnm, r, w, h, &start)) return;
    raster::remove_temporary(tmpEps);

    // The closing lines wait for ImageMagick, which can fail too.
    bool made = false;
    if (!userCancel && !last_run_failed()) {
        text_printf("Converting %s to %s\n", tmpPnm.c_str(), out.c_str());
        made = raster::run_convert({"-density", raster::density(r), "PNM:" + tmpPnm}, "PICT", out);
        if (!made) mark_run_failed();
    }
    print_closing(start);
    restore();
    raster::remove_temporary(tmpPnm);

    pict_preview = flag_one("PICT_PREVIEW");
    pict_delete = flag_one("PICT_DELETE");
    // A picture that was not made in this run is not attached: an older PICT
    // file of that name would be a stale preview.
    if (pict_preview && made) add_pict(in);
}

} // namespace vk
