// A loopback hub that the package's registry points at, with a fake retry clock, no token, no
// proxies and online mode, for the length of one test.
#pragma once

#include "Platform/Foundation/Environment.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"
#include "Solvane/ModelRegistry.hpp"
#include "Solvane/Shared/Download/HFClient.hpp"
#include "Support/FakeRetryClock.hpp"
#include "Support/LocalHub.hpp"
#include "Support/StderrCapture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace ondrel::test {

class HubTest : public ::testing::Test {
public:
    // The constructor clears any base URL set in code, so the REGISTRY_URL override below decides
    // where requests go.
    HubTest() { solvane::ModelRegistry::detail::clearBaseURLOverride(); }
    // Offline mode is global, so it is reset here for tests that switch it on and then fail before
    // switching it off.
    ~HubTest() override { solvane::HFClient::setOfflineMode(false); }

    using Env = foundation::environment::ScopedOverride;
    // hub must be declared before registry, because registry is initialised from hub.baseURL() and
    // members are initialised in declaration order.
    LocalHub hub;
    Env registry{"REGISTRY_URL", hub.baseURL()};
    Env modelRegistry{"MODEL_REGISTRY_URL", std::nullopt};
    Env token1{"HF_TOKEN", std::nullopt}, token2{"HUGGING_FACE_HUB_TOKEN", std::nullopt},
        token3{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};
    Env proxy1{"https_proxy", std::nullopt}, proxy2{"http_proxy", std::nullopt};
    FakeRetryClock clock;
    foundation::ScopedTemporaryDirectory tmp;

    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const std::filesystem::path& p, const std::string& content) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    // Gives deterministic bytes for a size and seed: each byte is the top 8 bits of a linear
    // congruential step. The same arguments always give the same content.
    static std::string pattern(std::size_t size, unsigned seed = 1) {
        std::string s(size, '\0');
        unsigned x = seed * 2654435761u + 1;
        for (auto& c : s) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        return s;
    }
};

} // namespace ondrel::test
