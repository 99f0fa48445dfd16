// Reading the tools' messages: the cause of a failure and the page reached.
#include "app/runner/messages.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

namespace {

TEST(FirstErrorLine, TakesTheToolsOwnWords) {
    // The expected line is the first that reads as an error, whole but without the blanks before
    // it or its line end, which may be a carriage return. Warnings are passed over, so pdftops
    // gives its Syntax Error line and not the Syntax Warning above it. Ghostscript's closing
    // verdict is the answer only when no earlier line gives a cause, and an empty string means
    // that nothing was found.
    struct Case {
        const char* name;
        const char* text;
        const char* line;
    } cases[] = {
        {"gs PostScript error",
         "Error: /undefined in shwo\nOperand stack:\n   (Hello)\nExecution stack:\n"
         "GPL Ghostscript 10.00.0: Unrecoverable error, exit code 1\n"
         "gs.script: gs failed (exit status 1); /a/b.pdf was not written.\n",
         "Error: /undefined in shwo"},
        {"carriage returns as line ends", "\rError: /undefinedfilename in (x.ps)\rOperand stack:\r",
         "Error: /undefinedfilename in (x.ps)"},
        {"quirepix cannot open", "Unable to open \"/a/missing.pdf\".\n",
         "Unable to open \"/a/missing.pdf\"."},
        {"ImageMagick's reason",
         "convert-im6.q16: improper image header `/t/tmp1.pnm' @ error/pnm.c/ReadPNMImage/1398.\n"
         "convert-im6.q16: no images defined `PICT:/a/x.pict' @ "
         "error/convert.c/ConvertImageCommand/3229.\n",
         "convert-im6.q16: improper image header `/t/tmp1.pnm' @ error/pnm.c/ReadPNMImage/1398."},
        {"pdftops",
         "Syntax Warning: May not be a PDF file (continuing anyway)\n"
         "Syntax Error (9): Illegal character '>'\nI/O Error: Couldn't open file\n",
         "Syntax Error (9): Illegal character '>'"},
        {"the script's own reason",
         "gs.script: pdftops is not installed or not on the search path.\n",
         "gs.script: pdftops is not installed or not on the search path."},
        {"a damaged PDF's warning before the verdict",
         "   **** Error: Cannot find a 'startxref' anywhere in the file.\n"
         "GPL Ghostscript 10.00.0: Unrecoverable error, exit code 1\n",
         "**** Error: Cannot find a 'startxref' anywhere in the file."},
        {"only the verdict", "Page 1\nGPL Ghostscript 10.00.0: Unrecoverable error, exit code 1\n",
         "GPL Ghostscript 10.00.0: Unrecoverable error, exit code 1"},
        {"nothing that reads as an error", "Page 1\nLoading font Times-Roman\nwarning: odd\n", ""},
        {"a last line without its line end", "Page 2\nError: /rangecheck in --put--",
         "Error: /rangecheck in --put--"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vk::first_error_line(c.text), c.line);
    }
}

TEST(PageReports, LastPageOfGhostscriptAndQuirepix) {
    // The line that announces the range is no page report, and lines between the reports do not
    // disturb the result.
    EXPECT_EQ(
        vk::last_reported_page("Processing pages 1 through 3.\nPage 1\nLoading font\nPage 2\n"), 2);
    EXPECT_EQ(vk::last_reported_page("Processing page 2\nProcessing page 3\n"), 3);
    // A report must fill its line: more words after the number, a plural or a word in front all
    // leave the result at 0, which means no page yet.
    EXPECT_EQ(vk::last_reported_page("Page 12 is blank\nPages 3\nthe Page 4\n"), 0);
    EXPECT_EQ(vk::last_reported_page("Page 1\n%%[Page: 7]%%\n"), 7);
    // The carriage return of a line end is tolerated, but a blank in front of the hook, a missing
    // number or a letter after it is not.
    EXPECT_TRUE(vk::is_page_hook_line("%%[Page: 7]%%\r"));
    for (const char* other :
         {"%%[Page: ]%%", "%%[Page: 7x]%%", "%%[ Error: x ]%%", " %%[Page: 7]%%"})
        EXPECT_FALSE(vk::is_page_hook_line(other)) << other;
    EXPECT_EQ(vk::last_reported_page(""), 0);
}

TEST(PageReports, ALineCutBetweenPiecesIsReadWhole) {
    // The scanner must hold back an unfinished line between calls to feed. Here "Pa", "ge 1" and
    // "7" join to Page 17; reading each piece alone would miss it.
    vk::MessageScanner scan;
    scan.feed("Page 1\nPa");
    EXPECT_EQ(scan.last_page(), 1);
    scan.feed("ge 1");
    scan.feed("7\rError: /undefined");
    EXPECT_EQ(scan.last_page(), 17);
    // The error's line has no end yet, so it is not reported; giving it now would cut the message
    // short.
    EXPECT_EQ(scan.first_error(), "");
    scan.feed(" in shwo\n");
    EXPECT_EQ(scan.first_error(), "Error: /undefined in shwo");
}

TEST(PdfPageCount, CountsTheRootOfThePageTree) {
    vktest::TempDir dir;
    // A tree of two levels: the root counts all five pages, its kids fewer.
    const std::string tree =
        "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
        "2 0 obj << /Type /Pages /Kids [3 0 R 4 0 R] /Count 5 >> endobj\n"
        "3 0 obj << /Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 2 >> endobj\n"
        "4 0 obj <</Count 3/Type/Pages/Parent 2 0 R/Kids [7 0 R 8 0 R 9 0 R]>> endobj\n"
        "5 0 obj << /Type /Page /Parent 3 0 R >> endobj\n%%EOF\n";
    // The counts are 5 at the root and 2 and 3 at its kids. Adding them all would give 10 and
    // taking the last would give 3, so only the root's count passes. The last node also puts Count
    // before Type without blanks.
    vktest::write_file(dir / "tree.pdf", tree);
    EXPECT_EQ(vk::pdf_page_count(dir / "tree.pdf"), 5);
    // The page tree words are there, but the file does not begin as a PDF, so they must not be
    // counted.
    vktest::write_file(dir / "not.pdf", "%!PS\n/Type /Pages /Count 4\n");
    EXPECT_EQ(vk::pdf_page_count(dir / "not.pdf"), 0);
    // A file that cannot be read gives 0, the same answer as for one that is not a PDF.
    EXPECT_EQ(vk::pdf_page_count(dir / "missing.pdf"), 0);
    EXPECT_EQ(vk::pdf_page_count(dir.path()), 0); // a folder
}

} // namespace
