#include "app/menus/menus.h"

#include "app/runner/runner.h"

namespace vk {

void SetUpMenus() {}
void ChangeMenus() {}
void do_menus(std::int16_t, std::uint16_t) {}
void DoAppleScript() { ExecuteCommand(); }

} // namespace vk
