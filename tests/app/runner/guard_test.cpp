// The guard of the Ghostscript options: each word as Ghostscript reads it,
// then judged. Real Ghostscript proves the refused spellings would have let
// a document write (tests/app/conversions/gs_options_test.cpp).
#include "app/console/output.h"
#include "app/runner/guard.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Ghostscript's reading of one command-line word.
TEST(GsArgument, DecodesAWordAsGhostscriptDoes) {
    // The words are std::string because one holds a NUL: its length of 7 is three bytes, the NUL
    // and three more. Over-long forms decode to the plain character: 0xc1 0x84 gives 1 * 64 + 4 =
    // 0x44, the letter D, and 0xe0 0x80 0xad gives 0x2d, the hyphen. That hyphen's literal is
    // split because the hex escape would otherwise take in the d that follows. Bytes that form no
    // character are dropped, so they cannot hide a name from the guard.
    struct Case {
        const char* what;
        std::string word, read;
    } cases[] = {
        {"plain", "-dNOSAFER", "-dNOSAFER"},
        {"leading carriage return", "\r-dNOSAFER", "-dNOSAFER"},
        {"leading vertical tab and form feed", "\v\f -dNOSAFER", "-dNOSAFER"},
        {"byte-order mark", "\xef\xbb\xbf-dNOSAFER", "-dNOSAFER"},
        {"byte-order mark inside", "-dNO\xef\xbb\xbfSAFER", "-dNOSAFER"},
        {"stray continuation byte", "\x80-dNOSAFER", "-dNOSAFER"},
        {"lead byte cut short by ASCII", "\xc3-dNOSAFER", "-dNOSAFER"},
        {"bytes 0xfe and 0xff", "\xfe\xff-dNOSAFER", "-dNOSAFER"},
        {"over-long D", "-\xc1\x84NOSAFER", "-DNOSAFER"},
        {"over-long hyphen",
         "\xe0\x80\xad"
         "dNOSAFER",
         "-dNOSAFER"},
        {"lead byte followed by another lead", "\xc3\xc3\xa9", "\xc3\xa9"},
        {"cut at the end", "-dX\xe2\x82", "-dX"},
        {"trailing white space kept", "-dNOSAFER\v", "-dNOSAFER\v"},
        {"quotes are kept on the command line", "-d\"NOSAFER\"", "-d\"NOSAFER\""},
        {"no line continuation on the command line", "-dNO\\\rSAFER", "-dNO\\\rSAFER"},
        {"comment after a line end", "-dNOSAFER\r#x\n-y", "-dNOSAFER\r-y"},
        {"no comment at the start", "#-dNOSAFER", "#-dNOSAFER"},
        {"white space only", " \r\xef\xbb\xbf", ""},
        {"NUL ends it", std::string("-dA\0-dB", 7), "-dA"},
        {"over-long NUL ends it too", "-dA\xc0\x80-dB", "-dA"},
        {"over-long NUL first: nothing", "\xc0\x80-dNOSAFER", ""},
        {"UTF-8 kept", "-sFONTPATH=/home/\xc3\xa9t\xc3\xa9", "-sFONTPATH=/home/\xc3\xa9t\xc3\xa9"},
    };
    // The label is printed on a failure because many of the words hold bytes that do not show.
    for (const Case& c : cases)
        EXPECT_EQ(vk::gs_argument(c.word), c.read) << c.what;
}

// Ghostscript's split of a text of its own (GS_OPTIONS).
TEST(GsSplit, SplitsATextAsGhostscriptDoes) {
    using V = std::vector<std::string>;
    // Quotes group only at the start of a word or right after = or #, so -sX="a b" gives -sX=a b
    // while -d"NOSAFER" keeps its quotes. A closing quote that is the last byte of the text does
    // not count as closed, and the word is lost; with more text after it, the word is kept. A #
    // that starts a word drops the rest of the line, a backslash before a line end joins the two
    // lines, and an empty quoted word yields nothing.
    struct Case {
        const char* text;
        V args;
    } cases[] = {
        {"  -dA\t-dB\r\n-dC ", {"-dA", "-dB", "-dC"}},
        {"\"-dNOSAFER\" -dX", {"-dNOSAFER", "-dX"}},
        {"-sX=\"a b\" -dY", {"-sX=a b", "-dY"}},
        {"-sX#\"a b\" -dY", {"-sX#a b", "-dY"}},
        {"-d\"NOSAFER\"", {"-d\"NOSAFER\""}},
        {"\"-dNOSAFER\"", {}}, // Ghostscript stops at the open quote
        {"-dA \"-dB", {"-dA"}},
        {"#c -dNOSAFER\n-dB", {"-dB"}},
        {"-dA #c\n-dNOSAFER", {"-dA", "-dNOSAFER"}},
        {"-dNO\\\nSAFER", {"-dNOSAFER"}},
        {"-dNO\\\r\nSAFER", {"-dNOSAFER"}},
        {"-sX=\\\"a", {"-sX=\"a"}},
        {"-dNOSAFER\\", {"-dNOSAFER\\"}},
        {"\xef\xbb\xbf-dNOSAFER", {"-dNOSAFER"}},
        {"\"\" -dA", {"-dA"}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vk::gs_split(c.text), c.args) << c.text;
}

// The script's own split of a settings string, which the guard follows.
TEST(OptionWords, SplitAtBlanksTabsAndLineFeedsOnly) {
    // Runs of separators make no empty words. A carriage return or vertical tab stays inside its
    // word, unlike in gs_split, where a carriage return separates; such a word must still be
    // decoded before it is judged.
    EXPECT_EQ(vk::option_words("  -dA\t\t-dB\n-dC\r-dD\v-dE  "),
              (std::vector<std::string>{"-dA", "-dB", "-dC\r-dD\v-dE"}));
    // An empty string gives no words at all, not one empty word.
    EXPECT_EQ(vk::option_words(""), std::vector<std::string>{});
}

// Every spelling, as the settings would hold it: refused ones with the
// reason the console gives, the rest accepted.
TEST(GsOptions, SpellingsThatReachPastSaferAreRefused) {
    // Names are compared whole and without regard to case, so -dnosafer is refused and
    // -dNOSAFERERRORS passes. Both = and # may come before the value. The kind of switch matters
    // for SAFER: -dSAFER=true passes, but -sSAFER=true is refused, as -s defines a string and not
    // a boolean. In a path list one relative entry is enough to refuse the whole, as in
    // /usr/share/fonts:lib, while an empty entry after a last colon is accepted.
    struct Case {
        std::string options;
        const char* why; // null: accepted
    } cases[] = {
        // Turned off, delayed, weakened.
        {"-dNOSAFER", "turns -dSAFER off"},
        {"-DNOSAFER", "turns -dSAFER off"},
        {"-dnosafer", "turns -dSAFER off"},
        {"-sNOSAFER=x", "turns -dSAFER off"},
        {"-SNOSAFER=1", "turns -dSAFER off"},
        {"-dNOSAFER=false", "turns -dSAFER off"},
        {"-dNOSAFER#true", "turns -dSAFER off"},
        {"-DNOSAFER#true", "turns -dSAFER off"},
        {"-dNOSAFER#", "turns -dSAFER off"},
        {"\r-dNOSAFER", "turns -dSAFER off"},
        {"\v-dNOSAFER", "turns -dSAFER off"},
        {"\xef\xbb\xbf-dNOSAFER", "turns -dSAFER off"},
        {"\x80-dNOSAFER", "turns -dSAFER off"},
        {"\xc3-dNOSAFER", "turns -dSAFER off"},
        {"-\xc1\x84NOSAFER", "turns -dSAFER off"},
        {"-dNO\xef\xbb\xbfSAFER", "turns -dSAFER off"},
        {"-dNOSAFER\xc0\x80x", "turns -dSAFER off"},
        {"-dSAFER=false", "turns -dSAFER off"},
        {"-dSAFER#false", "turns -dSAFER off"},
        {"-dSAFER=0", "turns -dSAFER off"},
        {"-DSAFER=FALSE", "turns -dSAFER off"},
        {"-sSAFER=true", "turns -dSAFER off"},
        {"-dSAFER=null", "turns -dSAFER off"},
        {"-uSAFER", "turns -dSAFER off"},
        {"-dDELAYSAFER", "delays -dSAFER"},
        {"-DDELAYSAFER", "delays -dSAFER"},
        {"-dDELAYSAFER#true", "delays -dSAFER"},
        {"-dOLDSAFER", "weakens -dSAFER"},
        {"-dDELAYBIND", "weakens -dSAFER"},
        {"-dNOBIND", "weakens -dSAFER"},
        {"-dWRITESYSTEMDICT", "weakens -dSAFER"},
        {"-Dwritesystemdict", "weakens -dSAFER"},
        // Wider file permissions.
        {"--permit-file-read=/", "widens the files"},
        {"--permit-file-write=./", "widens the files"},
        {"--permit-file-control=/", "widens the files"},
        {"--permit-file-all=/", "widens the files"},
        {"--PERMIT-FILE-ALL=/", "widens the files"},
        {"--permit-devices=x", "widens the files"},
        // Outputs and streams.
        {"-sOutputFile=leak", "names an output file"},
        {"-sOutputFile#leak", "names an output file"},
        {"-dOutputFile=leak", "names an output file"},
        {"-SOUTPUTFILE=leak", "names an output file"},
        {"-sOUTPUTFILE#leak", "names an output file"},
        {"-oleak", "names an output file"},
        {"-o", "names an output file"},
        {"-o leak", "names an output file"},
        {"-sstdout=leak", "standard output"},
        {"-sstdout#leak", "standard output"},
        {"-SSTDOUT=leak", "standard output"},
        {"-sstdout=%stderr", "standard output"},
        // Options from a file; the working folder before SAFER.
        {"@argfile", "options from a file"},
        {"\xef\xbb\xbf@argfile", "options from a file"},
        {"-P", "working folder run before"},
        {"-Pyes", "working folder run before"},
        {"-I.", "not an absolute folder"},
        {"-I fonts", "not an absolute folder"},
        {"-I/usr/share/fonts:lib", "not an absolute folder"},
        {"-sFONTPATH=fonts", "not an absolute folder"},
        {"-sGenericResourceDir=./Resource/", "not an absolute folder"},
        {"-sFONTPATH=%pipe%touch /tmp", "names a device"},
        {"-sFONTPATH#%pipe%touch /tmp", "names a device"},
        {"-I%pipe%touch /tmp", "names a device"},
        {"-sICCProfilesDir=%rom%iccprofiles/", "names a device"},
        // Among harmless switches, anywhere.
        {"-dPDFSETTINGS=/printer \t-DNOSAFER", "turns -dSAFER off"},
        {"-sPAPERSIZE=a4\n-sOutputFile=x", "names an output file"},
        // Accepted: SAFER itself, harmless names matched whole, read paths.
        {"-dSAFER", nullptr},
        {"-DSAFER", nullptr},
        {"-dSAFER=true", nullptr},
        {"-dSAFER#true", nullptr},
        {"-dNOSAFERERRORS", nullptr},
        {"-dNOINTERPOLATE", nullptr},
        {"-dPDFSETTINGS=/printer -dCompatibilityLevel=1.3 -sPAPERSIZE=letter", nullptr},
        {"-sFONTPATH=/usr/share/fonts", nullptr},
        {"-sFONTPATH=/usr/share/fonts:/usr/local/share/fonts:", nullptr},
        {"-sFontPath#/usr/share/fonts", nullptr},
        {"-I/usr/share/ghostscript/fonts", nullptr},
        {"-I /usr/share/ghostscript/fonts", nullptr},
        {"-sGenericResourceDir=/usr/share/ghostscript/10.00.0/Resource/", nullptr},
        {"-sICCProfilesDir=/usr/share/color/icc/", nullptr},
        {"-sOutputFileX=leak", nullptr},
        {"-sstdoutput=x", nullptr},
        {"-d\"NOSAFER\"", nullptr}, // the name is "NOSAFER" with its quotes
        {"-dNOSAFER\v", nullptr},   // a name ending in a vertical tab
        {"-P-", nullptr},
        {"-q -c 1 2 add pop", nullptr},
        {"-r300 -g100x100 -dNOPAUSE", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        // The document gathers all that is printed, so without this a refusal from the case before
        // would fail the next accepted one.
        vk::console::clear();
        const bool accepted = vk::check_gs_options(c.options);
        const std::string& text = vk::console::document();
        if (!c.why) {
            EXPECT_TRUE(accepted) << c.options << ": " << text;
            // An accepted string must leave the console silent, not merely return true.
            EXPECT_EQ(text, "") << c.options;
            continue;
        }
        EXPECT_FALSE(accepted) << c.options;
        // Only a fragment of the reason is looked for, which ties each spelling to its own rule: a
        // refusal for another reason fails here.
        EXPECT_NE(text.find(c.why), std::string::npos) << c.options << ": " << text;
        EXPECT_NE(text.find("would let the document reach past -dSAFER"), std::string::npos)
            << text;
        // The first carriage return must also be the last character, so the refusal is one closed
        // line and a raw carriage return from the option cannot break it in two.
        EXPECT_EQ(text.find('\r'), text.size() - 1) << "one line: " << text;
    }
}

// A byte-order mark would be invisible in the console, so it must be spelled out as text; the
// doubled backslashes below stand for single ones in the line. Only the offending word is named,
// not its neighbours -dA and -dB.
TEST(GsOptions, TheLineNamesTheOptionAsWrittenWithHiddenBytesShown) {
    vk::console::clear();
    EXPECT_FALSE(vk::check_gs_options("-dA \xef\xbb\xbf-dNOSAFER -dB"));
    EXPECT_NE(
        vk::console::document().find("The option \\xef\\xbb\\xbf-dNOSAFER in the preferences"),
        std::string::npos)
        << vk::console::document();
    vk::console::clear();
    // The folder stands in a word of its own after -I, so the line must name both words as one
    // option.
    EXPECT_FALSE(vk::check_gs_options("-I fonts"));
    EXPECT_NE(vk::console::document().find("The option -I fonts in"), std::string::npos)
        << vk::console::document();
}

// The variable goes through Ghostscript's own split and not the one for settings, so the refusal
// names the word after quotes and joined lines are resolved: "-dNOSAFER" in quotes is reported
// without them. The comma that ends each expected text shows that nothing follows the word.
TEST(GsEnvironment, GsOptionsGetsTheSameGuard) {
    struct Case {
        const char* value; // null: unset
        const char* named; // null: accepted
    } cases[] = {
        {nullptr, nullptr},
        {"", nullptr},
        {"-dNOPLATFONTS -sFONTPATH=/usr/share/fonts", nullptr},
        {"-dNOSAFER", "holds -dNOSAFER,"},
        {"-dA \"-dNOSAFER\" -dB", "holds -dNOSAFER,"},
        {"#x\n-sOutputFile#/home/me/x", "holds -sOutputFile#/home/me/x,"},
        {"-dNO\\\nSAFER", "holds -dNOSAFER,"},
        {"-sstdout=\"/home/me/a b\" -dX", "holds -sstdout=/home/me/a b,"},
        {"@/home/me/args", "holds @/home/me/args,"},
    };
    const char* saved = std::getenv("GS_OPTIONS");
    // The value is copied before the loop because setenv and unsetenv may invalidate the pointer
    // from getenv. From here on that pointer serves only to tell whether the variable was set.
    const std::string keep = saved ? saved : "";
    for (const Case& c : cases) {
        // Unset and empty are separate cases, and both must be accepted.
        if (c.value)
            setenv("GS_OPTIONS", c.value, 1);
        else
            unsetenv("GS_OPTIONS");
        vk::console::clear();
        const bool accepted = vk::check_gs_environment();
        const std::string& text = vk::console::document();
        if (!c.named) {
            EXPECT_TRUE(accepted) << (c.value ? c.value : "(unset)") << ": " << text;
            continue;
        }
        EXPECT_FALSE(accepted) << c.value;
        // Searching backwards from position 0 can match only at the start, so this is a test of
        // the prefix.
        EXPECT_EQ(text.rfind("GS_OPTIONS in the environment ", 0), 0u) << text;
        EXPECT_NE(text.find(c.named), std::string::npos) << text;
    }
    // The environment is shared by the whole process, so later tests would see the last case
    // without this. A variable that was unset is removed again, not left empty. The checks in the
    // loop are all EXPECT, so a failed one does not skip this step.
    if (saved)
        setenv("GS_OPTIONS", keep.c_str(), 1);
    else
        unsetenv("GS_OPTIONS");
}

} // namespace
