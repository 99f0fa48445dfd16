// The preferences dialog: the conversion settings, one tab a conversion.
#include "app/console/output.h"
#include "app/conversions/common.h"
#include "app/conversions/rewrites.h"
#include "app/dialogs/dialogs.h"
#include "app/dialogs/machinery.h"
#include "app/menus/nib.h"
#include "app/settings/settings.h"
#include "app/shell/state.h"

#include <QCheckBox>
#include <QDialog>
#include <QTabWidget>

#include <sys/stat.h>
#include <unistd.h>

namespace vk {

namespace {

constexpr int kFirstPane = 1001;
constexpr int kLastPane = 1004;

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

} // namespace

int GetPrefs() {
    defaultPsOptions = kDefaultPsOptions;
    defaultPdfOptions = "-dASCII85EncodePages=false -dLanguageLevel=1";
    cancelDialog = false;
    QDialog* window =
        dialogs::load("prefs", kPrefsRefCon,
                      {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 14, 15, 17, 1001, 1002, 1003, 1004});
    if (!window) return 0;

    fill_edit(window, 6, get_string("PS2PDF_OPTION_STR").value_or(""));
    if (have103) {
        set_check(window, 4, flag_not_zero("APPLE_PDF_STR"));
    } else {
        nib::control(window, 4)->hide();
        nib::control(window, 4)->setEnabled(false);
    }
    fill_edit(window, 9, get_string("PDF2PS_OPTION_STR").value_or(""));
    set_check(window, 7, flag_not_zero("PDFTOPS_STR"));
    fill_edit(window, 11, get_string("TIFF_OPTION_STR").value_or("150"));
    set_check(window, 17, starts_with_one(get_str_resource("TIFFCOMPRESS")));
    fill_edit(window, 15, get_string("PICT_RES").value_or("144"));
    set_check(window, 13, flag_one("PICT_PREVIEW"));
    set_check(window, 14, flag_one("PICT_DELETE"));

    if (lastTabControl < kFirstPane || lastTabControl > kLastPane) lastTabControl = kFirstPane;
    if (auto* tabs = qobject_cast<QTabWidget*>(nib::control(window, 3)))
        tabs->setCurrentIndex(lastTabControl - 1000 - 1);

    dialogs::run(window);
    return cancelDialog ? 0 : 1;
}

namespace dialogs {

void prefs_tab_changed(QWidget* window) {
    auto* tabs = qobject_cast<QTabWidget*>(nib::control(window, 3));
    if (!tabs) return;
    // The tab widget shows the pane of its tab itself.
    lastTabControl = tabs->currentIndex() + 1 + 1000;
}

int save_prefs(QWidget* window) {
    // A preferences file the user made read-only is left as it is: the
    // store replaces files through their folder, which the file's own mode
    // does not stop (nor does access() for root).
    std::string file = prefsPath + "/" + kPrefsName;
    struct stat st {};
    if (stat(file.c_str(), &st) == 0 &&
        (!(st.st_mode & S_IWUSR) || access(file.c_str(), W_OK) != 0)) {
        text_printf("The preferences file %s is read-only; the preferences were not saved.\n",
                    file.c_str());
        usePDFTOPS = checked(window, 7);
        return 1;
    }
    struct Value {
        const char* key;
        std::string value;
    };
    std::vector<Value> values = {
        {"TIFF_OPTION_STR", GetEditData(window, 11, kPrefsFieldSize)},
        {"TIFFCOMPRESS", checked(window, 17) ? "1" : "0"},
        {"PICT_RES", GetEditData(window, 15, kPrefsFieldSize)},
        {"PICT_PREVIEW", checked(window, 13) ? "1" : "0"},
        {"PICT_DELETE", checked(window, 14) ? "1" : "0"},
        {"PDF2PS_OPTION_STR", GetEditData(window, 9, kPrefsFieldSize)},
        {"PDFTOPS_STR", checked(window, 7) ? "1" : "0"},
        {"PS2PDF_OPTION_STR", GetEditData(window, 6, kPrefsFieldSize)},
    };
    if (have103) values.push_back({"APPLE_PDF_STR", checked(window, 4) ? "1" : "0"});
    usePDFTOPS = checked(window, 7);
    int failed = 0;
    for (const Value& v : values)
        if (!set_str_resource(v.key, v.value)) ++failed;
    if (failed)
        text_printf("%d of the preferences could not be saved in %s.\n", failed, file.c_str());
    return 1;
}

} // namespace dialogs
} // namespace vk
