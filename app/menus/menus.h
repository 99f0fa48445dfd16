// The menu bar and its dispatch.
#pragma once

#include <cstdint>

namespace vk {

void SetUpMenus();
void ChangeMenus();
void do_menus(std::int16_t menu, std::uint16_t item);
void DoAppleScript();

} // namespace vk
