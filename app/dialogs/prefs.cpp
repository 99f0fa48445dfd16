// The preferences dialog: the conversion settings, one tab a conversion.
#include "app/console/output.h"
#include "app/conversions/common.h"
#include "app/conversions/rewrites.h"
#include "app/dialogs/controls.h"
#include "app/dialogs/dialogs.h"
#include "app/dialogs/machinery.h"
#include "app/menus/nib.h"
#include "app/settings/settings.h"
#include "app/state/state.h"
#include "platform/numbers.h"
#include "platform/processes/processes.h"

#include <QCheckBox>
#include <QDialog>
#include <QTabWidget>

#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vk {

using namespace control::prefs;

namespace {

void set_check(QWidget* window, int id, bool on) {
    if (auto* box = qobject_cast<QCheckBox*>(nib::control(window, id))) box->setChecked(on);
}

bool checked(QWidget* window, int id) {
    auto* box = qobject_cast<QCheckBox*>(nib::control(window, id));
    return box && box->isChecked();
}

bool starts_with_one(const char* value) {
    return value && value[0] == '1';
}

void fill_edit(QWidget* window, int id, const std::string& text) {
    SetEditData(window, id, text);
    dialogs::limit(window, id, kPrefsFieldSize);
}

// The Ghostscript options are part of every command that uses them: kept
// whole, never cut.
void fill_options(QWidget* window, int id, const std::string& text) {
    SetEditData(window, id, text);
    dialogs::limit_whole(window, id, kPrefsFieldSize, "option string");
}

// An executable file named tool in a folder of PATH, as the script's
// `command -v` would find it.
bool on_search_path(std::string_view tool) {
    const char* path = std::getenv("PATH");
    return path && !processes::find_on_path(tool, path).empty();
}

// A resolution field holding a value the tools take, or the dialog's line
// saying why not, with the field shown and selected for correction.
bool check_resolution(QWidget* window, int id, int pane, const char* what, std::string& value) {
    int dpi = 0;
    if (dialogs::parse_resolution(GetEditData(window, id, kPrefsFieldSize), dpi)) {
        value = std::to_string(dpi);
        return true;
    }
    if (auto* tabs = qobject_cast<QTabWidget*>(nib::control(window, kTabs)))
        tabs->setCurrentIndex(pane - kPaneBase - 1);
    SelectEditData(window, id);
    dialogs::notice(window,
                    QStringLiteral("The %1 resolution must be a whole number of dots per inch "
                                   "from %2 to %3.")
                        .arg(QLatin1String(what))
                        .arg(dialogs::kMinResolution)
                        .arg(dialogs::kMaxResolution));
    return false;
}

} // namespace

int GetPrefs() {
    defaultPsOptions = kDefaultPsOptions;
    defaultPdfOptions = "-dASCII85EncodePages=false -dLanguageLevel=1";
    cancelDialog = false;
    QDialog* window =
        dialogs::load("prefs", kPrefsRefCon,
                      {kOK, kCancel, kTabs, kApplePdf, kPsDefault, kPsOptions, kUsePdftops,
                       kPdfDefault, kPdfOptions, kTiffResolution, kPictPreview, kPictDelete,
                       kPictResolution, kTiffCompress, kPsPane, kPdfPane, kTiffPane, kPictPane});
    if (!window) return 0;

    fill_options(window, kPsOptions, get_string("PS2PDF_OPTION_STR").value_or(""));
    if (have103 && !on_search_path("pstopdf")) {
        // Nothing to run: shown off and stored off, so PostScript goes to
        // Ghostscript rather than to a converter that is not there.
        QWidget* box = nib::control(window, kApplePdf);
        set_check(window, kApplePdf, false);
        box->setEnabled(false);
        box->setToolTip(QStringLiteral("No pstopdf program is on the search path (PATH); "
                                       "PostScript is converted with Ghostscript."));
    } else if (have103) {
        set_check(window, kApplePdf, flag_not_zero("APPLE_PDF_STR"));
    } else {
        nib::control(window, kApplePdf)->hide();
        nib::control(window, kApplePdf)->setEnabled(false);
    }
    fill_options(window, kPdfOptions, get_string("PDF2PS_OPTION_STR").value_or(""));
    set_check(window, kUsePdftops, flag_not_zero("PDFTOPS_STR"));
    fill_edit(window, kTiffResolution, get_string("TIFF_OPTION_STR").value_or("150"));
    set_check(window, kTiffCompress, starts_with_one(get_str_resource("TIFFCOMPRESS")));
    fill_edit(window, kPictResolution, get_string("PICT_RES").value_or("144"));
    set_check(window, kPictPreview, flag_one("PICT_PREVIEW"));
    set_check(window, kPictDelete, flag_one("PICT_DELETE"));

    if (lastTabControl < kPsPane || lastTabControl > kPictPane) lastTabControl = kPsPane;
    if (auto* tabs = qobject_cast<QTabWidget*>(nib::control(window, kTabs)))
        tabs->setCurrentIndex(lastTabControl - kPaneBase - 1);

    // During a run the settings are stored when OK is pressed, after this
    // returns: a loop here would keep the run from ending meanwhile.
    if (inRun) {
        dialogs::open(window);
        return 1;
    }
    dialogs::run(window);
    return cancelDialog ? 0 : 1;
}

namespace dialogs {

bool parse_resolution(std::string_view text, int& dpi) {
    const auto value = numbers::whole_number_within(text, kMinResolution, kMaxResolution);
    if (value) dpi = *value;
    return value.has_value();
}

void prefs_tab_changed(QWidget* window) {
    auto* tabs = qobject_cast<QTabWidget*>(nib::control(window, kTabs));
    if (!tabs) return;
    // The tab widget shows the pane of its tab itself.
    lastTabControl = tabs->currentIndex() + 1 + kPaneBase;
}

int save_prefs(QWidget* window) {
    // Resolutions first: a refused one keeps the dialog open, nothing stored.
    std::string tiffRes, pictRes;
    if (!check_resolution(window, kTiffResolution, kTiffPane, "TIFF", tiffRes) ||
        !check_resolution(window, kPictResolution, kPictPane, "PICT", pictRes))
        return 0;
    // A preferences file the user made read-only is left as it is: the
    // store replaces files through their folder, which the file's own mode
    // does not stop (nor does access() for root).
    std::string file = prefsPath + "/" + kPrefsName;
    struct stat st {};
    if (stat(file.c_str(), &st) == 0 &&
        (!(st.st_mode & S_IWUSR) || access(file.c_str(), W_OK) != 0)) {
        text_printf("The preferences file %s is read-only; the preferences were not saved.\n",
                    file.c_str());
        usePDFTOPS = checked(window, kUsePdftops);
        return 1;
    }
    struct Value {
        const char* key;
        std::string value;
    };
    std::vector<Value> values = {
        {"TIFF_OPTION_STR", tiffRes},
        {"TIFFCOMPRESS", checked(window, kTiffCompress) ? "1" : "0"},
        {"PICT_RES", pictRes},
        {"PICT_PREVIEW", checked(window, kPictPreview) ? "1" : "0"},
        {"PICT_DELETE", checked(window, kPictDelete) ? "1" : "0"},
        {"PDF2PS_OPTION_STR", GetEditData(window, kPdfOptions, kPrefsFieldSize)},
        {"PDFTOPS_STR", checked(window, kUsePdftops) ? "1" : "0"},
        {"PS2PDF_OPTION_STR", GetEditData(window, kPsOptions, kPrefsFieldSize)},
    };
    if (have103) values.push_back({"APPLE_PDF_STR", checked(window, kApplePdf) ? "1" : "0"});
    usePDFTOPS = checked(window, kUsePdftops);
    int failed = 0;
    for (const Value& v : values)
        if (!set_str_resource(v.key, v.value)) ++failed;
    if (failed)
        text_printf("%d of the preferences could not be saved in %s.\n", failed, file.c_str());
    return 1;
}

} // namespace dialogs
} // namespace vk
