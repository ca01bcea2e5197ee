// The speech synthesizers' cache folder: "solvane" in the user's cache folder ($XDG_CACHE_HOME, by default
// ~/.cache). Model repositories, the G2P models and the lexicon live below it.
#pragma once

#include <filesystem>

namespace solvane::TtsCacheDirectory {

// The folder, created with its missing parents when nothing exists at its path. An existing path is
// returned as it is, folder or not; every call looks again. Throws std::filesystem::filesystem_error when
// the folder cannot be created.
std::filesystem::path ensure();

} // namespace solvane::TtsCacheDirectory
