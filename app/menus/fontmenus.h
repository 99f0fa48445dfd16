// The console font and size submenus: one check mark each, kept in the
// settings FONTNAME and FONTSIZE.
#pragma once

namespace vk {

inline constexpr int kFontSizes[4] = {9, 10, 12, 14};

void DoConsoleFont(int item);
void DoConsoleFontSize(int item);
void CheckFontMenu();
void CheckConsoleFontSize();

// Case and accents ignored, as the menus compare font names.
bool same_font_name(const char* a, const char* b);

} // namespace vk
