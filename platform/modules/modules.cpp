#include "platform/modules/modules.h"

#include <dlfcn.h>

namespace vk::modules {

void* entry(const std::string& path, const char* name, Scope scope, std::string* why) {
    dlerror(); // a reason left by an earlier call is not this one's
    void* handle =
        dlopen(path.c_str(), RTLD_NOW | (scope == Scope::global ? RTLD_GLOBAL : RTLD_LOCAL));
    void* found = handle ? dlsym(handle, name) : nullptr;
    if (found) return found;
    const char* reason = dlerror(); // before dlclose, which may set its own
    why->assign(reason ? reason : "");
    if (handle) dlclose(handle);
    return nullptr;
}

} // namespace vk::modules
