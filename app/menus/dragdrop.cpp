// Drops: a drag is taken only when it holds exactly one local file and no run
// is under way; it is highlighted while the pointer is over the window less
// the 16-pixel scroll-bar strips at the right and bottom. At the drop only
// the first item counts, and only a PostScript or EPS file (".ps", ".eps",
// ".epsf") is converted; the console says what else was dropped.
#include "app/menus/dragdrop.h"

#include "app/console/output.h"
#include "app/conversions/conversions.h"
#include "app/eps/eps.h"
#include "app/runner/guard.h"
#include "app/state/state.h"
#include "platform/files/uri.h"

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

bool is_eps_name(const std::string& path) {
    return has_extension(path.c_str(), ".eps") || has_extension(path.c_str(), ".epsf");
}

bool is_postscript_name(const std::string& path) {
    return is_eps_name(path) || has_extension(path.c_str(), ".ps");
}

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
    DropFilter(QWidget* window)
        : QObject(window), window_(window), hilite_(new Highlight(window)) {}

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
            QPoint at = window_->mapFromGlobal(
                static_cast<QWidget*>(watched)->mapToGlobal(e->position().toPoint()));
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
            if (urls.isEmpty() || inRun) return true;
            receive(urls.front());
            // Said last, so that it is the line the user sees.
            if (qsizetype others = urls.size() - 1; others == 1)
                text_printf("The other dropped item was not converted; drop one file at a time.\n");
            else if (others > 1)
                text_printf("The other %lld dropped items were not converted; drop one file at a "
                            "time.\n",
                            static_cast<long long>(others));
            return true;
        }
        default:
            return false;
        }
    }

  private:
    // The first item decides: a PostScript or EPS file is converted, anything
    // else is named in the console and left alone.
    static void receive(const QUrl& url) {
        if (!url.isLocalFile()) {
            text_printf(
                "The dropped item %s is not a file on this computer; it was not converted.\n",
                url.toDisplayString().toUtf8().constData());
            return;
        }
        // The name's bytes as the URI carries them, not decoded as UTF-8.
        std::string path = files::path_of_file_uri(url.toEncoded().toStdString())
                               .value_or(url.toLocalFile().toUtf8().toStdString());
        if (path.size() + 1 > kDragFileSize) {
            text_printf("The dropped file's path is longer than %zu bytes; it was not converted.\n",
                        kDragFileSize - 1);
            return;
        }
        dragFile = path;
        if (!is_postscript_name(path)) {
            text_printf("%s is not a PostScript or EPS file (.ps, .eps, .epsf); only those are "
                        "converted when dropped.\n",
                        path.c_str());
            return;
        }
        runDragFile();
    }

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
    for (QWidget* child : window->findChildren<QWidget*>())
        accept_drops(child, filter);
}

void runDragFile() {
    if (!is_postscript_name(dragFile)) return;
    if (!may_run(dragFile.c_str())) return;
    if (is_eps_name(dragFile))
        epstopdf(dragFile.c_str(), nullptr);
    else
        do_ps2pdf(dragFile.c_str());
}

} // namespace vk
