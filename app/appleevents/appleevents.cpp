// The scripting interface on the session bus.
//
// Each conversion request is taken in three steps: the busy rule and the
// checks of its arguments at once, in the handler; then the conversion itself
// from the top of the event loop (so that its wait serves the bus like any
// other wait); then the reply. A request that has been accepted but has not
// started yet already counts as busy, so two requests that arrive together
// can never both run.
#include "app/appleevents/appleevents.h"

#include "app/console/output.h"
#include "app/console/window.h"
#include "app/conversions/conversions.h"
#include "app/menus/menus.h"
#include "app/menus/opendoc.h"
#include "app/results/results.h"
#include "app/runner/guard.h"
#include "app/runner/runner.h"
#include "app/state/state.h"
#include "platform/files/files.h"
#include "platform/files/uri.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vk {

namespace {

constexpr std::size_t kTmpComLine = 2048; // tmpcomline
// A request accepted but not started yet counts as a run for the busy rule.
bool pending = false;

const QString kErrBusy = QStringLiteral("org.vellumkit.Vellumkit.Error.Busy");
const QString kErrNotHandled = QStringLiteral("org.vellumkit.Vellumkit.Error.NotHandled");
const QString kErrFileNotFound = QStringLiteral("org.vellumkit.Vellumkit.Error.FileNotFound");
const QString kErrFolderNotFound = QStringLiteral("org.vellumkit.Vellumkit.Error.FolderNotFound");
const QString kErrNotAFile = QStringLiteral("org.vellumkit.Vellumkit.Error.NotAFile");
const QString kErrTemporaryFolder = QStringLiteral("org.vellumkit.Vellumkit.Error.TemporaryFolder");
const QString kErrInvalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
const QString kErrAccessDenied = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");

QDBusConnection bus() {
    return QDBusConnection::sessionBus();
}

// Why a request was refused: the error's name and its text.
struct Refusal {
    QString name;
    QString text;
    explicit operator bool() const { return !name.isEmpty(); }
};

std::string local(const QString& s) {
    return s.toUtf8().toStdString();
}

// File names are bytes: a file URI carries them percent-encoded, every byte
// as it is (QUrl would decode them as UTF-8 and lose what is not).
QString file_uri(const std::string& path) {
    return QString::fromLatin1(files::file_uri(path));
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An existing item (the classic file reference).
Refusal check_existing(const std::string& path, std::size_t limit) {
    if (path.empty() || path[0] != '/')
        return {kErrInvalidArgs,
                QStringLiteral("paths must be absolute: \"%1\"").arg(QString::fromStdString(path))};
    if (path.size() + 1 > limit)
        return {kErrInvalidArgs,
                QStringLiteral("the path is longer than %1 characters").arg(limit - 1)};
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return {kErrFileNotFound,
                QStringLiteral("-43: no such file: %1").arg(QString::fromStdString(path))};
    if (!check_input_file(path.c_str()))
        return {kErrNotAFile,
                QStringLiteral("not a regular file: %1").arg(QString::fromStdString(path))};
    return {};
}

// An item that need not exist, in a folder that must (the classic file
// specification).
Refusal check_in_folder(const std::string& path, std::size_t limit) {
    if (path.empty() || path[0] != '/')
        return {kErrInvalidArgs,
                QStringLiteral("paths must be absolute: \"%1\"").arg(QString::fromStdString(path))};
    if (path.back() == '/')
        return {kErrInvalidArgs,
                QStringLiteral("the path names no file: %1").arg(QString::fromStdString(path))};
    if (path.size() + 1 > limit)
        return {kErrInvalidArgs,
                QStringLiteral("the path is longer than %1 characters").arg(limit - 1)};
    if (!is_dir(files::folder_of(path)))
        return {kErrFolderNotFound, QStringLiteral("-120: no such folder: %1")
                                        .arg(QString::fromStdString(files::folder_of(path)))};
    return {};
}

// Only the session user's own programs may drive the application.
bool sender_is_ours(const QDBusMessage& msg) {
    QDBusConnectionInterface* iface = bus().interface();
    if (!iface) return false;
    QDBusReply<uint> uid = iface->serviceUid(msg.service());
    return uid.isValid() && uid.value() == getuid();
}

void reply_error(const QDBusMessage& msg, const Refusal& r) {
    if (msg.isReplyRequired()) bus().send(msg.createErrorReply(r.name, r.text));
}

// Answers a request from another user's program with an error; true then.
bool refused_foreign(const QDBusMessage& msg) {
    if (sender_is_ours(msg)) return false;
    msg.setDelayedReply(true);
    reply_error(msg, {kErrAccessDenied,
                      QStringLiteral("requests are taken from this user's programs only")});
    return true;
}

// Starts an admitted request: the checks of its arguments and the guard,
// then the conversion from the top of the event loop.
void take(const QDBusMessage& msg, const std::function<Refusal()>& check,
          std::function<QVariantList()> work) {
    if (Refusal r = check ? check() : Refusal{}) {
        reply_error(msg, r);
        return;
    }
    // The guard of every route to a run; it says why in the console.
    if (!may_run()) {
        reply_error(msg, {kErrTemporaryFolder,
                          QStringLiteral("the temporary folder cannot be used; nothing was run")});
        return;
    }
    pending = true;
    QTimer::singleShot(0, [msg, work = std::move(work)] {
        pending = false;
        QVariantList args = work();
        if (msg.isReplyRequired()) bus().send(msg.createReply(args));
    });
}

// Requests that came while a run started in the background was under way,
// in the order they came. Such a run does not take requests (it stands for
// the classic synchronous run, which served no events); they are taken one
// after the other once it has ended, each replying when its own conversion
// is done.
struct Held {
    QDBusMessage msg;
    std::function<void()> take;
};
std::deque<Held> held;
QPointer<QTimer> heldTimer;
bool leaving = false; // quit: the bus name is given up, nothing more is taken

void serve_held() {
    if (held.empty()) {
        if (heldTimer) heldTimer->stop();
        return;
    }
    if (inRun || pending) return;
    Held next = std::move(held.front());
    held.pop_front();
    next.take();
}

void hold(const QDBusMessage& msg, std::function<void()> take) {
    held.push_back({msg, std::move(take)});
    if (!heldTimer) {
        heldTimer = new QTimer(QCoreApplication::instance());
        heldTimer->setInterval(20);
        QObject::connect(heldTimer, &QTimer::timeout, serve_held);
    }
    heldTimer->start();
}

// The shared shape of a conversion request. work() runs the conversion and
// returns the reply's arguments.
void accept(const QDBusMessage& msg, const char* busyText, std::function<Refusal()> check,
            std::function<QVariantList()> work) {
    if (refused_foreign(msg)) return;
    msg.setDelayedReply(true);
    if (leaving) {
        reply_error(msg, {kErrNotHandled, QStringLiteral("-1708: Vellumkit is quitting")});
        return;
    }
    if (!held.empty() || inRun || pending) {
        // In front a run refuses; a run in the background keeps requests
        // for later (and so does one about to start while not in front).
        bool later = !held.empty() || (inRun ? background_run() : inBackground);
        if (!later) {
            reply_error(msg, {kErrBusy, QString::fromUtf8(busyText)});
            return;
        }
        hold(msg, [msg, check = std::move(check), work = std::move(work)]() mutable {
            take(msg, check, std::move(work));
        });
        return;
    }
    take(msg, check, std::move(work));
}

QVariantList exit_status() {
    return {QVariant(0)};
}

constexpr std::string_view kGs = "gs ";

// A command over its limit is refused whole, never cut: the reply and a
// console line give the limit.
Refusal too_long(std::size_t size, const char* what, std::size_t limit) {
    text_printf("A command sent over the bus was refused: %s may hold at most %zu bytes, and "
                "it had %zu. Nothing was run.\n",
                what, limit, size);
    return {kErrInvalidArgs, QStringLiteral("%1 may hold at most %2 bytes, and it had %3; "
                                            "nothing was run")
                                 .arg(QString::fromUtf8(what))
                                 .arg(limit)
                                 .arg(size)};
}

// How long Results() waits for the sizes of the last outputs to be measured.
constexpr int kMeasureWaitMs = 10000;
constexpr int kMeasurePollMs = 25;

QVariantMap entry(const results::Record& r) {
    const results::Measure m = results::reported_measure(r);
    return {
        {QStringLiteral("input"), QString::fromStdString(r.input)},
        {QStringLiteral("output"), QString::fromStdString(r.output)},
        {QStringLiteral("verdict"), QString::fromUtf8(results::verdict_name(r.verdict))},
        {QStringLiteral("error"), QString::fromStdString(r.error)},
        {QStringLiteral("width"), m.width},
        {QStringLiteral("height"), m.height},
        {QStringLiteral("pages"), m.pages},
        {QStringLiteral("seconds"), r.seconds},
        {QStringLiteral("older_kept"), r.olderKept},
        {QStringLiteral("command"), QString::fromStdString(r.command)},
    };
}

QList<QVariantMap> result_entries() {
    QList<QVariantMap> list;
    for (const results::Record& r : results::records())
        list.push_back(entry(r));
    return list;
}

class Service : public QObject {
    Q_OBJECT
};

class ApplicationAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

  public:
    explicit ApplicationAdaptor(QObject* parent) : QDBusAbstractAdaptor(parent) {}

  public slots:
    void Activate(const QVariantMap&, const QDBusMessage& msg) {
        if (refused_foreign(msg)) return;
        // After a quit the window stays gone, whoever still knows our connection.
        if (theConsole && !leaving) {
            theConsole->show();
            theConsole->raise();
            theConsole->activateWindow();
        }
    }

    void Open(const QStringList& uris, const QVariantMap&, const QDBusMessage& msg) {
        auto paths = std::make_shared<std::vector<std::string>>();
        accept(
            msg, kBusyText,
            [uris, paths]() -> Refusal {
                for (const QString& u : uris) {
                    std::string path = files::path_of_file_uri(local(u)).value_or(local(u));
                    if (Refusal r = check_existing(path, kJobPathSize)) return r;
                    paths->push_back(path);
                }
                return {};
            },
            [paths] {
                myJobs = *paths;
                numberOfJobs = std::int32_t(myJobs.size());
                doOpenDoc();
                return QVariantList{};
            });
    }

    void ActivateAction(const QString&, const QVariantList&, const QVariantMap&,
                        const QDBusMessage& msg) {
        if (refused_foreign(msg)) return;
        msg.setDelayedReply(true);
        reply_error(msg, {kErrNotHandled, QStringLiteral("-1708: there are no actions")});
    }
};

class VellumkitAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.vellumkit.Vellumkit")

  public:
    explicit VellumkitAdaptor(QObject* parent) : QDBusAbstractAdaptor(parent) {}

  public slots:
    void PrintDocuments(const QStringList&, const QDBusMessage& msg) {
        if (refused_foreign(msg)) return;
        msg.setDelayedReply(true);
        reply_error(msg, {kErrNotHandled, QStringLiteral("-1708: printing is not handled")});
    }

    void Quit(const QDBusMessage& msg) {
        if (refused_foreign(msg)) return;
        // Reply first, so that the caller learns that it was done.
        QTimer::singleShot(0, [] { DoQuit(); });
    }

    void Done(const QDBusMessage& msg) {
        // Another user's program must not end the wait of a running script.
        if (refused_foreign(msg)) return;
        QDBusConnectionInterface* iface = bus().interface();
        QDBusReply<uint> pid = iface ? iface->servicePid(msg.service()) : QDBusReply<uint>();
        report_completion_from(pid.isValid() ? std::int64_t(pid.value()) : 0);
    }

    QString ConsoleText(const QDBusMessage& msg) {
        if (refused_foreign(msg)) return {};
        const std::string& d = console::document();
        return QString::fromUtf8(d.data(), qsizetype(d.size()));
    }

    // One entry a run since start (the last kRecordsKept), once the sizes
    // of the last outputs are measured (or after a while, without them).
    QList<QVariantMap> Results(const QDBusMessage& msg) {
        if (refused_foreign(msg)) return {};
        if (results::unmeasured() == 0) return result_entries();
        msg.setDelayedReply(true);
        auto* timer = new QTimer(qApp);
        auto waited = std::make_shared<int>(0);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, waited, msg] {
            *waited += kMeasurePollMs;
            if (results::unmeasured() != 0 && *waited < kMeasureWaitMs) return;
            timer->deleteLater();
            if (msg.isReplyRequired())
                bus().send(msg.createReply(QVariant::fromValue(result_entries())));
        });
        timer->start(kMeasurePollMs);
        return {};
    }

    int Execute(const QString& text, const QString& folder, const QDBusMessage& msg) {
        auto command = std::make_shared<std::string>();
        auto dir = std::make_shared<std::string>();
        accept(
            msg, kBusyPreviousText,
            [text, folder, command, dir]() -> Refusal {
                std::string t = local(text);
                // A command cut at the limit is not the command that was
                // sent: "rm -f ~/build-tmp" can become "rm -f ~/b".
                if (t.size() > kTmpComLine - 1)
                    return too_long(t.size(), "the command", kTmpComLine - 1);
                std::string f = local(folder);
                if (f.empty()) {
                    *dir = appPath.empty() ? "/" : appPath;
                } else {
                    if (f[0] != '/')
                        return {kErrInvalidArgs,
                                QStringLiteral("paths must be absolute: \"%1\"").arg(folder)};
                    if (!is_dir(f))
                        return {kErrFolderNotFound,
                                QStringLiteral("-120: no such folder: %1").arg(folder)};
                    *dir = f;
                }
                std::string suffixDir = *dir;
                if (SetCurrDirFromParameter(t)) {
                    suffixDir = curr_dir;
                    if (!is_dir(suffixDir))
                        return {kErrFolderNotFound, QStringLiteral("-120: no such folder: %1")
                                                        .arg(QString::fromStdString(suffixDir))};
                }
                *dir = suffixDir;
                const bool gsArgs = t.rfind("-q", 0) == 0;
                if (gsArgs && kGs.size() + t.size() + 1 > kCommandSize)
                    return too_long(
                        t.size(), "Ghostscript arguments starting with -q (\"gs \" goes in front)",
                        kCommandSize - 1 - kGs.size());
                std::string cmd = gsArgs ? std::string(kGs) + t : t;
                if (dir->size() + 1 > kPathSize)
                    return {kErrInvalidArgs, QStringLiteral("the folder's path is too long")};
                *command = cmd;
                return {};
            },
            [command, dir] {
                command_line = *command;
                curr_dir = *dir;
                DoAppleScript();
                return exit_status();
            });
        return 0;
    }

    int PdfToDsc(const QString& input, const QString& output, const QDBusMessage& msg) {
        std::string in = local(input), out = local(output);
        accept(
            msg, kBusyPreviousText,
            [in, out]() -> Refusal {
                if (Refusal r = check_existing(in, kPathSize)) return r;
                return check_in_folder(out, kPathSize);
            },
            [in, out] {
                do_pdf2dsc(in.c_str(), out.c_str());
                return exit_status();
            });
        return 0;
    }

    int PsToEps(const QStringList& files, const QDBusMessage& msg) {
        return one_file(files, msg, [] { do_ps2eps(nullptr); });
    }
    int EpsToTiff(const QStringList& files, const QDBusMessage& msg) {
        return one_file(files, msg, [] { epstotiff(nullptr, nullptr); });
    }
    int EpsToPict(const QStringList& files, const QDBusMessage& msg) {
        return one_file(files, msg, [] { epstopict(nullptr, nullptr); });
    }
    int PdfToPs(const QStringList& files, const QDBusMessage& msg) {
        return one_file(files, msg, [] {
            out_file = derive_output(in_file, ".ps");
            if (usePDFTOPS)
                do_pdftops(nullptr);
            else
                do_pdf2ps(nullptr);
        });
    }

    void Convert(const QString& input, const QString& output, const QDBusMessage& msg) {
        std::string in = local(input), out = local(output);
        accept(
            msg, kBusyText,
            [in, out]() -> Refusal {
                if (Refusal r = check_existing(in, kFileSize)) return r;
                return check_in_folder(out, kFileSize);
            },
            [in, out] {
                do_ps2pdf1(in.c_str(), out.c_str());
                return QVariantList{};
            });
    }

  private:
    // One file a request: the first of the list; an empty list converts
    // nothing and still succeeds.
    int one_file(const QStringList& files, const QDBusMessage& msg, std::function<void()> convert) {
        std::string first = files.isEmpty() ? std::string() : local(files.front());
        accept(
            msg, kBusyText,
            [first, empty = files.isEmpty()]() -> Refusal {
                return empty ? Refusal{} : check_existing(first, kFileSize);
            },
            [first, convert = std::move(convert)] {
                if (!first.empty()) {
                    in_file = first;
                    convert();
                }
                return exit_status();
            });
        return 0;
    }
};

} // namespace

bool SetCurrDirFromParameter(std::string& text) {
    static const std::string kSuffix = " -@ ";
    auto at = text.find(kSuffix);
    if (at == std::string::npos) return false;
    std::string rest = text.substr(at + kSuffix.size());
    text.resize(at);
    if (rest.empty()) return false;
    curr_dir = rest;
    return true;
}

bool DoAEInstallation() {
    QDBusConnection conn = bus();
    if (!conn.isConnected()) {
        text_printf("Scripting is off: there is no session bus (%s).\n",
                    local(conn.lastError().message()).c_str());
        return false;
    }
    qDBusRegisterMetaType<QList<QVariantMap>>();
    auto* service = new Service;
    new ApplicationAdaptor(service);
    new VellumkitAdaptor(service);
    if (!conn.registerObject(kObjectPath, service)) {
        text_printf("Scripting is off: the bus object could not be registered.\n");
        return false;
    }
    QDBusConnectionInterface* iface = conn.interface();
    if (!iface || iface->registerService(kBusName, QDBusConnectionInterface::DontQueueService,
                                         QDBusConnectionInterface::DontAllowReplacement)
                          .value() != QDBusConnectionInterface::ServiceRegistered) {
        text_printf("Scripting is off: another program owns the bus name %s.\n", kBusName);
        return false;
    }
    return true;
}

void leave_bus() {
    if (leaving) return;
    leaving = true;
    // What waited for the run that is now the last one is not taken.
    for (const Held& h : held)
        reply_error(h.msg, {kErrNotHandled,
                            QStringLiteral("-1708: Vellumkit quit before it took this request")});
    held.clear();
    QDBusConnection conn = bus();
    if (conn.isConnected() && conn.interface()) conn.interface()->unregisterService(kBusName);
}

int hand_over_to_running_instance(const std::vector<std::string>& files) {
    QDBusConnection conn = bus();
    if (!conn.isConnected() || !conn.interface()) return -1;
    QDBusReply<bool> owned = conn.interface()->isServiceRegistered(kBusName);
    if (!owned.isValid() || !owned.value()) return -1;
    QDBusReply<uint> uid = conn.interface()->serviceUid(kBusName);
    if (!uid.isValid() || uid.value() != getuid()) return -1;

    QDBusMessage call;
    if (files.empty()) {
        call = QDBusMessage::createMethodCall(kBusName, kObjectPath, "org.freedesktop.Application",
                                              "Activate");
        call << QVariantMap{};
    } else {
        QStringList uris;
        for (const std::string& f : files)
            uris << file_uri(f);
        call = QDBusMessage::createMethodCall(kBusName, kObjectPath, "org.freedesktop.Application",
                                              "Open");
        call << uris << QVariantMap{};
    }
    call.setAutoStartService(false);
    // Open has no result: a document counts as failed, as in batch mode, when
    // no PDF came of it (its output is missing or was not replaced).
    std::vector<std::string> outputs;
    std::vector<std::optional<struct stat>> before;
    for (const std::string& f : files) {
        outputs.push_back(derive_output(f, ".pdf"));
        struct stat st {};
        bool had = stat(outputs.back().c_str(), &st) == 0;
        before.push_back(had ? std::optional(st) : std::nullopt);
    }
    // The running instance answers once it has converted the documents. While
    // it is busy with another run it refuses them; a second launch (a make
    // rule, a file opened from the desktop) queues behind that run instead.
    QDBusMessage reply;
    bool said_waiting = false;
    for (;;) {
        reply = conn.call(call, QDBus::Block, std::numeric_limits<int>::max());
        if (reply.type() != QDBusMessage::ErrorMessage || reply.errorName() != kErrBusy) break;
        if (!said_waiting) {
            std::fprintf(stderr,
                         "vellumkit: the running window is busy; waiting for its run to end\n");
            said_waiting = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    auto made = [&](std::size_t i) {
        struct stat st {};
        const std::optional<struct stat>& old = before[i];
        return stat(outputs[i].c_str(), &st) == 0 &&
               (!old || st.st_ino != old->st_ino || st.st_mtim.tv_sec != old->st_mtim.tv_sec ||
                st.st_mtim.tv_nsec != old->st_mtim.tv_nsec);
    };
    if (reply.type() == QDBusMessage::ErrorMessage) {
        // No answer will come: the window quit (or the bus went) meanwhile.
        // Said in words, for each document it did not get to.
        const QString name = reply.errorName();
        const char* gone = nullptr;
        if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
            name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
            name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
            gone = "the Vellumkit window quit";
        else if (name == QLatin1String("org.freedesktop.DBus.Error.Disconnected"))
            gone = "the session bus closed";
        if (!gone) {
            std::fprintf(stderr, "vellumkit: %s\n", local(reply.errorMessage()).c_str());
            return 1;
        }
        if (files.empty()) {
            std::fprintf(stderr, "vellumkit: %s before it could be shown\n", gone);
            return 1;
        }
        int status = 0;
        for (std::size_t i = 0; i < files.size(); ++i)
            if (!made(i)) {
                std::fprintf(stderr, "vellumkit: %s before %s was converted\n", gone,
                             files[i].c_str());
                status = 1;
            }
        return status;
    }
    int status = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!made(i)) {
            std::fprintf(stderr, "vellumkit: no PDF was made of %s; the console says why\n",
                         files[i].c_str());
            status = 1;
        }
    }
    return status;
}

} // namespace vk

#include "appleevents.moc"
