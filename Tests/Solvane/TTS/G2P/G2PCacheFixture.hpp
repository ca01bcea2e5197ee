// A speech-synthesis cache of its own for one test ($XDG_CACHE_HOME in a temporary folder), with $CI set or
// cleared as the test asks, and the folders of Repo::kokoro and Repo::multilingualG2p below it where the G2P
// models are read; the hub is off.
#pragma once

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/Repo.hpp"
#include "Solvane/Shared/Download/ModelHub.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace ondrel::test {

class G2PCacheTest : public ::testing::Test {
  protected:
    using Env = foundation::environment::ScopedOverride;

    // The tests read the files they wrote: a damaged one is not fetched anew from the hub.
    struct Offline {
        bool previous = solvane::ModelHub::offlineMode();
        Offline() { solvane::ModelHub::setOfflineMode(true); }
        ~Offline() { solvane::ModelHub::setOfflineMode(previous); }
    } offline;
    foundation::ScopedTemporaryDirectory tmp{"g2p"};
    Env cache{"XDG_CACHE_HOME", tmp.path().string()};
    std::optional<Env> ci{std::in_place, "CI", std::nullopt};

    void setCI(bool on) {
        ci.reset();
        ci.emplace("CI", on ? std::optional<std::string>("true") : std::nullopt);
    }
    std::filesystem::path kokoroFolder() const {
        return tmp.path() / "solvane" / "Models" / solvane::folderName(solvane::Repo::kokoro);
    }
    // Where the multilingual G2P models are read: their own repository's folder.
    std::filesystem::path multilingualG2PFolder() const {
        return tmp.path() / "solvane" / "Models" / solvane::folderName(solvane::Repo::multilingualG2p);
    }
    static void write(const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
};

} // namespace ondrel::test
