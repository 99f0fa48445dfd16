// The bundle's modules: code kept in shared objects beside the executable,
// so that a process loads it only when it first needs it (the window, the
// PDF reader). What a Mac bundle's plug-in loading does, over dlopen.
#pragma once

#include <string>

namespace vk::modules {

// Whether what is loaded after a module may bind to its symbols.
enum class Scope { local, global };

// The address of the symbol name in the module at path, which is loaded with
// every reference bound at once; nullptr when the module cannot be loaded or
// lacks the symbol, with the loader's reason in *why ("" when it gives
// none). A module without the symbol is closed again; one with it stays
// loaded for the life of the process.
void* entry(const std::string& path, const char* name, Scope scope, std::string* why);

} // namespace vk::modules
