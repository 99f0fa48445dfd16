// The strip of result cards.
//
// The cards are the model's (results::Cards); each widget paints its card's
// thumbnail straight from the card's pixels, so a card costs one thumbnail
// of memory, and at most kCardsKept of them are kept. Pictures are drawn by
// one worker thread, in the order of the runs, and handed back to the event
// thread by a queued call; a run's closing lines never wait for them.
#include "app/results/strip.h"

#include "app/console/output.h"
#include "app/settings/settings.h"
#include "platform/files/files.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QFrame>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <cstring>
#include <map>

namespace vk {

namespace {

using results::kThumbnailSide;
using results::PixelBox;
using results::Raster;

constexpr int kStripWidth = kThumbnailSide + 40;
constexpr int kCardSpacing = 6;
constexpr int kQuitWaitMs = 2000;
constexpr char kSettingKey[] = "RESULTS_STRIP";
const QColor kInkFrame(0, 110, 220);
const QColor kFailed(170, 20, 20);

class CardWidget;

// State of the strip.
QPointer<QScrollArea> strip;
QWidget* column = nullptr; // the cards' parent inside the scroll area
QVBoxLayout* columnLayout = nullptr;
results::Cards cards;
std::map<std::uint64_t, CardWidget*> widgets;
QThreadPool* pool = nullptr; // one thread: pictures in the order of the runs
int queued = 0;              // pictures asked for and not yet delivered
bool followNewest = true;    // the strip keeps its newest card in sight

QString q(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

void start_detached(const QString& program, const QStringList& args, const std::string& what) {
    if (!QProcess::startDetached(program, args))
        text_printf("%s could not be started for %s.\n", program.toUtf8().constData(),
                    what.c_str());
}

void open_file(const std::string& path) {
    start_detached(QStringLiteral("xdg-open"), {q(path)}, path);
}

// The desktop's file manager through its standard bus interface, when one
// is there or can be started; else the folder opened as any file.
void show_in_folder(const std::string& path) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString service = QStringLiteral("org.freedesktop.FileManager1");
    QDBusConnectionInterface* iface = bus.isConnected() ? bus.interface() : nullptr;
    bool there = false;
    if (iface) {
        QDBusReply<bool> owned = iface->isServiceRegistered(service);
        there = owned.isValid() && owned.value();
        if (!there) {
            QDBusReply<QStringList> names = iface->activatableServiceNames();
            there = names.isValid() && names.value().contains(service);
        }
    }
    if (there) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/FileManager1"),
                                           service, QStringLiteral("ShowItems"));
        call << QStringList{QUrl::fromLocalFile(q(path)).toString(QUrl::FullyEncoded)} << QString();
        bus.asyncCall(call);
        return;
    }
    start_detached(QStringLiteral("xdg-open"), {q(files::folder_of(path))}, path);
}

// One card: the thumbnail with the ink's frame, then the name, the size and
// the verdict.
class CardWidget : public QFrame {
  public:
    explicit CardWidget(std::uint64_t serial) : serial_(serial) {
        setObjectName(QStringLiteral("resultCard"));
        setFrameShape(QFrame::StyledPanel);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(4, 4, 4, 4);
        layout->setSpacing(2);
        picture_ = new QLabel(this);
        picture_->setFixedSize(kThumbnailSide, kThumbnailSide);
        picture_->setAlignment(Qt::AlignCenter);
        picture_->setWordWrap(true);
        name_ = new QLabel(this);
        size_ = new QLabel(this);
        verdict_ = new QLabel(this);
        verdict_->setWordWrap(true);
        for (QLabel* l : {name_, size_, verdict_})
            l->setTextInteractionFlags(Qt::NoTextInteraction);
        layout->addWidget(picture_, 0, Qt::AlignHCenter);
        layout->addWidget(name_);
        layout->addWidget(size_);
        layout->addWidget(verdict_);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        refresh();
    }

    void refresh() {
        const results::Card* c = cards.find(serial_);
        if (!c) return;
        QFontMetrics fm(name_->font());
        name_->setText(fm.elidedText(q(c->name), Qt::ElideMiddle, kThumbnailSide + 8));
        name_->setToolTip(q(c->path.empty() ? c->name : c->path));
        size_->setText(q(c->size));
        size_->setVisible(!c->size.empty());
        verdict_->setText(q(c->verdict) + (c->older ? older_note() : QString()));
        verdict_->setStyleSheet(c->failed ? QStringLiteral("color: #aa1414;") : QString());
        const Raster& img = c->drawing.image;
        if (c->pending) {
            picture_->setPixmap({});
            picture_->setText(QStringLiteral("Drawing…"));
        } else if (img.empty()) {
            picture_->setPixmap({});
            picture_->setText(
                q(c->drawing.problem.empty() ? "nothing to show" : c->drawing.problem));
        } else {
            picture_->setText({});
            picture_->setPixmap(QPixmap::fromImage(framed(*c)));
        }
        setToolTip(q(c->path));
    }

  protected:
    void mouseDoubleClickEvent(QMouseEvent*) override {
        if (const results::Card* c = cards.find(serial_); c && !c->path.empty()) open_file(c->path);
    }
    void contextMenuEvent(QContextMenuEvent* e) override {
        const results::Card* c = cards.find(serial_);
        if (!c || c->path.empty()) return;
        const std::string path = c->path;
        QMenu menu(this);
        menu.addAction(QStringLiteral("Open"), [path] { open_file(path); });
        menu.addAction(QStringLiteral("Show in Folder"), [path] { show_in_folder(path); });
        menu.addAction(QStringLiteral("Copy Path"),
                       [path] { QGuiApplication::clipboard()->setText(q(path)); });
        menu.exec(e->globalPos());
    }

  private:
    static QString older_note() { return QStringLiteral("\nShown: the older file, kept"); }

    // The picture with a page edge and the ink's box as thin frames; an
    // older file's picture faded.
    static QImage framed(const results::Card& c) {
        const Raster& r = c.drawing.image;
        QImage img(r.rgb.data(), r.width, r.height, r.width * 3, QImage::Format_RGB888);
        QImage out = img.convertToFormat(QImage::Format_RGB32);
        QPainter p(&out);
        if (c.older) p.fillRect(out.rect(), QColor(255, 255, 255, 120));
        p.setPen(QPen(QColor(160, 160, 160), 1));
        p.drawRect(out.rect().adjusted(0, 0, -1, -1));
        const PixelBox& ink = c.drawing.ink;
        if (!ink.empty()) {
            p.setPen(QPen(kInkFrame, 1));
            p.drawRect(
                QRect(ink.left, ink.top, ink.right - ink.left - 1, ink.bottom - ink.top - 1));
        }
        return out;
    }

    std::uint64_t serial_;
    QLabel* picture_;
    QLabel* name_;
    QLabel* size_;
    QLabel* verdict_;
};

void delivered(std::uint64_t serial, results::Drawing d) {
    --queued;
    results::set_measure(serial, {true, d.width, d.height, d.pages});
    results::Card* c = cards.find(serial);
    if (!c) return; // gone past the bound meanwhile
    const results::Record* rec = results::find(serial);
    if (rec) c->size = results::size_text(rec->measure);
    c->drawing = std::move(d);
    c->pending = false;
    if (auto it = widgets.find(serial); it != widgets.end()) it->second->refresh();
}

void queue_picture(std::uint64_t serial, const std::string& path) {
    if (!pool) {
        pool = new QThreadPool(qApp);
        pool->setMaxThreadCount(1);
        // Pictures still queued at quit are not drawn; the one being drawn
        // gets a moment (a Ghostscript that hangs is not waited for).
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, pool, [] {
            pool->clear();
            pool->waitForDone(kQuitWaitMs);
        });
    }
    ++queued;
    pool->start([serial, path] {
        results::Drawing d = results::draw_any(path);
        // Back to the event thread, where the cards live.
        QMetaObject::invokeMethod(
            qApp, [serial, d = std::move(d)]() mutable { delivered(serial, std::move(d)); },
            Qt::QueuedConnection);
    });
}

void add_card(const results::Record& r) {
    if (cards.size() == results::kCardsKept) {
        const std::uint64_t oldest = cards.all().front().serial;
        if (auto it = widgets.find(oldest); it != widgets.end()) {
            delete it->second;
            widgets.erase(it);
        }
    }
    results::Card& c = cards.add(results::make_card(r));
    if (c.pending) queue_picture(c.serial, c.path);
    if (!columnLayout) return;
    auto* w = new CardWidget(c.serial);
    columnLayout->insertWidget(columnLayout->count() - 1, w);
    widgets[c.serial] = w;
    // The newest in sight once the layout has placed it, unless the user
    // has scrolled back to an older one.
    QScrollBar* bar = strip->verticalScrollBar();
    followNewest = bar->value() >= bar->maximum() - kCardSpacing;
}

} // namespace

namespace results {

const Cards& strip_cards() {
    return cards;
}

bool wait_for_pictures(int ms) {
    QElapsedTimer t;
    t.start();
    while (queued > 0 && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return queued == 0;
}

Drawing draw_any(const std::string& path, int side) {
    if (kind_of(path) != Kind::tiff) return draw_file(path, side);
    Drawing d;
    QImageReader reader(q(path));
    d.pages = std::max(1, reader.imageCount());
    QImage img = reader.read();
    if (img.isNull()) {
        d.problem = "the TIFF cannot be read: " + reader.errorString().toStdString();
        return d;
    }
    // TIFF resolutions are stored as dots per metre here.
    const double dpi = img.dotsPerMeterX() > 0 ? img.dotsPerMeterX() * 0.0254 : 72.0;
    d.width = std::round(img.width() * 72.0 / dpi);
    d.height = std::round(img.height() * 72.0 / dpi);
    QImage small = img.width() > side || img.height() > side
                       ? img.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                       : img;
    small = small.convertToFormat(QImage::Format_RGB888);
    Raster r;
    r.width = small.width();
    r.height = small.height();
    r.rgb.resize(std::size_t(r.width) * std::size_t(r.height) * 3);
    for (int y = 0; y < r.height; ++y)
        std::memcpy(r.rgb.data() + std::size_t(y) * std::size_t(r.width) * 3,
                    small.constScanLine(y), std::size_t(r.width) * 3);
    d.ink = ink_box(r);
    d.image = std::move(r);
    return d;
}

} // namespace results

QWidget* SetUpResultsStrip(QWidget* parent) {
    if (strip) return strip;
    strip = new QScrollArea(parent);
    strip->setWidgetResizable(true);
    strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setMinimumWidth(kStripWidth);
    strip->setMaximumWidth(kStripWidth + 24);
    column = new QWidget;
    columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(kCardSpacing, kCardSpacing, kCardSpacing, kCardSpacing);
    columnLayout->setSpacing(kCardSpacing);
    columnLayout->addStretch(1);
    strip->setWidget(column);
    QScrollBar* bar = strip->verticalScrollBar();
    QObject::connect(bar, &QScrollBar::rangeChanged, strip, [bar](int, int max) {
        if (followNewest) bar->setValue(max);
    });
    for (const results::Record& r : results::records())
        add_card(r);
    results::set_listener(add_card);
    results::start_recording();
    const char* v = get_str_resource(kSettingKey);
    strip->setVisible(!(v && v[0] == '0'));
    return strip;
}

QWidget* results_strip() {
    return strip;
}

bool results_strip_shown() {
    return strip && !strip->isHidden();
}

void toggle_results_strip() {
    if (!strip) return;
    const bool show = strip->isHidden();
    strip->setVisible(show);
    set_str_resource(kSettingKey, show ? "1" : "0");
}

} // namespace vk
