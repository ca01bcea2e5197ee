/*
 * Checks the speech post-processing filters, which work on float samples in place: rumble removal,
 * high-frequency smoothing, de-essing and the full chain. They are checked three ways: inputs too
 * short to filter, exact output on small inputs, and the level kept at chosen frequencies. Level
 * is measured as an energy ratio in dB over the second half of one second of sine.
 */
#include "Solvane/TTS/Shared/AudioPostProcessor.hpp"
#include "Support/AudioFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace post = solvane::AudioPostProcessor;
using Samples = std::vector<float>;

namespace {

using Filter = std::function<void(Samples&)>;

// Level change in dB of a filtered sine, measured over its second half (past the filter's settling).
double gainDb(const Filter& filter, double frequency, double sampleRate) {
    // One second of samples, sampleRate of them.
    Samples samples = ondrel::test::sine(frequency, sampleRate, static_cast<std::size_t>(sampleRate), 0.5);
    const Samples original = samples;
    filter(samples);
    double in = 0, out = 0;
    for (std::size_t i = samples.size() / 2; i < samples.size(); ++i) {
        in += double(original[i]) * original[i];
        out += double(samples[i]) * samples[i];
    }
    // Energy ratio: -6 dB is about a quarter of the energy, or half the amplitude.
    return 10.0 * std::log10(out / in);
}

} // namespace

TEST(AudioPostProcessor, ShortInputsAreLeftAlone) {
    // Empty and single-sample inputs come back unchanged from every filter.
    const std::pair<const char*, Filter> filters[] = {
        {"removeRumble", [](Samples& s) { post::removeRumble(s, 24000, 80); }},
        {"smoothHighFrequencies", [](Samples& s) { post::smoothHighFrequencies(s, 24000, 10000); }},
        {"deEss", [](Samples& s) { post::deEss(s, 24000, 6000, -6); }},
        {"applyTtsPostProcessing", [](Samples& s) { post::applyTtsPostProcessing(s, 24000, -6, true); }},
    };
    for (const auto& [name, filter] : filters) {
        for (const Samples& input : {Samples{}, Samples{0.7f}}) {
            Samples samples = input;
            filter(samples);
            EXPECT_EQ(samples, input) << name;
        }
    }
    // De-essing also leaves a two-sample input alone.
    Samples two{0.7f, -0.3f};
    post::deEss(two, 24000, 6000, -6);
    EXPECT_EQ(two, (Samples{0.7f, -0.3f}));
}

TEST(AudioPostProcessor, ExactBehaviourOfTheFilters) {
    Samples constant(6, 0.5f);
    // A constant input is removed entirely after the first sample.
    post::removeRumble(constant, 24000, 80);
    EXPECT_EQ(constant, (Samples{0.5f, 0, 0, 0, 0, 0}))
        << "the first sample stays, the filter starts at rest";

    Samples smoothed{1, 0, 0};
    post::smoothHighFrequencies(smoothed, 24000, 10000);
    // Each output moves toward its input by a. With dt = 1/24000 and RC = 1/(2π·10000), a ≈ 0.724,
    // so an impulse decays to 1 - a ≈ 0.276, then ≈ 0.076.
    const float a = (1.0f / 24000) / (1.0f / 24000 + 1.0f / (6.283185f * 10000));
    EXPECT_EQ(smoothed, (Samples{1, 1 - a, (1 - a) * (1 - a)}));

    Samples noise;
    for (int i = 0; i < 200; ++i)
        noise.push_back(std::sin(float(i) * 1.7f) * 0.8f);
    Samples flat = noise;
    // A de-ess amount of 0 dB leaves the samples unchanged within 1e-5.
    post::deEss(flat, 24000, 6000, 0);
    for (std::size_t i = 0; i < noise.size(); ++i)
        EXPECT_NEAR(flat[i], noise[i], 1e-5f) << i;

    Samples rumble = noise, chain = noise, positive = noise;
    post::removeRumble(rumble, 24000, 80);
    // With the last argument false, the chain gives exactly the rumble filter's output for de-ess
    // amounts of 0 and above.
    post::applyTtsPostProcessing(chain, 24000, 0, false);
    post::applyTtsPostProcessing(positive, 24000, 3, false);
    EXPECT_EQ(chain, rumble);
    EXPECT_EQ(positive, rumble) << "a positive de-ess amount does nothing";
}

TEST(AudioPostProcessor, FrequencyResponse) {
    const auto rumble = [](Samples& s) { post::removeRumble(s, 24000, 80); };
    const auto shelf = [](Samples& s) { post::deEss(s, 48000, 6000, -6); };
    const auto smooth = [](Samples& s) { post::smoothHighFrequencies(s, 24000, 10000); };
    // Rumble removal cuts 30 Hz by more than 7 dB and takes under 0.5 dB from 1 kHz.
    EXPECT_LT(gainDb(rumble, 30, 24000), -7.0) << "30 Hz loses most of its level";
    EXPECT_GT(gainDb(rumble, 1000, 24000), -0.5) << "1 kHz keeps its level";
    // The -6 dB shelf reaches its full cut at 20 kHz and leaves 1 kHz within 0.5 dB.
    EXPECT_NEAR(gainDb(shelf, 20000, 48000), -6.0, 0.5) << "far above the shelf";
    EXPECT_NEAR(gainDb(shelf, 1000, 48000), 0.0, 0.5);
    // Smoothing takes at least 3 dB more from 11 kHz than from 1 kHz.
    EXPECT_LT(gainDb(smooth, 11000, 24000), gainDb(smooth, 1000, 24000) - 3.0);
}
