// PostScript to EPS. Ghostscript's bbox device measures the page (the
// script's ps2eps subcommand); the wrapper is ours: a fixed header carrying
// the box, the content with every DSC comment dropped, and a trailer that
// clears whatever the content left on the stacks.
//
// The EPS is written beside its final name and renamed into place only when
// every byte is on disk, so a failed run never leaves half a file and never
// costs the EPS that was there before. The rename goes through the forks
// layer: the old file's companion (with its old preview) does not survive.
#include "app/conversions/ps2eps.h"

#include "app/choosers/fileinfo.h"
#include "app/console/output.h"
#include "app/conversions/common.h"
#include "app/conversions/conversions.h"
#include "app/eps/eps.h"
#include "app/runner/runner.h"
#include "app/state/state.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/forks/forks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace vk {

namespace ps2eps {
std::int32_t a = 0, b = 0, c = 0, d = 0;
} // namespace ps2eps

namespace {

// Removes the bounding-box file however the conversion ends.
struct RemoveOnExit {
    const std::string& path;
    ~RemoveOnExit() { unlink(path.c_str()); }
};

// The first "%%BoundingBox" line's four integers. False when there is no
// such line or its numbers cannot all be read: a box from an earlier file
// must never pass for this one's.
bool read_box(const std::string& path, std::int32_t box[4]) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char line[ps2eps::kBoxLineLimit + 1];
    int got = 0;
    while (mfgets(line, ps2eps::kBoxLineLimit, f)) {
        if (std::strncmp(line, "%%BoundingBox", 13) == 0) {
            int v[4];
            got = std::sscanf(line, "%*s %d %d %d %d", &v[0], &v[1], &v[2], &v[3]);
            if (got == 4)
                for (int i = 0; i < 4; ++i)
                    box[i] = v[i];
            break;
        }
    }
    std::fclose(f);
    return got == 4;
}

void put_line(files::AtomicFile& out, std::string_view text, char eol) {
    out.write(text, nullptr);
    out.write({&eol, 1}, nullptr);
}

// The box the script measured, one that encloses something; false, with the
// reason in the console, when there is none.
bool measured_box(const std::string& in, const std::string& bboxFile, std::int32_t box[4]) {
    if (last_run_failed() || !read_box(bboxFile, box)) {
        text_printf("Unable to compute the bounding box.\n");
        return false;
    }
    if (doDebug) text_printf("Bounding Box: %d %d %d %d\n", box[0], box[1], box[2], box[3]);
    if (box[2] <= box[0] || box[3] <= box[1]) {
        // Ghostscript's answer for a page with no marks: an EPS of nothing.
        text_printf("Ghostscript found nothing drawn on the page of %s.\n", in.c_str());
        text_printf("Unable to compute the bounding box.\n");
        return false;
    }
    return true;
}

// Every piece of every line of the input after its first (a line over the
// limit comes in pieces), judged by its own first two bytes: DSC comments
// are dropped, and a NUL ends what is kept of a piece.
void copy_content(eps::LineReader& reader, std::string_view first, char* scratch,
                  files::AtomicFile& output) {
    for (std::string_view line = first; !line.empty();
         line = reader.next_line(ps2eps::kInputLineLimit, scratch)) {
        if (line.size() >= 2 && line[0] == '%' && (line[1] == '%' || line[1] == '!')) continue;
        const void* nul = std::memchr(line.data(), '\0', line.size());
        std::size_t keep =
            nul ? std::size_t(static_cast<const char*>(nul) - line.data()) : line.size();
        output.write(line.substr(0, keep), nullptr);
    }
}

// The EPS: our header with the box, the input's content, our trailer, in the
// line ends of the input's first line. False, with the reason in the
// console, when the input cannot be read or the EPS cannot be written; the
// older EPS then stays.
bool write_eps(const std::string& in, const std::string& out, const std::int32_t box[4]) {
    eps::LineReader reader;
    if (!reader.open(in.c_str())) {
        text_printf("Cannot read %s: %s\n", in.c_str(), std::strerror(errno));
        return false;
    }
    char scratch[ps2eps::kInputLineLimit];
    std::string_view first = reader.next_line(ps2eps::kInputLineLimit, scratch);
    const char eol = !first.empty() && first.back() == '\n' ? '\n' : '\r';

    // A failed write ends all writing and is reported by the commit.
    files::AtomicFile output(out, forks::output_replacement());
    if (!output.open(nullptr)) {
        text_printf("Cannot write %s: %s\n", out.c_str(), std::strerror(output.error_number()));
        return false;
    }
    char boxLine[80];
    std::snprintf(boxLine, sizeof boxLine, "%%%%BoundingBox: %d %d %d %d", box[0], box[1], box[2],
                  box[3]);
    for (const char* text :
         {"%!PS-Adobe-2.0 EPSF-2.0", "%%Pages: 1", static_cast<const char*>(boxLine), "save",
          "countdictstack", "mark", "newpath", "/showpage {} def", "/setpagedevice {pop} def",
          "%%EndProlog", "%%Page 1 1"})
        put_line(output, text, eol);
    copy_content(reader, first, scratch, output);
    if (reader.error()) {
        text_printf("Cannot read %s: %s\n", in.c_str(), std::strerror(reader.error_number()));
        return false;
    }
    for (const char* text :
         {"%%Trailer", "cleartomark", "countdictstack exch sub { end } repeat", "restore", "%%EOF"})
        put_line(output, text, eol);
    if (!output.commit(nullptr)) {
        text_printf("Cannot write %s: %s\n", out.c_str(), std::strerror(output.error_number()));
        return false;
    }
    return true;
}

} // namespace

void do_ps2eps(const char* input) {
    if (input && !set_file(in_file, input, "input")) return;
    const std::string in = in_file;
    if (!set_file(out_file, derive_output(in, ".eps"), "output")) return;
    const std::string out = out_file;
    const std::string bboxFile = tmpPath + "/tmp.bbox";

    if (!output_allowed(in, out, "EPS")) return;
    text_printf("Converting \"%s\" to \"%s\".\n", in_file.c_str(), out_file.c_str());

    RemoveOnExit removeBox{bboxFile};
    unlink(bboxFile.c_str()); // a box left from another run must not be read as this one's
    // The script measures; the EPS is ours to write, so the closing lines
    // name it.
    if (!set_command(script_call("ps2eps", {bboxFile, in}), out)) return;
    InputName named(in);
    const std::uint32_t start = start_and_wait("gs");
    if (userCancel) {
        print_closing(start);
        restore();
        return;
    }

    std::int32_t box[4];
    bool made = measured_box(in, bboxFile, box);
    if (made) {
        ps2eps::a = box[0];
        ps2eps::b = box[1];
        ps2eps::c = box[2];
        ps2eps::d = box[3];
        made = write_eps(in, out, box);
    }
    if (!made) {
        // The reason is in the console already (the script's and
        // Ghostscript's messages, or ours); the run closes as failed.
        mark_run_failed();
        print_closing(start);
        restore();
        return;
    }

    std::uint32_t creator = 0, type = 0;
    if (get_full_info(in, &creator, &type) && (creator || type)) set_file_info(out, creator, type);
    text_printf("Processing complete.\n\n");
    restore();
}

} // namespace vk
