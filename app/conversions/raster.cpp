// EPS to TIFF, and EPS to PNM for the picture outputs.
//
// Ghostscript renders the prepared EPS (tmpPath/tmp1.eps, its page exactly
// the figure) at the chosen resolution. The current build has it write the
// TIFF itself and may recompress it with ImageMagick; the legacy build has it
// write a PNM that ImageMagick turns into the TIFF. ImageMagick is only ever
// handed the raster files we made, each named with its coder, so it never
// guesses a format from the bytes or the name.
#include "app/conversions/raster.h"

#include "app/console/output.h"
#include "app/conversions/common.h"
#include "app/conversions/conversions.h"
#include "app/eps/eps.h"
#include "app/runner/runner.h"
#include "app/settings/settings.h"
#include "app/state/state.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/forks/forks.h"
#include "platform/numbers.h"
#include "platform/shellquote/shellquote.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vk {

namespace raster {

int resolution_setting(const char* key) {
    auto v = get_string(key);
    if (!v || v->empty()) return kDefaultResolution;
    // Leading blanks and a sign, then digits, as atoi reads them; a value
    // too large for an int is taken as the largest, which the size check
    // then refuses. A negative one is refused whatever its size, and is kept
    // clear of INT_MIN so that negating it stays defined.
    return std::max(numbers::leading_integer(numbers::skip_blanks(*v)).value, -INT_MAX);
}

bool device_options(int r, int w, int h, std::string& options) {
    if (w <= 0 || h <= 0) {
        text_printf("The bounding box has no area (%d by %d points); no image was made.\n", w, h);
        return false;
    }
    const double q = r / 72.0;
    const double W = 0.5 + w * q, H = 0.5 + h * q;
    if (W >= double(INT_MAX) || H >= double(INT_MAX) || W <= double(INT_MIN) ||
        H <= double(INT_MIN)) {
        text_printf("The image of %d by %d points at %d dpi would be too large to make.\n", w, h,
                    r);
        return false;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, " -r%d -g%dx%d", r, int(W), int(H));
    options = buf;
    return true;
}

std::string sibling(const std::string& path, const char* ext) {
    return derive_output(path, ext);
}

bool run_convert(std::initializer_list<std::string_view> args, const char* coder,
                 const std::string& output) {
    files::AtomicFile temp(output, forks::output_replacement());
    if (!temp.open(nullptr)) {
        text_printf("Cannot write %s: %s\n", output.c_str(), std::strerror(temp.error_number()));
        return false;
    }
    temp.hand_over(); // convert writes it by its name
    const std::string& tempPath = temp.temp_path();

    // convert's own messages (its error output) go to the console too; when
    // it fails the shell removes the temporary, so its presence afterwards
    // means success.
    std::string command = "convert";
    for (std::string_view a : args)
        command += " " + shell_quote(a);
    command += " " + shell_quote(std::string(coder) + ":" + tempPath) + " 2>&1 || rm -f -- " +
               shell_quote(tempPath);
    if (command.size() >= kCommandSize) {
        text_printf("The command is too long to run (%zu characters; at most %zu fit).\n",
                    command.size(), kCommandSize - 1);
        return false;
    }
    InvokeTool3(command);
    struct stat st {};
    if (stat(tempPath.c_str(), &st) != 0 || st.st_size == 0) {
        text_printf("convert did not make %s.\n", output.c_str());
        return false;
    }
    // On disk before it takes the old file's place, as every other writer's
    // output: a crash must not leave an empty file under the final name.
    if (!temp.commit(nullptr)) {
        text_printf("Cannot write %s: %s\n", output.c_str(), std::strerror(temp.error_number()));
        return false;
    }
    return true;
}

bool render_pnm(const std::string& out, const std::string& eps, const std::string& pnm, int res,
                int width, int height, std::uint32_t* start) {
    std::string options;
    if (!raster::device_options(res, width, height, options)) return false;
    if (!set_command(script_call("eps2pnm", {worksheet, pnm, eps, options}), out)) return false;
    unlink(pnm.c_str());
    *start = start_and_wait("gs");
    return true;
}

bool render_pnm_for(const std::string& out, const std::string& eps, const std::string& pnm, int res,
                    int width, int height, std::uint32_t* start) {
    if (render_pnm(out, eps, pnm, res, width, height, start)) return true;
    unlink(eps.c_str());
    unlink(pnm.c_str());
    return false;
}

void remove_temporary(const std::string& path) {
    if (doDebug) text_printf("Deleting temporary file %s.\n", path.c_str());
    unlink(path.c_str());
}

std::string density(int r) {
    return std::to_string(r) + "x" + std::to_string(r);
}

bool eps_input_usable(const std::string& in, const std::string& out, const char* kind) {
    if (std::FILE* f = std::fopen(in.c_str(), "rb")) {
        std::fclose(f);
    } else {
        text_printf("%s: File not found!\n", in.c_str());
        return false;
    }
    return output_allowed(in, out, kind);
}

} // namespace raster

namespace {

using raster::density;
using raster::remove_temporary;

// Ghostscript writes the TIFF; ImageMagick recompresses it when asked.
void epstotiff_direct(const std::string& out, const std::string& tmpEps, int r, int w, int h,
                      bool compress) {
    const std::string tmpTiff = raster::sibling(tmpEps, ".tiff");
    std::string options;
    // With compression the script's own output is our temporary; the run's
    // is out either way.
    if (!raster::device_options(r, w, h, options) ||
        !set_command(
            script_call("eps2tiff", {worksheet, compress ? tmpTiff : out, tmpEps, options}), out)) {
        unlink(tmpEps.c_str());
        return;
    }
    unlink(tmpTiff.c_str());
    const std::uint32_t start = start_and_wait("gs");
    // After a cancel or a failed render there is nothing to compress: the
    // output is left as it was. The closing lines wait for the compression,
    // which can fail too.
    if (compress && !userCancel && !last_run_failed()) {
        text_printf("Compressing tiff file\n");
        if (!raster::run_convert({"TIFF:" + tmpTiff, "-compress", "lzw"}, "TIFF", out))
            mark_run_failed();
    }
    print_closing(start);
    unlink(tmpTiff.c_str());
    restore();
    remove_temporary(tmpEps);
}

// Ghostscript writes a PNM; ImageMagick makes the TIFF of it.
void epstotiff_by_pnm(const std::string& out, const std::string& tmpEps, int r, int w, int h,
                      bool compress) {
    const std::string tmpPnm = raster::sibling(tmpEps, ".pnm");
    std::uint32_t start = 0;
    if (!raster::render_pnm_for(out, tmpEps, tmpPnm, r, w, h, &start)) return;
    remove_temporary(tmpEps);
    // The closing lines wait for ImageMagick, which can fail too.
    if (!userCancel && !last_run_failed()) {
        text_printf("Converting %s to %s\n", tmpPnm.c_str(), out.c_str());
        const std::string source = "PNM:" + tmpPnm, dpi = density(r);
        bool made = compress
                        ? raster::run_convert({"-compress", "lzw", "-units", "PixelsPerInch",
                                               "-density", dpi, source},
                                              "TIFF", out)
                        : raster::run_convert({"-units", "PixelsPerInch", "-density", dpi, source},
                                              "TIFF", out);
        if (!made) mark_run_failed();
    }
    print_closing(start);
    restore();
    remove_temporary(tmpPnm);
}

} // namespace

void epstotiff(const char* input, const char* output) {
    const std::string in = input ? std::string(input) : in_file;
    const std::string out = output ? std::string(output) : derive_output(in, ".tiff");
    if (!raster::eps_input_usable(in, out, "TIFF")) return;
    InputName named(in);
    // An existing output stays until a new one has been made in full.
    text_printf("Converting %s to %s.\n", in.c_str(), out.c_str());
    const bool compress = flag_one("TIFFCOMPRESS");
    const int r = raster::resolution_setting("TIFF_OPTION_STR");
    std::string tmpEps;
    int w = 0, h = 0;
    if (prepare_eps(in.c_str(), tmpEps, &w, &h) != 1) return;
    if (kLegacyBuild)
        epstotiff_by_pnm(out, tmpEps, r, w, h, compress);
    else
        epstotiff_direct(out, tmpEps, r, w, h, compress);
}

} // namespace vk
