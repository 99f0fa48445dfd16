// The preferences, merge and command-line dialogs, driven through their
// controls by controlID; stored settings read back by a reader of our own
// tests (python3 over the published layout) and by rsrcdump.
#include "app/console/output.h"
#include "app/conversions/conversions.h"
#include "app/dialogs/controls.h"
#include "app/dialogs/dialogs.h"
#include "app/dialogs/machinery.h"
#include "app/menus/nib.h"
#include "app/runner/runner.h"
#include "app/settings/settings.h"
#include "app/state/state.h"
#include "platform/resfile/resfile.h"
#include "tests/app/gui/gui_support.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTimer>

#include <functional>
#include <regex>

namespace {

using vktest::quote;
namespace P = vk::control::prefs;
namespace M = vk::control::merge;
namespace C = vk::control::command;

// A missing control is recorded as a failure and null is returned. The fatal ASSERT form cannot be
// used in a function that returns a value.
QWidget* control(QWidget* d, int id) {
    QWidget* c = vk::nib::control(d, id);
    EXPECT_TRUE(c) << "control " << id;
    return c;
}
// Goes through the button's own click, so its signal handlers run as they would for a user. Qt
// ignores the call on a disabled button.
void click(QWidget* d, int id) {
    if (auto* b = qobject_cast<QAbstractButton*>(control(d, id))) b->click();
}
QLineEdit* field(QWidget* d, int id) {
    return qobject_cast<QLineEdit*>(control(d, id));
}
std::string text(QWidget* d, int id) {
    return field(d, id)->text().toStdString();
}
bool box(QWidget* d, int id) {
    return qobject_cast<QCheckBox*>(control(d, id))->isChecked();
}
// Sets the state directly instead of clicking, so the result does not depend on what the box
// showed before. Qt then emits toggled but not clicked.
void set_box(QWidget* d, int id, bool on) {
    qobject_cast<QCheckBox*>(control(d, id))->setChecked(on);
}
std::string label(QWidget* d, int id) {
    return qobject_cast<QLabel*>(control(d, id))->text().toStdString();
}
// The notice line is found by its object name, not by a control id like the other controls.
std::string notice(QWidget* d) {
    return d->findChild<QLabel*>("notice")->text().toStdString();
}
// Types into a field the way a user does: the field's own edit signals fire.
void type(QWidget* d, int id, const std::string& s) {
    QLineEdit* e = field(d, id);
    // With everything selected, the insert replaces the old text instead of adding to it.
    e->selectAll();
    e->insert(QString::fromStdString(s));
}

// Runs steps on the dialog as soon as its modal loop shows it. The steps end
// it (OK or Cancel); if they do not, the test fails rather than hangs.
void when_open(std::function<void(QWidget*)> steps) {
    // Has to be called before the function that opens the dialog, since that call blocks in its
    // own event loop until the dialog ends. The timer polls every 10 ms from within that loop. The
    // steps are copied into the connection, but what they capture by reference must live until the
    // dialog has closed.
    auto* t = new QTimer(qApp);
    t->setInterval(10);
    QObject::connect(t, &QTimer::timeout, t, [t, steps] {
        QWidget* d = vk::current_dialog();
        if (!d || !d->isVisible()) return;
        // Stopped before the steps run, because they may process events themselves and the timer
        // would then start them a second time. deleteLater is needed because the lambda now
        // running belongs to a connection of this timer, and deleting it at once would destroy
        // that lambda.
        t->stop();
        t->deleteLater();
        // A dialog the steps did not end is cancelled, and the test fails.
        QTimer::singleShot(30000, d, [d] {
            // Reached only if the dialog still exists 30 seconds later: d is the context object of
            // this shot, and Qt drops the shot when d is destroyed. Sending Cancel ends the modal
            // loop, so the blocked test can go on and report.
            ADD_FAILURE() << "the steps left the dialog open; cancelling it";
            vk::dialogEventHandler(d, vk::control::kCancel);
        });
        steps(d);
    });
    t->start();
}

std::string prefs_file() {
    return vk::prefsPath + "/VellumkitPrefsDF";
}

// Asks the file on disk and not the running application, so a value that was changed in memory but
// never written does not pass. "<missing>" means the reader failed, while an empty result means
// the key is there with an empty value.
std::string stored(const std::string& key) {
    int status = -1;
    std::string v = vktest::run("python3 " VK_SOURCE_DIR "/tests/app/dialogs/read_prefs.py " +
                                    quote(prefs_file()) + " " + quote(key),
                                &status);
    return status == 0 ? v : "<missing>";
}

// GoogleTest builds a new fixture for every test, so each one gets its own GuiEnv, constructed
// before SetUp runs.
struct DialogsTest : ::testing::Test {
    vktest::GuiEnv env;
    void SetUp() override {
        vk::appPath = VK_BINARY_DIR;
        vk::console::clear();
    }
    bool console_has(const std::string& s) { return vktest::console_has(s); }
};

TEST_F(DialogsTest, PrefsShowDefaultsAndOkStoresEverySetting) {
    // The raw values are chosen to show how each is read: an empty TIFF resolution shows 150,
    // "yes" counts as off for the preview but as on for pdftops. After OK they are stored in plain
    // form, so "yes" becomes "0" for the one and "1" for the other.
    vk::set_str_resource("TIFF_OPTION_STR", "");
    vk::set_str_resource("PICT_PREVIEW", "yes");
    vk::set_str_resource("PDFTOPS_STR", "yes");
    vk::set_str_resource("TIFFCOMPRESS", "1");
    vk::set_str_resource("PS2PDF_OPTION_STR", "-dOld");
    when_open([](QWidget* d) {
        EXPECT_EQ(d->property("refCon").toInt(), vk::kPrefsRefCon);
        EXPECT_EQ(text(d, P::kTiffResolution), "150");
        EXPECT_FALSE(box(d, P::kPictPreview)) << "only a leading 1 means on";
        EXPECT_TRUE(box(d, P::kUsePdftops)) << "anything not empty and not 0 means on";
        EXPECT_TRUE(box(d, P::kTiffCompress));
        EXPECT_EQ(text(d, P::kPsOptions), "-dOld");
        // The button fills its field with the default options without storing them; they reach the
        // file with OK, like typed text.
        click(d, P::kPdfDefault);
        EXPECT_EQ(text(d, P::kPdfOptions), "-dASCII85EncodePages=false -dLanguageLevel=1");
        field(d, P::kPsOptions)->clear();
        set_box(d, P::kPictDelete, true);
        set_box(d, P::kApplePdf, true);
        click(d, P::kOK);
    });
    // Blocks until the steps above have ended the dialog. 1 means OK and 0 means cancelled.
    EXPECT_EQ(vk::GetPrefs(), 1);
    EXPECT_EQ(stored("TIFF_OPTION_STR"), "150");
    EXPECT_EQ(stored("PICT_PREVIEW"), "0");
    EXPECT_EQ(stored("PICT_DELETE"), "1");
    EXPECT_EQ(stored("PDFTOPS_STR"), "1");
    EXPECT_EQ(stored("TIFFCOMPRESS"), "1");
    EXPECT_EQ(stored("PS2PDF_OPTION_STR"), "") << "a cleared field is stored empty";
    EXPECT_EQ(stored("PDF2PS_OPTION_STR"), "-dASCII85EncodePages=false -dLanguageLevel=1");
    EXPECT_EQ(stored("APPLE_PDF_STR"), "1");
    // Saving must also update the value the running program uses, not just the file.
    EXPECT_TRUE(vk::usePDFTOPS);
    // The file still parses for an independent lister, one Cstr per key.
    int status = -1;
    // rsrcdump has to make sense of the whole file, whereas the Python reader is asked for one key
    // at a time.
    std::string listing = vktest::run(
        std::string(VK_BINARY_DIR) + "/tools/rsrcdump/rsrcdump " + quote(prefs_file()), &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(listing.find("PDF2PS_OPTION_STR"), std::string::npos) << listing;
}

TEST_F(DialogsTest, PictResolutionMissingShows144AndStoresIt) {
    // A store without PICT_RES (nor any other key).
    vk::resfile::ResourceFile f;
    ASSERT_TRUE(vk::resfile::write_file(prefs_file(), f));
    // The store was replaced on disk behind the application's back, so the settings are read again
    // before the dialog opens.
    vk::check_config();
    when_open([](QWidget* d) {
        EXPECT_EQ(text(d, P::kPictResolution), "144");
        click(d, P::kPsDefault);
        EXPECT_EQ(text(d, P::kPsOptions),
                  "-dPDFSETTINGS=/printer -dCompatibilityLevel=1.3 -sPAPERSIZE=letter");
        click(d, P::kOK);
    });
    EXPECT_EQ(vk::GetPrefs(), 1);
    EXPECT_EQ(stored("PICT_RES"), "144");
    EXPECT_EQ(stored("PS2PDF_OPTION_STR"),
              "-dPDFSETTINGS=/printer -dCompatibilityLevel=1.3 -sPAPERSIZE=letter");
}

TEST_F(DialogsTest, CancelStoresNothingAndTheTabIsRemembered) {
    std::string before = vktest::read_file(prefs_file());
    // Static, so that the two lambdas, which capture nothing, can share it: the first notes the
    // resolution as it was shown, the second expects it again after the cancelled edit.
    static std::string shown;
    when_open([](QWidget* d) {
        shown = text(d, P::kTiffResolution);
        auto* tabs = qobject_cast<QTabWidget*>(control(d, P::kTabs));
        EXPECT_EQ(tabs->currentIndex(), 0) << "the first opening shows tab 1";
        tabs->setCurrentIndex(2);
        EXPECT_TRUE(control(d, P::kTiffPane)->isVisible());
        // A field and a box are both changed before Cancel, so that the comparison of the whole
        // file afterwards has something to catch.
        type(d, P::kTiffResolution, "600");
        set_box(d, P::kPictPreview, true);
        click(d, P::kCancel);
    });
    EXPECT_EQ(vk::GetPrefs(), 0);
    EXPECT_EQ(vktest::read_file(prefs_file()), before);
    // The tab is remembered even on Cancel, as the id of its pane; the second opening must turn
    // that back into tab index 2.
    EXPECT_EQ(vk::lastTabControl, P::kTiffPane);
    when_open([](QWidget* d) {
        EXPECT_EQ(qobject_cast<QTabWidget*>(control(d, P::kTabs))->currentIndex(), 2);
        EXPECT_EQ(text(d, P::kTiffResolution), shown);
        // Escape is the Cancel button.
        QMetaObject::invokeMethod(d, "reject");
    });
    EXPECT_EQ(vk::GetPrefs(), 0);
    EXPECT_EQ(vktest::read_file(prefs_file()), before);
}

// A stored option string over the field's limit is shown whole with the
// dialog's line, and OK stores nothing until it fits; a resolution field is
// cut, never splitting a character, and says so.
TEST_F(DialogsTest, OverlongOptionsAreKeptWholeAndResolutionsCut) {
    vk::set_str_resource("PS2PDF_OPTION_STR", std::string(600, 'a'));
    std::string before = vktest::read_file(prefs_file());
    when_open([](QWidget* d) {
        EXPECT_EQ(text(d, P::kPsOptions).size(), 600u) << "never cut";
        EXPECT_NE(
            notice(d).find("The option string is 600 bytes long; this field holds at most 499."),
            std::string::npos)
            << notice(d);
        // Another tab is brought to the front first, so the refused OK has to switch back by
        // itself to the pane with the overlong field.
        qobject_cast<QTabWidget*>(control(d, P::kTabs))->setCurrentIndex(2);
        EXPECT_EQ(vk::dialogEventHandler(d, P::kOK), vk::eventNotHandledErr);
        EXPECT_TRUE(field(d, P::kPsOptions)->isVisible()) << "its pane comes to the front";
        type(d, P::kPsOptions, std::string(499, 'a'));
        EXPECT_EQ(notice(d), "");
        // The limit counts bytes, not characters. é takes two bytes in UTF-8, so 498 + 2 = 500 is
        // one too many although there are just 499 characters; with 497 letters the total is 499
        // and fits.
        type(d, P::kPdfOptions, std::string(498, 'b') + "\xc3\xa9");
        EXPECT_NE(notice(d).find("The option string is 500 bytes long"), std::string::npos);
        type(d, P::kPdfOptions, std::string(497, 'b') + "\xc3\xa9");
        // Again 498 + 2 = 500 bytes. A cut at byte 499 would leave half of é, so the whole letter
        // goes and 498 digits remain.
        type(d, P::kTiffResolution, std::string(498, '1') + "\xc3\xa9");
        EXPECT_EQ(text(d, P::kTiffResolution), std::string(498, '1'))
            << "a character is never split";
        EXPECT_NE(notice(d).find("cut to 499 bytes"), std::string::npos) << notice(d);
        // The cut row of digits is far above the highest resolution allowed, so OK would be
        // refused without a usable value here.
        type(d, P::kTiffResolution, "300");
        click(d, P::kOK);
    });
    EXPECT_EQ(vk::GetPrefs(), 1);
    EXPECT_NE(vktest::read_file(prefs_file()), before);
    EXPECT_EQ(stored("PS2PDF_OPTION_STR"), std::string(499, 'a'));
    EXPECT_EQ(stored("PDF2PS_OPTION_STR"), std::string(497, 'b') + "\xc3\xa9");
}

TEST_F(DialogsTest, ReadOnlyPreferencesAreReportedAndLeftAlone) {
    std::string before = vktest::read_file(prefs_file());
    // Made read-only after the snapshot, so that the write fails while the dialog itself works as
    // usual.
    chmod(prefs_file().c_str(), 0444);
    when_open([](QWidget* d) {
        type(d, P::kPdfOptions, "-dChanged");
        click(d, P::kOK);
    });
    // The result says how the dialog was ended, not whether the save worked; the failure is
    // reported on the console.
    EXPECT_EQ(vk::GetPrefs(), 1);
    EXPECT_TRUE(console_has("is read-only; the preferences were not saved"))
        << vktest::console_text();
    EXPECT_EQ(vktest::read_file(prefs_file()), before);
    chmod(prefs_file().c_str(), 0644);
}

TEST_F(DialogsTest, OldSystemHidesApplesConverterAndKeepsItsSetting) {
    // "keep" is neither 0 nor 1. If OK wrote the hidden box back, the value would turn into one of
    // those and the change would show.
    vk::set_str_resource("APPLE_PDF_STR", "keep");
    vk::have103 = false;
    when_open([](QWidget* d) {
        EXPECT_FALSE(control(d, P::kApplePdf)->isVisibleTo(d));
        click(d, P::kOK);
    });
    EXPECT_EQ(vk::GetPrefs(), 1);
    // have103 is a global that outlives this test, so it is put back for the ones that follow.
    vk::have103 = true;
    EXPECT_EQ(stored("APPLE_PDF_STR"), "keep");
}

// Blanks around the number are dropped and leading zeros do not make it octal, so "0300" is 300. A
// sign, a fraction, an inner blank or a unit is refused, and so is anything outside 1 to 10000,
// including a number too long for an int.
TEST(Resolutions, WholeNumbersFromOneTo10000Only) {
    struct Case {
        const char* text;
        int dpi; // 0: refused
    } cases[] = {
        {"1", 1},   {"10000", 10000}, {" 300\t", 300}, {"0300", 300}, {"", 0},
        {"  ", 0},  {"abc", 0},       {"0", 0},        {"10001", 0},  {"1.5", 0},
        {"-72", 0}, {"+72", 0},       {"3 00", 0},     {"72dpi", 0},  {"99999999999999999999", 0}};
    for (const Case& c : cases) {
        int dpi = -1;
        bool ok = vk::dialogs::parse_resolution(c.text, dpi);
        EXPECT_EQ(ok, c.dpi != 0) << '"' << c.text << '"';
        // The value is compared only on success; the test makes no demand on dpi after a refusal.
        if (ok) {
            EXPECT_EQ(dpi, c.dpi) << '"' << c.text << '"';
        }
    }
}

TEST_F(DialogsTest, BadResolutionKeepsTheDialogOpenOnItsTabAndSaysWhy) {
    std::string before = vktest::read_file(prefs_file());
    when_open([&before](QWidget* d) {
        auto* tabs = qobject_cast<QTabWidget*>(control(d, P::kTabs));
        // Starts on a tab that holds neither bad field, so the move to tab 2 must come from the
        // refused OK.
        tabs->setCurrentIndex(0);
        type(d, P::kTiffResolution, "abc");
        // Both resolutions are wrong at once. The first OK has to stop at the TIFF one; the PICT
        // one is reported when OK is tried again with TIFF corrected.
        type(d, P::kPictResolution, "0");
        EXPECT_EQ(vk::dialogEventHandler(d, P::kOK), vk::eventNotHandledErr);
        EXPECT_TRUE(d->isVisible()) << "a refused value keeps the dialog open";
        EXPECT_EQ(tabs->currentIndex(), 2) << "the TIFF tab is shown";
        EXPECT_TRUE(field(d, P::kTiffResolution)->hasSelectedText());
        EXPECT_NE(notice(d).find("TIFF resolution must be a whole number of dots per inch from 1 "
                                 "to 10000"),
                  std::string::npos)
            << notice(d);
        EXPECT_EQ(vktest::read_file(prefs_file()), before) << "nothing is stored";

        // The blanks are accepted and dropped: the value is stored as "300".
        type(d, P::kTiffResolution, " 300 ");
        EXPECT_EQ(vk::dialogEventHandler(d, P::kOK), vk::eventNotHandledErr);
        EXPECT_EQ(tabs->currentIndex(), 3) << "then the PICT tab";
        EXPECT_NE(notice(d).find("PICT resolution"), std::string::npos) << notice(d);
        type(d, P::kPictResolution, "10000");
        click(d, P::kOK);
    });
    EXPECT_EQ(vk::GetPrefs(), 1);
    EXPECT_EQ(stored("TIFF_OPTION_STR"), "300");
    EXPECT_EQ(stored("PICT_RES"), "10000");
    // The last refusal moved the dialog to the PICT tab, and that is the tab remembered after OK.
    EXPECT_EQ(vk::lastTabControl, P::kPictPane);
}

TEST_F(DialogsTest, SystemConverterIsGreyedOutWithoutPstopdf) {
    std::string savedPath = std::getenv("PATH");
    std::string bin = env.dir / "with-pstopdf";
    mkdir(bin.c_str(), 0700);
    // It does nothing but succeed; what the dialog looks for is a program of this name on PATH.
    vktest::make_executable(bin + "/pstopdf", "#!/bin/sh\nexit 0\n");
    // Both cases start from a stored "1". Without pstopdf the box is shown off, and OK stores what
    // is shown, so the setting becomes "0".
    struct Case {
        bool present;
        const char* storedBefore;
        const char* storedAfter;
    } cases[] = {{true, "1", "1"}, {false, "1", "0"}};
    for (const Case& c : cases) {
        // The second case uses the saved path as it is, so it needs a machine that has no pstopdf
        // there.
        std::string path = c.present ? bin + ":" + savedPath : savedPath;
        setenv("PATH", path.c_str(), 1);
        vk::set_str_resource("APPLE_PDF_STR", c.storedBefore);
        when_open([&c](QWidget* d) {
            QWidget* apple = control(d, P::kApplePdf);
            EXPECT_EQ(apple->isEnabled(), c.present);
            EXPECT_EQ(box(d, P::kApplePdf), c.present) << "a converter not there is shown off";
            EXPECT_EQ(apple->toolTip().contains("No pstopdf program is on the search path"),
                      !c.present)
                << apple->toolTip().toStdString();
            click(d, P::kOK);
        });
        EXPECT_EQ(vk::GetPrefs(), 1);
        EXPECT_EQ(stored("APPLE_PDF_STR"), c.storedAfter) << "pstopdf present: " << c.present;
    }
    setenv("PATH", savedPath.c_str(), 1);
}

TEST_F(DialogsTest, MissingWindowIsReportedAndCountsAsCancel) {
    std::string saved = vk::contentsPath;
    // The windows are loaded from below contentsPath, so with a folder that does not exist none of
    // the three can open. No steps are queued because no modal loop starts, and each call returns
    // 0 at once.
    vk::contentsPath = env.dir / "nowhere";
    EXPECT_EQ(vk::GetPrefs(), 0);
    std::string a, b, c;
    EXPECT_EQ(vk::GetPdfMergeFiles(a, b, c), 0);
    EXPECT_EQ(vk::GetCommandLine(), 0);
    vk::contentsPath = saved;
    EXPECT_TRUE(console_has("The prefs window could not be loaded")) << vktest::console_text();
    EXPECT_TRUE(console_has("The pdfmerge window could not be loaded"));
    EXPECT_TRUE(console_has("The command line window could not be loaded"));
}

TEST_F(DialogsTest, MergeDialogNeedsBothFieldsAndHandsBackItsValues) {
    // The folder is named but never created, which makes the dialog fall back to the home folder.
    // The values are passed by reference and are filled in on OK.
    std::string files, out, folder = env.dir / "gone";
    when_open([](QWidget* d) {
        EXPECT_EQ(d->property("refCon").toInt(), vk::kMergeRefCon);
        EXPECT_EQ(label(d, M::kFolder), std::getenv("HOME"))
            << "a folder that does not exist gives the home folder";
        EXPECT_EQ(text(d, M::kFiles), "");
        type(d, M::kFiles, "a.pdf 'b c.pdf'");
        EXPECT_EQ(vk::dialogEventHandler(d, M::kOK), vk::eventNotHandledErr)
            << "OK with the output empty keeps the dialog open";
        type(d, M::kOutput, "all.pdf");
        click(d, M::kOK);
    });
    EXPECT_EQ(vk::GetPdfMergeFiles(files, out, folder), 1);
    EXPECT_EQ(files, "a.pdf 'b c.pdf'");
    EXPECT_EQ(out, "all.pdf");
    EXPECT_EQ(folder, std::getenv("HOME"));
}

TEST_F(DialogsTest, WithNoFolderStoredBothDialogsStartInTheHomeFolder) {
    vk::resfile::ResourceFile empty;
    ASSERT_TRUE(vk::resfile::write_file(prefs_file(), empty));
    vk::check_config();
    const std::string home = std::getenv("HOME");
    // If the two paths were equal, the checks below could not tell a start in the home folder from
    // a start in the application's folder.
    ASSERT_NE(home, vk::appPath);
    when_open([&home](QWidget* d) {
        EXPECT_EQ(label(d, M::kFolder), home);
        click(d, M::kCancel);
    });
    std::string files, out, folder;
    EXPECT_EQ(vk::GetPdfMergeFiles(files, out, folder), 0);
    when_open([&home](QWidget* d) {
        EXPECT_EQ(label(d, C::kFolder), home);
        type(d, C::kCommand, "gs -h");
        click(d, C::kOK);
    });
    EXPECT_EQ(vk::GetCommandLine(), 1);
    EXPECT_EQ(vk::curr_dir, home);
    EXPECT_EQ(stored("GSDIR"), home);
}

TEST_F(DialogsTest, MergeFolderChosenThenCancelKeepsValuesButStoresTexdir) {
    mkdir((env.dir / "pick").c_str(), 0700);
    std::string files = "x.pdf", out = "y.pdf", folder = env.dir.path();
    // Gives the folder chooser its answer in advance, so no second window has to be driven. The
    // answer must be set before the button is clicked.
    vktest::DialogAnswers answers;
    when_open([&](QWidget* d) {
        EXPECT_EQ(label(d, M::kFolder), env.dir.path());
        EXPECT_EQ(text(d, M::kFiles), "x.pdf");
        EXPECT_TRUE(field(d, M::kFiles)->hasSelectedText());
        EXPECT_EQ(text(d, M::kOutput), "y.pdf");
        answers.choose(env.dir / "pick");
        click(d, M::kChooseFolder);
        EXPECT_EQ(label(d, M::kFolder), env.dir / "pick");
        click(d, M::kCancel);
    });
    EXPECT_EQ(vk::GetPdfMergeFiles(files, out, folder), 0);
    EXPECT_EQ(files, "x.pdf");
    EXPECT_EQ(folder, env.dir.path());
    // The chosen folder is stored at once as the last one picked, ahead of OK or Cancel, while the
    // caller's own folder stays as it was.
    EXPECT_EQ(stored("TEXDIR"), env.dir / "pick");
}

TEST_F(DialogsTest, MergeThroughTheDialogEndToEnd) {
    std::string m = env.dir / "m";
    mkdir(m.c_str(), 0700);
    // src.ps is overwritten for each file and turned into a PDF before the next round. The sizes
    // differ, so page 2 of the merged file can be recognised as two's.pdf by its 400 x 100.
    for (auto [name, size] : {std::pair{"one.pdf", "200 300"}, std::pair{"two's.pdf", "400 100"}}) {
        vktest::write_file(m + "/src.ps", std::string("%!PS\n<< /PageSize [") + size +
                                              "] >> setpagedevice showpage\n");
        vktest::run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile=" +
                    quote(m + "/" + name) + " " + quote(m + "/src.ps"));
    }
    vk::set_str_resource("PDFMERGE_DIR", m);
    // Connects do_pdfmerge to the real dialog, so this test covers the whole way from the controls
    // to the merged file.
    vk::install_dialog_hooks();
    when_open([](QWidget* d) {
        // The name with an apostrophe is put in double quotes, as the list follows shell quoting.
        // One file is listed twice, which must give three pages and not two.
        type(d, M::kFiles, "one.pdf \"two's.pdf\" one.pdf");
        type(d, M::kOutput, "merged.pdf");
        click(d, M::kOK);
    });
    vk::do_pdfmerge();
    std::string info = vktest::run("pdfinfo -f 1 -l 3 " + quote(m + "/merged.pdf"));
    EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info << vktest::console_text();
    EXPECT_NE(info.find("Page    2 size:  400 x 100 pts"), std::string::npos) << info;
    EXPECT_EQ(stored("PDFMERGE_INFILES"), "one.pdf \"two's.pdf\" one.pdf");
    EXPECT_EQ(stored("PDFMERGE_OUTFILE"), "merged.pdf");
}

TEST_F(DialogsTest, CommandLineRunsInTheChosenFolder) {
    std::string w = env.dir / "work";
    mkdir(w.c_str(), 0700);
    vktest::write_file(w + "/in.ps", "%!PS\n<< /PageSize [144 72] >> setpagedevice showpage\n");
    vk::set_str_resource("GSDIR", env.dir / "deleted");
    vktest::DialogAnswers answers;
    when_open([&](QWidget* d) {
        EXPECT_EQ(d->property("refCon").toInt(), vk::kCommandRefCon);
        EXPECT_EQ(label(d, C::kFolder), std::getenv("HOME")) << "GSDIR names a deleted folder";
        EXPECT_EQ(text(d, C::kCommand), "");
        // Just the empty text is refused; a command of blanks is accepted, as a later test shows.
        EXPECT_EQ(vk::dialogEventHandler(d, C::kOK), vk::eventNotHandledErr)
            << "an empty command is not taken";
        answers.choose(w);
        click(d, C::kChooseFolder);
        // in.ps and out.pdf are relative names, so the command can work only if it runs in the
        // folder chosen just before.
        type(d, C::kCommand,
             "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile=out.pdf in.ps");
        click(d, C::kOK);
    });
    ASSERT_EQ(vk::GetCommandLine(), 1);
    EXPECT_EQ(vk::curr_dir, w);
    EXPECT_EQ(stored("GSDIR"), w);
    EXPECT_EQ(stored("GSCOMMAND"), vk::command_line);
    // The dialog only stores the command and the folder; running them is this separate step, which
    // takes both from the globals command_line and curr_dir.
    vk::ExecuteCommand();
    std::string info = vktest::run("pdfinfo " + quote(w + "/out.pdf"));
    EXPECT_NE(info.find("Page size:       144 x 72 pts"), std::string::npos)
        << info << vktest::console_text();

    // The next opening shows the stored command and folder; a failing
    // command is reported.
    vk::console::clear();
    when_open([&](QWidget* d) {
        EXPECT_EQ(label(d, C::kFolder), w);
        EXPECT_EQ(text(d, C::kCommand), vk::command_line);
        EXPECT_TRUE(field(d, C::kCommand)->hasSelectedText());
        type(d, C::kCommand,
             "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile=bad.pdf missing.ps");
        click(d, C::kOK);
    });
    ASSERT_EQ(vk::GetCommandLine(), 1);
    vk::ExecuteCommand();
    // A typed command that fails is reported under the same name as the conversions, gs.script.
    EXPECT_TRUE(console_has("An error occurred when running gs.script.")) << vktest::console_text();
    EXPECT_TRUE(console_has("missing.ps"));
}

// A command or a merge list over its field's limit stays whole: the dialog
// says so, and OK does nothing until it is shortened. A cut command would
// run something nobody typed.
TEST_F(DialogsTest, OverlongCommandsAndMergeListsAreRefusedWholeNeverCut) {
    // 6 + 1100 + 10 = 1116 bytes, the number the notice must give, against a limit of 1023. Cut
    // there, the command would name another path than the one typed. It is never run here: the
    // test stays within the dialog.
    const std::string command = "rm -f " + std::string(1100, 'x') + "/build-tmp";
    when_open([&](QWidget* d) {
        type(d, C::kCommand, command);
        EXPECT_EQ(text(d, C::kCommand), command) << "never cut";
        EXPECT_NE(notice(d).find("The command is 1116 bytes long; this field holds at most 1023."),
                  std::string::npos)
            << notice(d);
        EXPECT_EQ(vk::dialogEventHandler(d, C::kOK), vk::eventNotHandledErr);
        type(d, C::kCommand, "echo short");
        EXPECT_EQ(notice(d), "") << "the line goes once it fits";
        click(d, C::kOK);
    });
    EXPECT_EQ(vk::GetCommandLine(), 1);
    EXPECT_EQ(vk::command_line, "echo short");

    std::string files = "a.pdf", out = "all.pdf", folder;
    when_open([&](QWidget* d) {
        type(d, M::kFiles, std::string(600, 'a'));
        type(d, M::kOutput, "merged.pdf");
        EXPECT_NE(
            notice(d).find("The list of files is 600 bytes long; this field holds at most 511."),
            std::string::npos)
            << notice(d);
        EXPECT_EQ(vk::dialogEventHandler(d, M::kOK), vk::eventNotHandledErr);
        EXPECT_EQ(text(d, M::kFiles), std::string(600, 'a'));
        // Cancel ends the dialog while the list is still too long. The caller's files value must
        // then be the old "a.pdf" and no part of the refused text.
        click(d, M::kCancel);
    });
    EXPECT_EQ(vk::GetPdfMergeFiles(files, out, folder), 0);
    EXPECT_EQ(files, "a.pdf");
}

TEST_F(DialogsTest, BlankCommandIsAcceptedCancelStoresNothing) {
    when_open([](QWidget* d) {
        type(d, C::kCommand, "   ");
        click(d, C::kOK);
    });
    EXPECT_EQ(vk::GetCommandLine(), 1);
    EXPECT_EQ(vk::command_line, "   ");
    // Taken after the first dialog has stored its blank command, so the comparison covers the
    // cancelled one alone.
    std::string before = vktest::read_file(prefs_file());
    when_open([](QWidget* d) {
        type(d, C::kCommand, "gs -h");
        click(d, C::kCancel);
    });
    EXPECT_EQ(vk::GetCommandLine(), 0);
    EXPECT_EQ(vktest::read_file(prefs_file()), before);
}

} // namespace
