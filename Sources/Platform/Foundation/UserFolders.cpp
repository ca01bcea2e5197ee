/*
 * Finds the home folder and the XDG data and cache folders. Each XDG folder falls back to a path
 * under home() when its variable is unset, empty or relative.
 */
#include "Platform/Foundation/UserFolders.hpp"

#include "Platform/Foundation/Environment.hpp"

#include <pwd.h>
#include <unistd.h>

namespace foundation::folders {
namespace {

// The variable is used only when it is set, non-empty and absolute. Otherwise `fallback` is
// appended to home(): with XDG_CACHE_HOME unset and HOME "/home/u", this gives "/home/u/.cache".
std::filesystem::path xdg(const char* variable, const char* fallback) {
    if (auto v = environment::get(variable); v && !v->empty() && std::filesystem::path(*v).is_absolute())
        return *v;
    return home() / fallback;
}

} // namespace

// Tries HOME, then the password-database entry of the real user, then the temporary folder, so
// some path is always returned.
std::filesystem::path home() {
    if (auto h = environment::get("HOME"); h && !h->empty()) return *h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return std::filesystem::temp_directory_path();
}

std::filesystem::path applicationSupport() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path caches() { return xdg("XDG_CACHE_HOME", ".cache"); }

} // namespace foundation::folders
