// Drops: a drag is taken only when it holds exactly one local file and no run
// is under way; it is highlighted while the pointer is over the window less
// the 16-pixel scroll-bar strips at the right and bottom. At the drop only
// the first item counts, and only a ".ps" or ".eps" file is converted.
#include "app/menus/dragdrop.h"

#include "app/conversions/conversions.h"
#include "app/eps/eps.h"
#include "app/shell/startup.h"
#include "app/shell/state.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QEvent>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QUrl>
#include <QWidget>

namespace vk {

std::string dragFile;

namespace {

bool acceptDrag = false;

// The highlight: a frame inset by 2 pixels inside the drop area, drawn over
// the window's content.
class Highlight : public QWidget {
public:
    explicit Highlight(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QPen pen(palette().color(QPalette::Highlight), 2);
        p.setPen(pen);
        p.drawRect(rect().adjusted(1, 1, -1, -1));
    }
};

QRect drop_area(QWidget* window) {
    QRect r = window->rect();
    r.setBottom(r.bottom() - 16);
    r.setRight(r.right() - 16);
    return r;
}

class DropFilter : public QObject {
public:
    DropFilter(QWidget* window) : QObject(window), window_(window), hilite_(new Highlight(window)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::DragEnter: {
            auto* e = static_cast<QDragEnterEvent*>(event);
            const QList<QUrl> urls = e->mimeData()->urls();
            acceptDrag = urls.size() == 1 && urls.front().isLocalFile() && !inRun;
            // Every drag is taken in, so that the drop is seen; only an
            // acceptable one is highlighted.
            e->acceptProposedAction();
            return true;
        }
        case QEvent::DragMove: {
            auto* e = static_cast<QDragMoveEvent*>(event);
            QPoint at = window_->mapFromGlobal(static_cast<QWidget*>(watched)->mapToGlobal(e->position().toPoint()));
            show_hilite(acceptDrag && drop_area(window_).contains(at));
            e->acceptProposedAction();
            return true;
        }
        case QEvent::DragLeave:
            show_hilite(false);
            return true;
        case QEvent::Drop: {
            auto* e = static_cast<QDropEvent*>(event);
            const QList<QUrl> urls = e->mimeData()->urls();
            e->acceptProposedAction();
            show_hilite(false); // no leave event follows a drop
            if (urls.isEmpty() || !urls.front().isLocalFile()) return true;
            std::string path = urls.front().toLocalFile().toUtf8().toStdString();
            if (path.size() + 1 > kDragFileSize) return true; // too long to be ours; ignored
            dragFile = path;
            if ((has_extension(dragFile.c_str(), ".ps") || has_extension(dragFile.c_str(), ".eps")) && !inRun)
                runDragFile();
            return true;
        }
        default:
            return false;
        }
    }

private:
    void show_hilite(bool on) {
        if (!on) {
            hilite_->hide();
            return;
        }
        hilite_->setGeometry(drop_area(window_).adjusted(2, 2, -2, -2));
        hilite_->raise();
        hilite_->show();
    }

    QWidget* window_;
    Highlight* hilite_;
};

void accept_drops(QWidget* w, DropFilter* filter) {
    w->setAcceptDrops(true);
    w->installEventFilter(filter);
}

} // namespace

void install_drag_handlers(QWidget* window) {
    if (!window) return;
    auto* filter = new DropFilter(window);
    accept_drops(window, filter);
    for (QWidget* child : window->findChildren<QWidget*>()) accept_drops(child, filter);
}

void runDragFile() {
    const bool eps = has_extension(dragFile.c_str(), ".eps");
    if (!eps && !has_extension(dragFile.c_str(), ".ps")) return;
    if (!may_run(dragFile.c_str())) return;
    if (eps)
        epstopdf(dragFile.c_str(), nullptr);
    else
        do_ps2pdf(dragFile.c_str());
}

} // namespace vk
