// Conversions whose code has not landed yet. Each says so in the console
// rather than doing nothing; an operation leaves this file when it lands.
#include "app/console/output.h"
#include "app/conversions/conversions.h"

namespace vk {

namespace {
[[maybe_unused]] void pending(const char* what) {
    text_printf("%s is not available yet in this version of Vellumkit.\n", what);
}
} // namespace

} // namespace vk
