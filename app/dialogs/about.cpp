#include "app/dialogs/about.h"

#include "app/console/output.h"
#include "app/menus/nib.h"

#include <QDialogButtonBox>
#include <QKeySequence>
#include <QLabel>
#include <QPointer>
#include <QShortcut>
#include <QWidget>

#ifndef VK_VERSION
#define VK_VERSION ""
#endif

namespace vk {

namespace {
QPointer<QWidget> aboutWindow;
bool aboutFailed = false;
} // namespace

QWidget* about_window() {
    return aboutWindow;
}

void aboutApp() {
    if (!aboutWindow) {
        if (aboutFailed) return; // said once; the menu item stays harmless
        QString error;
        QWidget* w = nib::load(QStringLiteral("about box"), nullptr, &error);
        if (!w) {
            aboutFailed = true;
            text_printf("The about box could not be loaded (%s).\n", error.toUtf8().constData());
            return;
        }
        // A window of its own that closing only hides, and that does not
        // count when the application decides whether its last window closed.
        w->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
        w->setAttribute(Qt::WA_DeleteOnClose, false);
        w->setAttribute(Qt::WA_QuitOnClose, false);
        if (auto* version = w->findChild<QLabel*>(QStringLiteral("version"));
            version && *VK_VERSION)
            version->setText(QStringLiteral("Version %1").arg(QStringLiteral(VK_VERSION)));
        // Closed as any window is: its Close button, Escape, the desktop's
        // close keys (Ctrl+W).
        if (auto* buttons = w->findChild<QDialogButtonBox*>())
            QObject::connect(buttons, &QDialogButtonBox::rejected, w, &QWidget::close);
        QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Close);
        for (QKeySequence k : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)})
            if (!keys.contains(k)) keys.append(k);
        auto* shortcut = new QShortcut(w);
        shortcut->setKeys(keys);
        QObject::connect(shortcut, &QShortcut::activated, w, &QWidget::close);
        w->setFixedSize(w->sizeHint().expandedTo(w->size()));
        aboutWindow = w;
    }
    if (!aboutWindow->isVisible()) aboutWindow->show();
    aboutWindow->raise();
    aboutWindow->activateWindow();
}

} // namespace vk
