// The console's font and size submenus.
#include "app/menus/fontmenus.h"

#include "app/menus/menus.h"
#include "app/settings/settings.h"

#include <QAction>
#include <QMenu>
#include <QString>

#include <cstdlib>

namespace vk {

namespace {

// The name an item stands for: kept in the action's data, since the text
// doubles any '&' so that it shows as itself.
QString item_name(QAction* a) {
    QVariant d = a->data();
    if (d.isValid()) return d.toString();
    QString t = a->text();
    // Doubled ampersands are parked as \x01 while the single ones, which mark shortcut letters,
    // are removed: "&Black && White" ends as "Black & White".
    t.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    t.remove(QLatin1Char('&'));
    t.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return t;
}

// Decomposing splits an accented letter into its base and combining marks; dropping the marks and
// folding case turns "É" into "e".
QString folded(const QString& s) {
    QString d = s.normalized(QString::NormalizationForm_D);
    QString out;
    out.reserve(d.size());
    for (QChar c : d)
        if (c.category() != QChar::Mark_NonSpacing) out.append(c);
    return out.toCaseFolded();
}

void uncheck_all(QMenu* menu) {
    if (!menu) return;
    const auto actions = menu->actions();
    for (QAction* a : actions)
        a->setChecked(false);
}

void check_item(QMenu* menu, int item) {
    if (QAction* a = menu_item(menu, item)) {
        a->setCheckable(true);
        a->setChecked(true);
    }
}

} // namespace

bool same_font_name(const char* a, const char* b) {
    return folded(QString::fromUtf8(a)) == folded(QString::fromUtf8(b));
}

void DoConsoleFont(int item) {
    // Item numbers start at 1 and count separators too, so a separator or a number past the end
    // must be turned away before any mark is cleared.
    QAction* chosen = menu_item(ConsoleFontMenu, item);
    if (!chosen || chosen->isSeparator()) return;
    uncheck_all(ConsoleFontMenu);
    check_item(ConsoleFontMenu, item);
    set_str_resource("FONTNAME", item_name(chosen).toStdString());
}

void DoConsoleFontSize(int item) {
    // Only the four sizes are defined; anything else is left alone.
    if (item < 1 || item > 4) return;
    uncheck_all(ConsoleFontSizeMenu);
    check_item(ConsoleFontSizeMenu, item);
    // Item 3 reads kFontSizes[2] and stores the text "12".
    set_str_resource("FONTSIZE", std::to_string(kFontSizes[item - 1]));
}

void CheckFontMenu() {
    const char* stored = get_str_resource("FONTNAME");
    if (!stored || !ConsoleFontMenu) return;
    std::string name = stored; // the next settings call reuses the buffer
    const auto actions = ConsoleFontMenu->actions();
    // The first match wins; with none, the marks stay as they were.
    for (int i = 0; i < actions.size(); ++i) {
        if (same_font_name(name.c_str(), item_name(actions[i]).toUtf8().constData())) {
            check_item(ConsoleFontMenu, i + 1);
            return;
        }
    }
}

void CheckConsoleFontSize() {
    int size = 10;
    if (const char* stored = get_str_resource("FONTSIZE")) {
        char* end = nullptr;
        long v = std::strtol(stored, &end, 10);
        // strtol moves end past the start only when it finds a number, so "12pt" gives 12, while
        // "large" keeps the default 10.
        if (end != stored) size = int(v);
    }
    uncheck_all(ConsoleFontSizeMenu);
    // The loop tries 9, 10 and 12; any other size, 14 and 11 alike, keeps item 4.
    int item = 4;
    for (int i = 0; i < 3; ++i)
        if (size == kFontSizes[i]) item = i + 1;
    check_item(ConsoleFontSizeMenu, item);
}

} // namespace vk
