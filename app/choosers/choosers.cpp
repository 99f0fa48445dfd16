// The open, save and folder dialogs, as Qt's own file dialogs (never the
// desktop portal: the extension filter below must see every item).
//
// The open dialog's popup has "All files with <ext> extension" first, when an
// extension is given, then "All files". Its filtering is done by a proxy
// model that asks has_extension, so that ".eps" matches paper.EPS as well;
// the dialog's own name patterns are all "*".
#include "app/choosers/choosers.h"

#include "app/console/output.h"
#include "app/console/window.h"
#include "app/eps/eps.h"
#include "app/runner/runner.h"
#include "app/settings/settings.h"
#include "app/state/state.h"
#include "platform/files/files.h"

#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QSortFilterProxyModel>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace vk {

namespace {

enum FilterKind { kWithExtension = 1, kAllFiles = 4 };

// State of the open dialog while it runs, and of the last one after it.
std::string gExt;        // the first entry's extension, "" when none
std::vector<int> mapInt; // filter kind of each popup entry
int selector = 0;        // the popup entry in use

class ExtensionFilter : public QSortFilterProxyModel {
  public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    void refilter() { invalidateFilter(); }

  protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
        auto* fs = qobject_cast<QFileSystemModel*>(sourceModel());
        if (!fs) return true;
        QModelIndex index = fs->index(row, 0, parent);
        if (fs->isDir(index)) return true; // folders always pass
        if (selector < 0 || std::size_t(selector) >= mapInt.size()) return true;
        if (mapInt[std::size_t(selector)] != kWithExtension || gExt.empty()) return true;
        return has_extension(fs->filePath(index).toUtf8().constData(), gExt.c_str()) != 0;
    }
};

QString cut(const char* text, std::size_t max) {
    std::string s = text ? text : "";
    if (s.size() > max) s.resize(max);
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// Where a dialog opens: the folder of the last input, else the home folder.
QString start_folder() {
    if (const char* dir = get_str_resource("TEXDIR"); dir && QDir(QString::fromUtf8(dir)).exists())
        return QString::fromUtf8(dir);
    return QDir::homePath();
}

void prepare(QFileDialog& dialog, const QString& title) {
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setWindowTitle(title);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setDirectory(start_folder());
}

bool fits(const std::string& path) {
    if (path.size() <= kChosenPathMax) return true;
    text_printf("%s: the path is longer than %zu bytes; choose a file with a shorter path.\n",
                path.c_str(), kChosenPathMax);
    return false;
}

std::string chosen(const QFileDialog& dialog) {
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? std::string() : files.first().toStdString();
}

} // namespace

void CreateNavUPP1() {
    mapInt = {1, 2, 3, 4};
}

int get_file(std::string& path, const char* ext) {
    path.clear();
    gExt.clear();
    mapInt.clear();
    QStringList entries;
    if (ext && *ext) {
        gExt = cut(ext, kExtensionMax).toStdString();
        entries
            << QStringLiteral("All files with %1 extension (*)").arg(QString::fromStdString(gExt));
        mapInt.push_back(kWithExtension);
    }
    entries << QStringLiteral("All files (*)");
    mapInt.push_back(kAllFiles);
    selector = 0;

    QFileDialog dialog(theConsole);
    prepare(dialog, QStringLiteral("Select an input file"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    auto* proxy = new ExtensionFilter(&dialog);
    dialog.setProxyModel(proxy);
    dialog.setNameFilters(entries);
    dialog.selectNameFilter(entries.first());
    QObject::connect(
        &dialog, &QFileDialog::filterSelected, &dialog, [entries, proxy](const QString& entry) {
            // The popup shows the entries without their "(*)".
            selector = 0;
            for (int i = 0; i < entries.size(); ++i)
                if (entries[i] == entry || entries[i] == entry + QStringLiteral(" (*)"))
                    selector = i;
            proxy->refilter();
        });
    if (dialog.exec() != QDialog::Accepted) return 0;
    std::string p = chosen(dialog);
    if (p.empty() || !fits(p)) return 0;
    path = p;
    return 1;
}

int get_input_file(std::string& path, const char* ext) {
    std::string p;
    if (!get_file(p, ext)) {
        path.clear();
        return 0;
    }
    // Refused here rather than by the tool later: a file we cannot read would
    // only give a script run that fails in a less clear way.
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        text_printf("%s cannot be read: %s.\n", p.c_str(), std::strerror(errno));
        path.clear();
        return 0;
    }
    ::close(fd);
    path = p;
    set_str_resource("TEXDIR", files::folder_of(p));
    return 1;
}

int choose_save_path(const char* prompt, const char* defaultName, std::string& path) {
    path.clear();
    QString name = cut(defaultName, kDefaultNameMax);
    if (name.isEmpty()) name = QStringLiteral("Untitled");
    QFileDialog dialog(theConsole);
    prepare(dialog, cut(prompt, kPromptMax));
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.selectFile(name);
    if (dialog.exec() != QDialog::Accepted) return 0;
    std::string p = chosen(dialog);
    if (p.empty() || p.back() == '/' || !fits(p)) return 0;
    path = p;
    return 1;
}

int put_file(const char* prompt, const char* defaultName, std::string& path) {
    if (!choose_save_path(prompt, defaultName, path)) return 0;
    // The file exists from now on, as the conversions expect; an existing one
    // keeps its bytes until the conversion replaces them, so a failed run
    // does not leave the user with an empty file. One made here is the run's
    // to keep: it goes again when the run fails, is cancelled or never starts.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
        adopt_created_output(path);
    }
    return 1;
}

int put_output_file(std::string& path, const char* prompt, const char* defaultName) {
    return put_file(prompt, defaultName ? defaultName : "", path);
}

int get_working_folder(std::string& folder, const char* prompt) {
    QFileDialog dialog(theConsole);
    prepare(dialog, cut(prompt, kPromptMax));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    if (dialog.exec() != QDialog::Accepted) return 0;
    std::string p = chosen(dialog);
    if (p.empty() || !fits(p)) return 0;
    folder = p;
    return 1;
}

} // namespace vk
