// The menu bar and its dispatch.
//
// The bar comes from the interface file (MainMenu.ui). Each menu carries its
// ID, each action's item number is its 1-based place among its menu's
// actions (separators and submenus counted), and the Preferences and Quit
// items carry the command IDs "pref" and "quit".
#pragma once

#include <cstdint>

class QAction;
class QMenu;

namespace vk {

inline constexpr std::int16_t kAppleMenuID = 128;
inline constexpr std::int16_t kEditMenuID = 131;
inline constexpr std::int16_t kOptionsMenuID = 132;
inline constexpr std::int16_t kFileMenuID = 133;
inline constexpr std::int16_t kConsoleFontMenuID = 164;
inline constexpr std::int16_t kConsoleFontSizeMenuID = 165;

// State of the menu bar: its menus (null while there is no bar).
extern QMenu* appleMenu;           // kAppleMenuID
extern QMenu* editMenu;            // kEditMenuID
extern QMenu* optionsMenu;         // kOptionsMenuID
extern QMenu* fileMenu;            // kFileMenuID
extern QMenu* ConsoleFontMenu;     // item 8 of the Edit menu
extern QMenu* ConsoleFontSizeMenu; // item 9 of the Edit menu

// Installs the bar on the console window, the check marks, and the
// application handler (activation, menu commands, enable-items).
void SetUpMenus();
void ChangeMenus();
void do_menus(std::int16_t menu, std::uint16_t item);
void DoAppleScript();

// What a menu command does: "pref" opens the preferences, "quit" quits, every
// other command goes to do_menus with its menu and item.
void dispatch_command(QMenu* menu, QAction* action);
// The application came to the front or left it.
void app_state_changed(bool active);

// Item n (1-based) of menu, or null.
QAction* menu_item(QMenu* menu, int n);
// The menu with that ID, or null (also before SetUpMenus or without a bar).
QMenu* GetMenuHandle(std::int16_t id);

// Stores the console's frame and ends the application.
void DoQuit();

} // namespace vk
