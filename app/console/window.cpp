// A plain first console: a read-only text view of the console document.
#include "app/console/window.h"

#include "app/console/output.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPlainTextEdit>

namespace vk {

QWidget* theConsole = nullptr;

namespace {
QPlainTextEdit* view = nullptr;

QString shown(std::string_view bytes) {
    QString s = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return s;
}
} // namespace

QWidget* SetUpTextWindow(const std::string& title) {
    view = new QPlainTextEdit;
    view->setReadOnly(true);
    view->setWindowTitle(QString::fromStdString(title));
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    view->setGeometry(10, 45, 590, 255);
    view->setPlainText(shown(console::document()));
    console::set_listener({
        [](std::string_view appended) {
            QTextCursor c(view->document());
            c.movePosition(QTextCursor::End);
            c.insertText(shown(appended));
            view->ensureCursorVisible();
        },
        [] { view->clear(); },
        [] { QCoreApplication::processEvents(); },
    });
    view->show();
    theConsole = view;
    return view;
}

void Text_Activate(QWidget*, bool) {}
void Text_Update(QWidget* window) {
    if (window) window->update();
}
void SetFontAndSize() {}
void ClearTextWindow() { console::clear(); }
void SaveConsole() {}
void TextCleanUp() {}

} // namespace vk
