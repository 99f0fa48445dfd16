// The interface file "ps2pdf": one Qt Designer file a window, in the bundle's
// Resources/ps2pdf folder, loaded when the window is first needed.
//
// A control is found by its dynamic property controlID, a window's reference
// value is its property refCon, a menu's ID its property menuID, a command's
// four-character code its property commandID.
#pragma once

#include <QString>

class QObject;
class QWidget;

namespace vk::nib {

// <contentsPath>/Resources/ps2pdf
QString folder();

// The window `name` (file "<name>.ui"), or null when the file is missing or
// does not load; error then says why.
QWidget* load(const QString& name, QWidget* parent = nullptr, QString* error = nullptr);

// The first descendant of window whose controlID is id, or null.
QWidget* control(QWidget* window, int id);

} // namespace vk::nib
