// Runs both builds of the tool on small PDFs made here, and checks the page
// files with readers we did not write: ImageMagick, MuPDF's own renderer for
// the content, and the independent opcode walker pict_check.py for the bytes.
#include "tests/support/support.h"
#include "tools/quirepix/dither.h"
#include "tools/quirepix/palette.h"
#include "tools/quirepix/render.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kTool = QUIREPIX_BIN;
const std::string kOtherTool = QUIREPIX102_BIN;
const std::string kCheck = QUIREPIX_CHECK;
const std::string kUsage = "Usage:\nquirepix [ -r dpi] <input.pdf> [ output.pict ]\n";

using vktest::read_file;
using vktest::TempDir;
using vktest::write_file;

struct RunResult {
    int status = -1;
    std::string out, err;
};

// The program in cwd with args; its output streams go through files so
// neither can fill up and stall it. A file_size_limit makes every write past
// that many bytes fail as on a full disk; one_cpu keeps the program to the
// first CPU it may use.
RunResult run_in(const std::string& cwd, const std::string& exe,
                 const std::vector<std::string>& args, rlim_t file_size_limit = 0,
                 bool one_cpu = false) {
    const std::string out_file = cwd + "/../stdout-" + std::to_string(::getpid());
    const std::string err_file = cwd + "/../stderr-" + std::to_string(::getpid());
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (file_size_limit) {
            ::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails instead
            const struct rlimit limit = {file_size_limit, file_size_limit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        cpu_set_t cpus;
        if (one_cpu && ::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
            for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET(cpu, &cpus) && kept++ > 0) CPU_CLR(cpu, &cpus);
            ::sched_setaffinity(0, sizeof cpus, &cpus);
        }
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    RunResult r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = read_file(out_file);
    r.err = read_file(err_file);
    ::unlink(out_file.c_str());
    ::unlink(err_file.c_str());
    return r;
}

// A shell command's standard output (the commands here carry only our own
// temporary paths, which need no quoting).
std::string shell(const std::string& command, int* status = nullptr) {
    std::string out;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        int s = ::pclose(p);
        if (status) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    }
    return out;
}

struct Page {
    double width = 612, height = 792;
    std::string content;
    std::string filter; // of the content as stored, e.g. "/FlateDecode"
    std::string fonts;  // more of its font resources, e.g. "/F2 9 0 R"
};

// content as a Flate stream, as producers store it.
std::string deflated(const std::string& content) {
    uLongf size = compressBound(uLong(content.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(content.data()), uLong(content.size()), 9);
    out.resize(size);
    return out;
}

// Shapes and type in several colours, so the dither has work to do.
std::string sample_content(int number) {
    return "1 0 0 rg 72 72 200 150 re f 0 0.6 0.2 rg 300 72 200 150 re f "
           "0.5 g 72 300 428 40 re f 0 0 1 RG 4 w 72 400 m 500 700 l S "
           "BT /F1 48 Tf 0 g 72 600 Td (Page " +
           std::to_string(number) + ") Tj ET";
}

// The objects, numbered from 1, as a PDF with its cross-reference table.
std::string pdf_of(const std::vector<std::string>& objects) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// A PDF with the given pages, its cross-reference table computed here. With
// contents_last the page objects come first and their content streams after
// them all, as many producers write them: cut short, such a file keeps its
// page tree and loses the pages' content. The objects in more come last,
// numbered from 4 + 2 x the pages, for the pages to refer to.
std::string make_pdf(const std::vector<Page>& pages, bool contents_last = false,
                     const std::vector<std::string>& more = {}) {
    std::vector<std::string> objects;
    std::string kids;
    const std::size_t n = pages.size();
    const auto page_object = [&](std::size_t i) { return contents_last ? 4 + i : 4 + 2 * i; };
    const auto content_object = [&](std::size_t i) {
        return contents_last ? 4 + n + i : 5 + 2 * i;
    };
    for (std::size_t i = 0; i < pages.size(); ++i)
        kids += std::to_string(page_object(i)) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " +
                      std::to_string(pages.size()) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    objects.resize(3 + 2 * n);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::ostringstream box;
        box << "[0 0 " << pages[i].width << " " << pages[i].height << "]";
        objects[page_object(i) - 1] = "<< /Type /Page /Parent 2 0 R /MediaBox " + box.str() +
                                      " /Resources << /Font << /F1 3 0 R " + pages[i].fonts +
                                      (pages[i].fonts.empty() ? "" : " ") + ">> >> /Contents " +
                                      std::to_string(content_object(i)) + " 0 R >>";
        const std::string filter = pages[i].filter.empty() ? "" : " /Filter " + pages[i].filter;
        objects[content_object(i) - 1] = "<< /Length " + std::to_string(pages[i].content.size()) +
                                         filter + " >>\nstream\n" + pages[i].content +
                                         "\nendstream";
    }
    objects.insert(objects.end(), more.begin(), more.end());
    return pdf_of(objects);
}

std::vector<Page> sample_pages(int count) {
    std::vector<Page> pages(count);
    for (int i = 0; i < count; ++i)
        pages[i].content = sample_content(i + 1);
    return pages;
}

std::string progress(int pages) {
    std::string s;
    for (int i = 1; i <= pages; ++i)
        s += "Processing page " + std::to_string(i) + "\n";
    return s;
}

int line_count(const std::string& s) {
    return int(std::count(s.begin(), s.end(), '\n'));
}

std::vector<std::string> pict_files(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().extension() == ".pict" && e.path().filename().string().rfind("._", 0) != 0)
            names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string check_pict(const std::string& file, int width, int height, int dpi,
                       const std::string& ppm = "") {
    int status = -1;
    std::string out = shell("python3 " + kCheck + " " + file + " --width " + std::to_string(width) +
                                " --height " + std::to_string(height) + " --dpi " +
                                std::to_string(dpi) + (ppm.empty() ? "" : " --ppm " + ppm),
                            &status);
    return status == 0 ? "" : out.empty() ? "checker failed" : out;
}

// --- the edge cases, one table ----------------------------------------------

struct EdgeCase {
    const char* what;
    int pages; // pages of a.pdf in the run folder; 0 = no file
    std::vector<std::string> args;
    int status;
    std::string out;
    std::vector<std::string> files;     // every .pict file the run folder holds after
    int width = 0, height = 0, dpi = 0; // of the first file, when set
};

TEST(QuirepixEdgeCases, Table) {
    const std::vector<EdgeCase> cases = {
        {"one page, one argument", 1, {"a.pdf"}, 0, "", {"a.pict"}, 1224, 1584, 144},
        {"three pages", 3, {"a.pdf"}, 0, progress(3), {"a-1.pict", "a-2.pict", "a-3.pict"}},
        {"given extension replaced",
         1,
         {"-r", "72", "a.pdf", "out.img"},
         0,
         "",
         {"out.pict"},
         612,
         792,
         72},
        {"given extension, longer document",
         2,
         {"-r", "72", "a.pdf", "out.img"},
         0,
         progress(2),
         {"out-1.pict", "out-2.pict"}},
        {"last name wins", 1, {"a.pdf", "b", "c"}, 0, "", {"c.pict"}},
        {"-h after the input", 1, {"a.pdf", "-h"}, 0, kUsage, {}},
        {"-h as the resolution", 1, {"-r", "-h", "a.pdf"}, 0, "", {"a.pict"}, 1224, 1584, 144},
        {"150dpi", 1, {"-r", "150dpi", "a.pdf"}, 0, "", {"a.pict"}, 1275, 1650, 150},
        {"x keeps 144", 1, {"-r", "x", "a.pdf"}, 0, "", {"a.pict"}, 1224, 1584, 144},
        {"no arguments", 1, {}, 0, kUsage, {}},
        {"only -h", 0, {"-h"}, 0, kUsage, {}},
        {"no input name", 0, {"-r", "72"}, 1, "No input file is specified.\n", {}},
        {"twelve pages, not zero-padded",
         12,
         {"-r", "18", "a.pdf"},
         0,
         progress(12),
         {"a-1.pict", "a-10.pict", "a-11.pict", "a-12.pict", "a-2.pict", "a-3.pict", "a-4.pict",
          "a-5.pict", "a-6.pict", "a-7.pict", "a-8.pict", "a-9.pict"}},
        {"dot in a folder name", 1, {"a.pdf", "out.d/c"}, 0, "", {"out.d/c.pict"}},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        fs::create_directory(tmp / "run");
        fs::create_directory(tmp / "run/out.d");
        const std::string dir = tmp / "run";
        if (c.pages) write_file(dir + "/a.pdf", make_pdf(sample_pages(c.pages)));
        RunResult r = run_in(dir, kTool, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(pict_files(dir), c.files);
        for (const std::string& f : c.files) {
            // Every page file is 512 zero bytes and then the picture.
            std::string bytes = read_file(dir + "/" + f);
            ASSERT_GT(bytes.size(), 512u);
            EXPECT_EQ(bytes.substr(0, 512), std::string(512, '\0'));
        }
        if (c.width) {
            EXPECT_EQ(check_pict(dir + "/" + c.files[0], c.width, c.height, c.dpi), "");
        }
    }
}

TEST(QuirepixEdgeCases, UnreadableInputNamesTheAbsolutePath) {
    TempDir tmp;
    RunResult r = run_in(tmp.path(), kTool, {"missing.pdf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to open \"" + tmp.path() + "/missing.pdf\".\n");
    EXPECT_TRUE(pict_files(tmp.path()).empty());
}

// --- the pictures, read by others ---------------------------------------------

struct Shape {
    const char* what;
    double width, height; // points
    int dpi;
    int pixels_wide, pixels_high;
    // ImageMagick takes 2-byte row counts from 201 row bytes on, where the
    // published format has them from 251; those widths only the walker reads.
    bool magick_reads = true;
};

TEST(QuirepixPictures, DecodeAlikeAndMatchMupdf) {
    const Shape shapes[] = {
        {"US Letter at 144: 2-byte row counts", 612, 792, 144, 1224, 1584},
        {"odd width: padded row, 1-byte counts", 62.5, 40, 144, 125, 80},
        {"row bytes 200: 1-byte counts, for ImageMagick too", 100, 20, 144, 200, 40},
        {"row bytes 250: last 1-byte count", 125, 20, 144, 250, 40, false},
        {"row bytes 252: first 2-byte count", 126, 20, 144, 252, 40},
        {"under 8 row bytes: rows unpacked", 3, 5, 144, 6, 10},
        {"truncation toward zero", 100.7, 50.9, 72, 100, 50},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.what);
        TempDir tmp;
        Page page{s.width, s.height,
                  "1 0 0 rg 0 0 30 30 re f 0 0 1 rg 40 10 20 15 re f 0.3 g 0 0 m " +
                      std::to_string(s.width) + " " + std::to_string(s.height) + " l 2 w S",
                  "", ""};
        write_file(tmp / "p.pdf", make_pdf({page}));
        RunResult r = run_in(tmp.path(), kTool, {"-r", std::to_string(s.dpi), "p.pdf"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string pict = tmp / "p.pict";
        EXPECT_EQ(check_pict(pict, s.pixels_wide, s.pixels_high, s.dpi, tmp / "walker.ppm"), "");
        if (!s.magick_reads) continue;
        EXPECT_EQ(shell("identify -format '%w %h' " + pict),
                  std::to_string(s.pixels_wide) + " " + std::to_string(s.pixels_high));
        // ImageMagick and the walker decode the same pixels.
        shell("convert " + pict + " " + tmp / "magick.ppm");
        EXPECT_EQ(shell("compare -metric AE " + tmp / "walker.ppm" + " " + tmp / "magick.ppm" +
                        " null: 2>&1"),
                  "0");
    }
}

// Blurred, the dither's noise averages out and what is left is the drawing.
// Into MIFF, which ImageMagick writes at its own depth and without the
// compression that made PNG most of the time; all at once.
void blur(const std::vector<std::pair<std::string, std::string>>& images) {
    std::string command;
    for (const auto& [image, blurred] : images)
        command += "convert " + image + " -blur 0x2 " + blurred + " & ";
    shell(command + "wait");
}

double mae(const std::string& a, const std::string& b) {
    std::string out = shell("compare -metric MAE " + a + " " + b + " null: 2>&1");
    auto open = out.find('(');
    return open == std::string::npos ? 1.0 : std::atof(out.c_str() + open + 1);
}

// At 144 dpi a page is drawn in one band; at 250 dpi (17 MB of RGB) in
// several, from a display list, with the dither carried across the seams.
class QuirepixContent : public testing::TestWithParam<int> {};

TEST_P(QuirepixContent, MatchesMupdfRender) {
    // The third page has no colour, so at 250 dpi it is drawn in grey levels.
    std::vector<Page> pages = sample_pages(2);
    pages.push_back({});
    pages[2].content = "0.5 g 72 72 200 150 re f 0 G 4 w 72 400 m 500 700 l S "
                       "BT /F1 48 Tf 0 g 72 600 Td (Grey page) Tj ET";
    const int dpi = GetParam();
    TempDir tmp;
    write_file(tmp / "a.pdf", make_pdf(pages));
    const std::string r_value = std::to_string(dpi);
    RunResult r = run_in(tmp.path(), kTool, {"-r", r_value, "a.pdf"});
    ASSERT_EQ(r.status, 0) << r.err;
    shell("mutool draw -q -r " + r_value + " -o " + tmp / "ref-%d.ppm" + " " + tmp / "a.pdf" +
          " 2>&1");
    std::vector<std::pair<std::string, std::string>> images;
    for (int page : {1, 2, 3}) {
        const std::string n = std::to_string(page);
        images.emplace_back(tmp / ("a-" + n + ".pict"), tmp / ("ours-" + n + ".miff"));
        images.emplace_back(tmp / ("ref-" + n + ".ppm"), tmp / ("ref-" + n + ".miff"));
    }
    blur(images);
    for (int page : {1, 2, 3}) {
        const std::string n = std::to_string(page);
        const double own = mae(tmp / ("ours-" + n + ".miff"), tmp / ("ref-" + n + ".miff"));
        EXPECT_LT(own, 0.02) << "page " << page;
        // And against the other page's render, to show the measure can tell.
        const std::string other = std::to_string(page % 3 + 1);
        EXPECT_GT(mae(tmp / ("ours-" + n + ".miff"), tmp / ("ref-" + other + ".miff")), own)
            << "page " << page;
    }
}

INSTANTIATE_TEST_SUITE_P(QuirepixPictures, QuirepixContent, testing::Values(144, 250),
                         [](const testing::TestParamInfo<int>& info) {
                             return "At" + std::to_string(info.param) + "Dpi";
                         });

bool several_cpus() {
    cpu_set_t cpus;
    return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 2;
}

// pdf converted at 72 dpi as a.pdf in one, on one core, and in all, on every
// core; false, after the failures, when either run failed.
bool converted_on_one_core_and_all(const TempDir& one, const TempDir& all, const std::string& pdf) {
    write_file(one / "a.pdf", pdf);
    write_file(all / "a.pdf", pdf);
    const std::vector<std::string> args = {"-r", "72", "a.pdf"};
    const RunResult r1 = run_in(one.path(), kTool, args, 0, true);
    EXPECT_EQ(r1.status, 0) << r1.err;
    const RunResult rn = run_in(all.path(), kTool, args);
    EXPECT_EQ(rn.status, 0) << rn.err;
    return r1.status == 0 && rn.status == 0;
}

// A US Letter page (1-based) of pdf as MuPDF's own renderer draws it whole
// at 72 dpi, dithered to the system palette, as a PPM: the picture of a
// plain page. False when mutool did not draw such a page.
bool mupdf_picture(const TempDir& tmp, const std::string& pdf, int page, const std::string& ppm) {
    shell("mutool draw -q -r 72 -o " + tmp / "mupdf.ppm" + " " + pdf + " " + std::to_string(page) +
          " 2>&1");
    const std::string ref = read_file(tmp / "mupdf.ppm");
    const std::string header = "P6\n612 792\n255\n";
    if (ref.size() != header.size() + 612u * 792 * 3 || ref.compare(0, header.size(), header) != 0)
        return false;
    std::vector<std::uint8_t> indexed(612u * 792);
    vk::quirepix::Ditherer(612).dither_rows(
        reinterpret_cast<const std::uint8_t*>(ref.data() + header.size()), 612 * 3, 792,
        indexed.data(), 612);
    std::string expected = header;
    for (std::uint8_t index : indexed) {
        const vk::quirepix::Rgb c = vk::quirepix::system_palette()[index];
        expected += {char(c.r), char(c.g), char(c.b)};
    }
    write_file(ppm, expected);
    return true;
}

// Each page gets a line in an embedded TrueType font of its own, as in a
// document put together from many: every font object is loaded anew, all
// from the same font file, so MuPDF comes to hold most of a megabyte more
// for each page a worker draws. Returns the objects for make_pdf's more.
std::vector<std::string> fonts_of_their_own(std::vector<Page>& pages) {
    const std::string ttf = read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    const std::size_t font_file = 4 + 2 * pages.size();
    std::vector<std::string> objects = {"<< /Length " + std::to_string(ttf.size()) + " /Length1 " +
                                        std::to_string(ttf.size()) + " >>\nstream\n" + ttf +
                                        "\nendstream"};
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const std::string name = "/DejaVuSans" + std::to_string(i + 1);
        objects.push_back("<< /Type /Font /Subtype /TrueType /BaseFont " + name +
                          " /FontDescriptor << /Type /FontDescriptor /FontName " + name +
                          " /Flags 32 /FontBBox [-1021 -463 1793 1232] /ItalicAngle 0"
                          " /Ascent 928 /Descent -236 /CapHeight 729 /StemV 80 /FontFile2 " +
                          std::to_string(font_file) + " 0 R >> >>");
        pages[i].fonts = "/F2 " + std::to_string(font_file + 1 + i) + " 0 R";
        pages[i].content +=
            " BT /F2 30 Tf 0 0 0.5 rg 72 520 Td (Own font " + std::to_string(i + 1) + ") Tj ET";
    }
    return objects;
}

TEST(QuirepixPictures, SameBytesOnOneCoreAndOnAll) {
    // One core: one worker drawing the pages in order. All cores: many
    // workers taking runs of pages, each reopening the document when MuPDF
    // has come to hold much for it. Either way most pages are drawn in
    // bands with the dither carried across the seams: a tall page in four,
    // a clipped one in two; a page of plain paths and text alone in one.
    // The pictures must not tell the two apart.
    if (!several_cpus()) GTEST_SKIP() << "one CPU only";
    std::vector<Page> pages = sample_pages(120);
    const std::vector<std::string> fonts = fonts_of_their_own(pages);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i % 3 == 0) {
            pages[i].height = 2000;
            pages[i].content += " 0 0.5 0 RG 3 w 72 200 m 540 1800 l S";
        } else if (i % 3 == 1) {
            pages[i].content = "0 0 612 792 re W n " + pages[i].content;
        }
    }
    TempDir one, all;
    ASSERT_TRUE(converted_on_one_core_and_all(one, all, make_pdf(pages, false, fonts)));
    const std::vector<std::string> names = pict_files(one.path());
    ASSERT_EQ(names.size(), 120u);
    EXPECT_EQ(pict_files(all.path()), names);
    for (const std::string& name : names)
        EXPECT_TRUE(read_file(one / name) == read_file(all / name)) << name;
    // The one worker reopens the document long before the end: the last
    // page, a plain one, is drawn after that, and is MuPDF's own picture.
    TempDir ref;
    ASSERT_EQ(check_pict(one / "a-120.pict", 612, 792, 72, ref / "ours.ppm"), "");
    ASSERT_TRUE(mupdf_picture(ref, one / "a.pdf", 120, ref / "expected.ppm"));
    EXPECT_EQ(shell("compare -metric AE " + ref / "ours.ppm" + " " + ref / "expected.ppm" +
                    " null: 2>&1"),
              "0");
}

// A colour page of paths and text alone, small enough, is drawn in one band,
// so its picture is the whole page's: MuPDF's own, dithered. In bands, the
// curves across a seam would come out a little differently there.
TEST(QuirepixPictures, PlainPageIsTheWholePageDrawn) {
    std::string content = sample_content(1);
    for (int i = 0; i < 40; ++i) {
        const int x = 20 + 14 * i;
        content += " " + std::to_string(i % 3 == 0) + " 0." + std::to_string(i % 10) + " " +
                   std::to_string(i % 2) + " RG 0." + std::to_string(5 + i % 5) + " w " +
                   std::to_string(x) + " 150 m " + std::to_string(x + 60) + " 200 " +
                   std::to_string(x - 30) + " 250 " + std::to_string(x + 25) + " 300 c S";
    }
    TempDir tmp;
    write_file(tmp / "a.pdf", make_pdf({Page{612, 792, content, "", ""}}));
    RunResult r = run_in(tmp.path(), kTool, {"-r", "72", "a.pdf"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(check_pict(tmp / "a.pict", 612, 792, 72, tmp / "ours.ppm"), "");
    ASSERT_TRUE(mupdf_picture(tmp, tmp / "a.pdf", 1, tmp / "expected.ppm"));
    EXPECT_EQ(shell("compare -metric AE " + tmp / "ours.ppm" + " " + tmp / "expected.ppm" +
                    " null: 2>&1"),
              "0");
}

// A photo made here, a fractal of width x height as a JPEG of quality 85 at
// path: its bytes.
std::string plasma_jpeg(const std::string& path, int seed, int width, int height) {
    shell("convert -seed " + std::to_string(seed) + " -size " + std::to_string(width) + "x" +
          std::to_string(height) + " plasma:fractal -quality 85 " + path);
    return read_file(path);
}

// Appends to objects a page of the given media box whose content shows the
// JPEG (width x height) as /Im0, with the resources before it (fonts, say),
// and names the page in kids.
void add_photo_page(std::vector<std::string>& objects, std::string& kids, const std::string& jpeg,
                    int width, int height, const std::string& content, const std::string& media_box,
                    const std::string& resources) {
    const std::string image = std::to_string(objects.size() + 1);
    objects.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) +
                      " /Height " + std::to_string(height) +
                      " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode "
                      "/Length " +
                      std::to_string(jpeg.size()) + " >>\nstream\n" + jpeg + "\nendstream");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
    const std::string contents = std::to_string(objects.size());
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + media_box + "] /Resources << " +
                      resources + "/XObject << /Im0 " + image + " 0 R >> >> /Contents " + contents +
                      " 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
}

// Tall pages showing JPEGs made here across band seams, their sides cut
// off by the page: every band needs its own rows and columns of an image.
// The even pages show a 1200 x 900 photo at under half its size (decoded
// scaled down), the odd ones a 600 x 450 one enlarged.
std::string photo_pages(const TempDir& tmp, int pages) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (int i = 0; i < pages; ++i) {
        const bool small = i % 2 == 0;
        const int width = small ? 1200 : 600, height = small ? 900 : 450;
        const std::string jpeg =
            plasma_jpeg(tmp / ("photo-" + std::to_string(i) + ".jpg"), i + 1, width, height);
        add_photo_page(objects, kids, jpeg, width, height,
                       small ? "q 560 0 0 420 -100 380 cm /Im0 Do Q"
                             : "q 900 0 0 675 -150 300 cm /Im0 Do Q",
                       "0 0 600 1200", "");
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    return pdf_of(objects);
}

// With more cores than pages, idle workers draw bands of the others' pages,
// and each page's photo is decoded once down its bands: the pictures are
// those of one worker drawing every band itself, and show the photos as
// MuPDF draws them.
TEST(QuirepixPictures, PhotoPagesSharedOutAsDrawnAlone) {
    if (!several_cpus()) GTEST_SKIP() << "one CPU only";
    TempDir one, all;
    ASSERT_TRUE(converted_on_one_core_and_all(one, all, photo_pages(one, 4)));
    shell("mutool draw -q -r 72 -o " + one / "ref-%d.ppm" + " " + one / "a.pdf" + " 2>&1");
    std::vector<std::pair<std::string, std::string>> images;
    for (int page = 1; page <= 4; ++page) {
        const std::string n = std::to_string(page);
        EXPECT_TRUE(read_file(one / ("a-" + n + ".pict")) == read_file(all / ("a-" + n + ".pict")))
            << "page " << page;
        images.emplace_back(all / ("a-" + n + ".pict"), one / ("ours-" + n + ".miff"));
        images.emplace_back(one / ("ref-" + n + ".ppm"), one / ("ref-" + n + ".miff"));
    }
    blur(images);
    for (int page = 1; page <= 4; ++page) {
        const std::string n = std::to_string(page);
        const double own = mae(one / ("ours-" + n + ".miff"), one / ("ref-" + n + ".miff"));
        EXPECT_LT(own, 0.02) << "page " << page;
        const std::string other = std::to_string((page + 1) % 4 + 1); // same kind, other photo
        EXPECT_GT(mae(one / ("ours-" + n + ".miff"), one / ("ref-" + other + ".miff")), own)
            << "page " << page;
    }
}

// US Letter pages at 72 dpi whose photo lies within the upper band, with
// type above, beside and below it, one line beside the photo a third of the
// way down the band: the even pages show a 1200 x 900 photo at under half
// its size (decoded scaled down), the odd ones a 300 x 225 one enlarged.
std::string band_photo_pages(const TempDir& tmp, int pages) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (int i = 0; i < pages; ++i) {
        const bool small = i % 2 == 0;
        const int width = small ? 1200 : 300, height = small ? 900 : 225;
        const std::string jpeg =
            plasma_jpeg(tmp / ("band-photo-" + std::to_string(i) + ".jpg"), i + 7, width, height);
        const std::string content =
            "BT /F1 28 Tf 60 730 Td (Slide " + std::to_string(i + 1) +
            ") Tj ET q 420 0 0 315 150 300 cm /Im0 Do Q BT /F1 11 Tf 20 410 Td (beside) Tj ET "
            "BT /F1 14 Tf 60 120 Td (Below the photo, in the lower band) Tj ET";
        add_photo_page(objects, kids, jpeg, width, height, content, "0 0 612 792",
                       "/Font << /F1 3 0 R >> ");
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    return pdf_of(objects);
}

// A photo that lies within one band is decoded, scaled and pasted as on the
// page drawn whole, scaled down or enlarged, with type about it: the
// pictures are MuPDF's whole-page pictures, dithered, on one core and on all.
TEST(QuirepixPictures, BandPhotoIsTheWholePageDrawn) {
    TempDir one, all, ref;
    ASSERT_TRUE(converted_on_one_core_and_all(one, all, band_photo_pages(one, 6)));
    for (int page = 1; page <= 6; ++page) {
        const std::string n = std::to_string(page);
        EXPECT_TRUE(read_file(one / ("a-" + n + ".pict")) == read_file(all / ("a-" + n + ".pict")))
            << "page " << page;
        ASSERT_EQ(check_pict(all / ("a-" + n + ".pict"), 612, 792, 72, ref / "ours.ppm"), "");
        ASSERT_TRUE(mupdf_picture(ref, one / "a.pdf", page, ref / "expected.ppm"));
        EXPECT_EQ(shell("compare -metric AE " + ref / "ours.ppm" + " " + ref / "expected.ppm" +
                        " null: 2>&1"),
                  "0")
            << "page " << page;
    }
}

// --- light pages ----------------------------------------------------------------

// A page of paths and text whose resources are page_resources (inherited
// from the page tree when in_tree), then the objects of more from 5 on.
std::string page_with(const std::string& page_resources, bool in_tree = false,
                      const std::string& page_extra = "",
                      const std::vector<std::string>& more = {}) {
    const std::string content = sample_content(1);
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1" +
            (in_tree ? " /Resources << " + page_resources + " >>" : std::string()) + " >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " +
            (in_tree ? std::string() : "/Resources << " + page_resources + " >> ") + page_extra +
            " /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"};
    objects.insert(objects.end(), more.begin(), more.end());
    return pdf_of(objects);
}

TEST(QuirepixReader, LightPagesAreThoseOfPathsAndBuiltInFonts) {
    const std::string helvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    const std::string file = "<< /Length 4 >>\nstream\nfont\nendstream";
    const std::string descriptor =
        "/FontDescriptor << /Type /FontDescriptor /FontName /Own /Flags 32 /FontBBox [0 0 1000 "
        "1000] /ItalicAngle 0 /Ascent 900 /Descent -200 /CapHeight 700 /StemV 80 ";
    const std::string image =
        "<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace "
        "/DeviceGray /BitsPerComponent 8 /Length 1 >>\nstream\n\x80\nendstream";
    const struct {
        const char* what;
        std::string pdf;
        bool light;
    } cases[] = {
        {"built-in font", page_with("/Font << /F1 5 0 R >>", false, "", {helvetica}), true},
        {"no resources", page_with(""), true},
        {"transparency without a mask",
         page_with("/Font << /F1 5 0 R >> /ExtGState << /G0 << /ca 0.5 >> >>", false, "",
                   {helvetica}),
         true},
        {"embedded TrueType",
         page_with("/Font << /F1 5 0 R >>", false, "",
                   {"<< /Type /Font /Subtype /TrueType /BaseFont /Own " + descriptor +
                        "/FontFile2 6 0 R >> >>",
                    file}),
         false},
        {"embedded CID font",
         page_with("/Font << /F1 5 0 R >>", false, "",
                   {"<< /Type /Font /Subtype /Type0 /BaseFont /Own /Encoding /Identity-H "
                    "/DescendantFonts [6 0 R] >>",
                    "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /Own /CIDSystemInfo << "
                    "/Registry (Adobe) /Ordering (Identity) /Supplement 0 >> " +
                        descriptor + "/FontFile3 7 0 R >> >>",
                    file}),
         false},
        {"Type 3 font",
         page_with("/Font << /F1 5 0 R >>", false, "",
                   {"<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1 1] /FontMatrix [1 0 0 1 0 "
                    "0] /CharProcs << >> /Encoding << /Differences [] >> /FirstChar 0 "
                    "/LastChar 0 /Widths [0] >>"}),
         false},
        {"image", page_with("/XObject << /Im0 5 0 R >>", false, "", {image}), false},
        {"image in the page tree", page_with("/XObject << /Im0 5 0 R >>", true, "", {image}),
         false},
        {"pattern", page_with("/Pattern << /P0 << /PatternType 2 >> >>"), false},
        {"shading", page_with("/Shading << /Sh0 << /ShadingType 2 >> >>"), false},
        {"soft mask", page_with("/ExtGState << /G0 << /SMask << /S /Luminosity >> >> >>"), false},
        {"annotation",
         page_with("", false, "/Annots [<< /Type /Annot /Subtype /Square /Rect [0 0 9 9] >>]"),
         false},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        write_file(tmp / "a.pdf", c.pdf);
        vk::quirepix::PdfReader reader(tmp / "a.pdf", 2u << 20);
        std::string error;
        ASSERT_TRUE(reader.is_open(&error)) << c.what << ": " << error;
        EXPECT_EQ(reader.pages_are_light(), c.light) << c.what;
    }
}

TEST(QuirepixPictures, LightPagesSameBytesOnOneCoreAndOnAll) {
    // Light pages get a worker a core: the pictures must still not tell
    // one worker from many, in one band or in several (tall pages).
    if (!several_cpus()) GTEST_SKIP() << "one CPU only";
    std::vector<Page> pages = sample_pages(40);
    for (std::size_t i = 0; i < pages.size(); i += 4) {
        pages[i].height = 2000;
        pages[i].content += " 0 0.5 0 RG 3 w 72 200 m 540 1800 l S";
    }
    const std::string pdf = make_pdf(pages);
    {
        TempDir tmp;
        write_file(tmp / "a.pdf", pdf);
        ASSERT_TRUE(vk::quirepix::PdfReader(tmp / "a.pdf", 2u << 20).pages_are_light());
    }
    TempDir one, all;
    ASSERT_TRUE(converted_on_one_core_and_all(one, all, pdf));
    const std::vector<std::string> names = pict_files(one.path());
    ASSERT_EQ(names.size(), 40u);
    EXPECT_EQ(pict_files(all.path()), names);
    for (const std::string& name : names)
        EXPECT_TRUE(read_file(one / name) == read_file(all / name)) << name;
}

// --- bad input ----------------------------------------------------------------

struct BadCase {
    const char* what;
    std::string input; // bytes of in.pdf; empty = none
    std::vector<std::string> args;
    int status;
    int error_lines; // lines on stderr
    std::string out;
    std::vector<std::string> files;
};

std::string encrypted_pdf(const TempDir& tmp) {
    write_file(tmp / "plain.pdf", make_pdf(sample_pages(1)));
    shell("mutool clean -E aes-128 -U secret -O owner " + tmp / "plain.pdf" + " " +
          tmp / "enc.pdf");
    return read_file(tmp / "enc.pdf");
}

TEST(QuirepixBadInput, Table) {
    TempDir fixtures;
    const std::string good = make_pdf(sample_pages(1));
    std::vector<Page> huge = sample_pages(5);
    huge[2].height = 20000; // 40000 pixels at 144 dpi
    const std::string empty_doc = make_pdf({});
    // Whole objects, but a cross-reference table that points nowhere.
    std::string broken_xref = make_pdf(sample_pages(3));
    broken_xref.replace(broken_xref.rfind("startxref\n") + 10, 1, "1");
    // Cut right before the third page's content stream.
    const std::string five = make_pdf(sample_pages(5), true);
    const std::string cut_short = five.substr(0, five.find("\n11 0 obj\n"));
    // Page 2's content stored as Flate: whole, with bytes in its middle
    // changed (zlib: "invalid distance too far back" or the like), or with
    // a header that is not zlib's. The cross-reference table is sound, so
    // nothing is repaired.
    std::vector<Page> flate = sample_pages(3);
    flate[1].content = deflated(flate[1].content);
    flate[1].filter = "/FlateDecode";
    std::vector<Page> corrupt_flate = flate, bad_header = flate;
    for (std::size_t i = 0; i < 8; ++i)
        corrupt_flate[1].content[corrupt_flate[1].content.size() / 2 + i] ^= 0x55;
    bad_header[1].content[0] = '\0';
    bad_header[1].content[1] = '\1';
    const std::string pages_1_3 = "Processing page 1\nProcessing page 3\n";
    const std::vector<BadCase> cases = {
        {"not a PDF", "hello, world\n", {"in.pdf"}, 1, 1, "", {}},
        {"truncated PDF", good.substr(0, good.size() / 3), {"in.pdf"}, 1, 1, "", {}},
        {"encrypted PDF", encrypted_pdf(fixtures), {"in.pdf"}, 1, 1, "", {}},
        {"zero pages", empty_doc, {"in.pdf"}, 1, 1, "", {}},
        {"resolution 0", good, {"-r", "0", "in.pdf"}, 1, 1, "", {}},
        {"negative resolution", good, {"-r", "-72", "in.pdf"}, 1, 1, "", {}},
        {"resolution past the fixed-point field", good, {"-r", "40000", "in.pdf"}, 1, 1, "", {}},
        {"-r last", good, {"in.pdf", "-r"}, 1, 1, "", {}},
        {"folder missing", good, {"in.pdf", "nowhere/out.pict"}, 1, 1, "", {}},
        {"repaired, every page whole",
         broken_xref,
         {"-r", "18", "in.pdf"},
         0,
         0,
         progress(3),
         {"in-1.pict", "in-2.pict", "in-3.pict"}},
        {"cut short: pages 3-5 lost their content",
         cut_short,
         {"-r", "18", "in.pdf"},
         1,
         1,
         progress(2),
         {}},
        {"page 3 too tall for 16 bits", make_pdf(huge), {"in.pdf"}, 1, 1, progress(2), {}},
        {"Flate content, whole",
         make_pdf(flate),
         {"-r", "18", "in.pdf"},
         0,
         0,
         progress(3),
         {"in-1.pict", "in-2.pict", "in-3.pict"}},
        {"Flate content that cannot be inflated",
         make_pdf(corrupt_flate),
         {"-r", "18", "in.pdf"},
         1,
         1,
         pages_1_3,
         {}},
        {"Flate content without zlib's header",
         make_pdf(bad_header),
         {"-r", "18", "in.pdf"},
         1,
         1,
         pages_1_3,
         {}},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        if (!c.input.empty()) write_file(tmp / "in.pdf", c.input);
        RunResult r = run_in(tmp.path(), kTool, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(line_count(r.err), c.error_lines) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(pict_files(tmp.path()), c.files);
        // Nothing half-written is left behind either.
        for (const auto& e : fs::directory_iterator(tmp.path()))
            EXPECT_EQ(e.path().filename().string().find(".quirepix-"), std::string::npos)
                << e.path();
    }
}

// Only a regular file is read: a FIFO would wait for a writer for ever and
// a device would be read without end. A link to a PDF is read as the PDF.
TEST(QuirepixBadInput, InputThatIsNotARegularFile) {
    struct Case {
        const char* what;
        std::string input; // made in the run folder as in.pdf, or a path
        int status;
        int error_lines;
    };
    const Case cases[] = {
        {"a FIFO without a writer", "fifo", 1, 1},
        {"/dev/zero", "/dev/zero", 1, 1},
        {"a folder", "folder", 1, 1},
        {"a link to a PDF", "link", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        std::string input = c.input;
        if (c.input == "fifo") {
            ASSERT_EQ(::mkfifo((tmp / "in.pdf").c_str(), 0600), 0);
        } else if (c.input == "folder") {
            fs::create_directory(tmp / "in.pdf");
        } else if (c.input == "link") {
            write_file(tmp / "real.pdf", make_pdf(sample_pages(1)));
            fs::create_symlink("real.pdf", tmp / "in.pdf");
        }
        if (input[0] != '/') input = "in.pdf";
        // A run that blocks is ended after 10 s (status 124).
        RunResult r =
            run_in(tmp.path(), "/usr/bin/timeout", {"10", kTool, "-r", "18", input, "out.pict"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(line_count(r.err), c.error_lines) << r.err;
        EXPECT_EQ(r.out, "");
        if (c.status == 0) {
            EXPECT_EQ(pict_files(tmp.path()), std::vector<std::string>{"out.pict"});
        } else {
            EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
            EXPECT_TRUE(pict_files(tmp.path()).empty());
        }
    }
}

TEST(QuirepixBadInput, PageFileThatCannotBeCreated) {
    TempDir tmp;
    write_file(tmp / "in.pdf", make_pdf(sample_pages(3)));
    // A folder where the second page's file would go.
    fs::create_directory(tmp / "in-2.pict");
    RunResult r = run_in(tmp.path(), kTool, {"-r", "36", "in.pdf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, progress(2));
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    // No part of a set is published: only the folder in the way is there.
    EXPECT_EQ(pict_files(tmp.path()), std::vector<std::string>{"in-2.pict"});
    if (::geteuid() != 0) { // root writes anywhere
        TempDir ro;
        write_file(ro / "in.pdf", make_pdf(sample_pages(1)));
        fs::create_directory(ro / "out");
        fs::permissions(ro / "out", fs::perms::owner_read | fs::perms::owner_exec);
        RunResult r2 = run_in(ro.path(), kTool, {"in.pdf", "out/x.pict"});
        EXPECT_EQ(r2.status, 1);
        EXPECT_EQ(r2.out, "");
        EXPECT_EQ(line_count(r2.err), 1) << r2.err;
        EXPECT_TRUE(pict_files(ro.path()).empty());
    }
}

// A failed run replaces none of the older pictures and leaves none of its own.
TEST(QuirepixBadInput, FailedRunKeepsTheOlderSet) {
    std::vector<Page> disk_full = sample_pages(4);
    disk_full[2].content = "0.5 g 0 0 612 792 re f"; // dithered grey packs badly: 126 KB
    const std::string five = make_pdf(sample_pages(5), true);
    struct Case {
        const char* what;
        std::string pdf;
        rlim_t file_size_limit;
        std::string named; // in the one line on standard error
    };
    const Case cases[] = {
        {"disk full at page 3 (files over 64 KB fail)", make_pdf(disk_full), 64 << 10, "in-3.pict"},
        {"damaged document", five.substr(0, five.find("\n11 0 obj\n")), 0, "pages 3-5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        write_file(tmp / "in.pdf", c.pdf);
        // An older set of two pages: the new pages 3 and later do not exist yet.
        write_file(tmp / "in-1.pict", "older page 1");
        write_file(tmp / "in-2.pict", "older page 2");
        RunResult r = run_in(tmp.path(), kTool, {"-r", "36", "in.pdf"}, c.file_size_limit);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(line_count(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_EQ(read_file(tmp / "in-1.pict"), "older page 1");
        EXPECT_EQ(read_file(tmp / "in-2.pict"), "older page 2");
        EXPECT_EQ(pict_files(tmp.path()), (std::vector<std::string>{"in-1.pict", "in-2.pict"}));
        for (const auto& e : fs::directory_iterator(tmp.path()))
            EXPECT_EQ(e.path().filename().string().find(".quirepix-"), std::string::npos)
                << e.path();
    }
}

std::vector<std::string> temporaries_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".quirepix-", 0) == 0)
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// quirepix started on a long document in dir, caught once it is writing its
// first page files and stopped there by signal; how it ended.
int stopped_while_writing(const std::string& dir, int signal) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(kTool.c_str(), kTool.c_str(), "-r", "72", "in.pdf", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool writing = false;
    for (int i = 0; i < 2000 && !(writing = !temporaries_in(dir).empty()); ++i)
        ::usleep(5000);
    ::kill(pid, signal);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    EXPECT_TRUE(writing) << "quirepix wrote no page file in 10 s";
    return wstatus;
}

// A conversion cancelled from the application stops quirepix with SIGTERM:
// the page files it was writing go, the older set stays, and it ends by that
// signal.
TEST(QuirepixBadInput, StoppedRunLeavesNoTemporaries) {
    TempDir tmp;
    write_file(tmp / "in.pdf", make_pdf(sample_pages(400)));
    write_file(tmp / "in-1.pict", "older page 1");
    const int wstatus = stopped_while_writing(tmp.path(), SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM) << wstatus;
    EXPECT_EQ(temporaries_in(tmp.path()), std::vector<std::string>{});
    EXPECT_EQ(read_file(tmp / "in-1.pict"), "older page 1");
    EXPECT_EQ(pict_files(tmp.path()), std::vector<std::string>{"in-1.pict"});
}

// A process's start time, field 22 of /proc/PID/stat; 0 when it is gone.
unsigned long long start_time(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int n = 3; n <= 22 && fields >> field; ++n)
        if (n == 22) return std::stoull(field);
    return 0;
}

// quirepix killed outright removes nothing; the temporaries it left are
// removed by a later run into the same folder.
TEST(QuirepixBadInput, KilledRunsTemporariesGoWithTheNextRun) {
    TempDir tmp;
    write_file(tmp / "in.pdf", make_pdf(sample_pages(400)));
    stopped_while_writing(tmp.path(), SIGKILL);
    ASSERT_FALSE(temporaries_in(tmp.path()).empty());
    write_file(tmp / "in.pdf", make_pdf(sample_pages(3)));
    RunResult r = run_in(tmp.path(), kTool, {"-r", "18", "in.pdf"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(temporaries_in(tmp.path()), std::vector<std::string>{});
    EXPECT_EQ(pict_files(tmp.path()),
              (std::vector<std::string>{"in-1.pict", "in-2.pict", "in-3.pict"}));
}

// Which temporaries a run removes: only those whose name says they are a
// process's that is gone (a pid now another process's counts as gone).
TEST(QuirepixBadInput, OnlyTheTemporariesOfProcessesGoneAreRemoved) {
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    unsigned long long child_start = 0;
    for (int i = 0; i < 100 && !(child_start = start_time(child)); ++i)
        ::usleep(1000);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_NE(child_start, 0u);
    const pid_t self = ::getpid();
    const unsigned long long self_start = start_time(self);
    const auto name = [](pid_t pid, unsigned long long start) {
        return ".quirepix-" + std::to_string(pid) + "-" + std::to_string(start) + "-abcd1234";
    };
    struct Case {
        const char* what;
        std::string name;
        bool folder;
        bool removed;
    };
    const Case cases[] = {
        {"a process gone", name(child, child_start), false, true},
        {"a process alive", name(self, self_start), false, false},
        {"its pid now another process's", name(self, self_start + 1), false, true},
        {"a name that says no process", ".quirepix-abcd1234", false, false},
        {"a folder", name(child, child_start + 1), true, false},
    };
    TempDir tmp;
    write_file(tmp / "in.pdf", make_pdf(sample_pages(2)));
    for (const Case& c : cases)
        if (c.folder)
            fs::create_directory(tmp / c.name);
        else
            write_file(tmp / c.name, "left behind");
    RunResult r = run_in(tmp.path(), kTool, {"-r", "18", "in.pdf"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fs::exists(tmp / c.name), !c.removed);
    }
}

// --- Finder information in the companion ---------------------------------------

// An AppleDouble version 2 companion holding only Finder information.
std::string companion_with(const std::string& type, const std::string& creator) {
    std::string c;
    auto be32 = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            c += char(v >> s);
    };
    be32(0x00051607);
    be32(0x00020000);
    c += std::string(16, '\0');
    c += '\0';
    c += '\1';
    be32(9);
    be32(38);
    be32(32);
    c += type + creator + std::string(24, '\0');
    return c;
}

// Type and creator from a companion, read by walking its entry table.
std::string finder_type_creator(const std::string& companion) {
    auto be = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 8 | std::uint8_t(companion[at + i]);
        return v;
    };
    if (companion.size() < 26 || be(0, 4) != 0x00051607) return "no companion";
    for (std::uint32_t i = 0, n = be(24, 2); i < n; ++i) {
        std::size_t e = 26 + 12 * i;
        if (be(e, 4) == 9) return companion.substr(be(e + 4, 4), 8);
    }
    return "no Finder information";
}

TEST(QuirepixFinderInfo, TypeSetCreatorKept) {
    TempDir tmp;
    write_file(tmp / "in.pdf", make_pdf(sample_pages(2)));
    write_file(tmp / "in-1.pict", "old");
    write_file(tmp / "._in-1.pict", companion_with("TEXT", "ttxt"));
    RunResult r = run_in(tmp.path(), kTool, {"-r", "36", "in.pdf"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(finder_type_creator(read_file(tmp / "._in-1.pict")), "PICTttxt");
    EXPECT_EQ(finder_type_creator(read_file(tmp / "._in-2.pict")),
              std::string("PICT") + std::string(4, '\0'));
}

// Replacing a long set, the renames outpace the freeing of the files they
// replace; what is held meanwhile must leave the companions' writers the
// descriptors they need.
TEST(QuirepixFinderInfo, LongSetReplacedUnderALowDescriptorLimit) {
    TempDir tmp;
    constexpr int kPages = 600;
    write_file(tmp / "in.pdf", make_pdf(sample_pages(kPages)));
    ASSERT_EQ(run_in(tmp.path(), kTool, {"-r", "9", "in.pdf"}).status, 0);
    for (int page = 1; page <= kPages; ++page)
        fs::remove(tmp / ("._in-" + std::to_string(page) + ".pict"));
    RunResult r =
        run_in(tmp.path(), "/bin/sh", {"-c", "ulimit -n 200 && exec \"$0\" -r 9 in.pdf", kTool});
    ASSERT_EQ(r.status, 0) << r.err;
    int typed = 0;
    for (int page = 1; page <= kPages; ++page)
        typed += finder_type_creator(read_file(tmp / ("._in-" + std::to_string(page) + ".pict")))
                     .substr(0, 4) == "PICT";
    EXPECT_EQ(typed, kPages);
}

// A page file whose companion cannot be read ends the run with ioErr: the
// pages drawn so far are put in place, that one with its type not set, and
// the later pages are not converted (an older picture of theirs stays).
TEST(QuirepixFinderInfo, UnreadableCompanionEndsTheRunWithItsCode) {
    std::string damaged = companion_with("TEXT", "ttxt");
    damaged[35] = 0x7F; // the entry's length now runs far past the end
    struct Case {
        const char* what;
        std::string companion; // bytes of ._in-2.pict; empty = a folder there
    };
    const Case cases[] = {{"damaged companion", damaged}, {"a folder for a companion", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        write_file(tmp / "in.pdf", make_pdf(sample_pages(3)));
        write_file(tmp / "in-3.pict", "older page 3");
        if (c.companion.empty())
            fs::create_directory(tmp / "._in-2.pict");
        else
            write_file(tmp / "._in-2.pict", c.companion);
        RunResult r = run_in(tmp.path(), kTool, {"-r", "36", "in.pdf"});
        EXPECT_EQ(r.status, 256 - 36); // ioErr, low 8 bits
        EXPECT_EQ(r.out, progress(2));
        EXPECT_EQ(line_count(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(tmp / "._in-2.pict"), std::string::npos) << r.err;
        EXPECT_EQ(pict_files(tmp.path()),
                  (std::vector<std::string>{"in-1.pict", "in-2.pict", "in-3.pict"}));
        EXPECT_EQ(check_pict(tmp / "in-1.pict", 306, 396, 36), "");
        EXPECT_EQ(check_pict(tmp / "in-2.pict", 306, 396, 36), "");
        EXPECT_EQ(read_file(tmp / "in-3.pict"), "older page 3");
        EXPECT_EQ(finder_type_creator(read_file(tmp / "._in-1.pict")),
                  std::string("PICT") + std::string(4, '\0'));
        if (!c.companion.empty()) { // not rewritten
            EXPECT_EQ(read_file(tmp / "._in-2.pict"), c.companion);
        }
        EXPECT_FALSE(fs::exists(tmp / "._in-3.pict"));
        for (const auto& e : fs::directory_iterator(tmp.path()))
            EXPECT_EQ(e.path().filename().string().find(".quirepix-"), std::string::npos)
                << e.path();
    }
}

// --- the other build ----------------------------------------------------------

TEST(QuirepixOtherBuild, EmptyPageEndsTheRunSilently) {
    TempDir tmp;
    std::vector<Page> pages = sample_pages(3);
    pages[1].width = 36; // under one pixel at 1 dpi
    write_file(tmp / "in.pdf", make_pdf(pages));
    RunResult other = run_in(tmp.path(), kOtherTool, {"-r", "1", "in.pdf"});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.out, progress(1)); // page 2 never named nor announced
    EXPECT_EQ(other.err, "");
    EXPECT_TRUE(pict_files(tmp.path()).empty()); // nor page 1 published

    // The reference build records an empty picture and goes on.
    RunResult ref = run_in(tmp.path(), kTool, {"-r", "1", "in.pdf"});
    EXPECT_EQ(ref.status, 0);
    EXPECT_EQ(check_pict(tmp / "in-2.pict", 0, 11, 1), "");
}

TEST(QuirepixOtherBuild, ScalesEachAxisToFillTheImage) {
    // A bar along the right edge of a 100.7-point page: at 72 dpi the image
    // is 100 pixels wide. Scaled by 1.0 the bar mostly falls off the image;
    // scaled to fit, it covers the last column.
    TempDir tmp;
    write_file(tmp / "in.pdf", make_pdf({Page{100.7, 50, "0 g 99.7 0 1 50 re f", "", ""}}));
    auto last_column_mean = [&](const std::string& exe) {
        RunResult r = run_in(tmp.path(), exe, {"-r", "72", "in.pdf"});
        EXPECT_EQ(r.status, 0) << r.err;
        return std::atof(shell("convert " + tmp / "in.pict" +
                               " -crop 1x50+99+0 -colorspace Gray -format '%[fx:mean]' info:")
                             .c_str());
    };
    EXPECT_LT(last_column_mean(kOtherTool), 0.1);
    EXPECT_GT(last_column_mean(kTool), 0.4);
}

} // namespace
