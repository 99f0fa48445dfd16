/*
 * Builds windows at run time from the bundle's Qt Designer files and finds controls by number, not
 * object name; a window loaded without a parent is the caller's to delete.
 */
#include "app/menus/nib.h"

#include "app/state/state.h"

#include <QFile>
#include <QUiLoader>
#include <QWidget>

namespace vk::nib {

QString folder() {
    return QString::fromStdString(contentsPath) + QStringLiteral("/Resources/ps2pdf");
}

QWidget* load(const QString& name, QWidget* parent, QString* error) {
    QFile file(folder() + QLatin1Char('/') + name + QStringLiteral(".ui"));
    if (!file.open(QIODevice::ReadOnly)) {
        if (error) *error = file.fileName() + QStringLiteral(": ") + file.errorString();
        return nullptr;
    }
    QUiLoader loader;
    QWidget* w = loader.load(&file, parent);
    if (!w && error) *error = file.fileName() + QStringLiteral(": ") + loader.errorString();
    return w;
}

QWidget* control(QWidget* window, int id) {
    if (!window) return nullptr;
    // The search covers every depth but not window itself. Validity is tested first, as toInt
    // turns a missing property into 0.
    const auto children = window->findChildren<QWidget*>();
    for (QWidget* c : children) {
        QVariant v = c->property("controlID");
        if (v.isValid() && v.toInt() == id) return c;
    }
    return nullptr;
}

} // namespace vk::nib
