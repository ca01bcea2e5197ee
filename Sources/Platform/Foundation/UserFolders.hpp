// The user's folders, XDG style: application support is $XDG_DATA_HOME (default ~/.local/share),
// caches $XDG_CACHE_HOME (default ~/.cache). Relative XDG values are ignored, as the XDG rules say.
#pragma once

#include <filesystem>

namespace foundation::folders {

std::filesystem::path home();
std::filesystem::path applicationSupport();
std::filesystem::path caches();

} // namespace foundation::folders
