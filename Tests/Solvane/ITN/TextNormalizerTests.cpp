/*
 * Tests TextNormalizer both without and with the native normalization library, which the tests
 * load at run time. The first test runs while the library is absent: it shows that every call
 * passes text through and that rule calls do nothing. It then loads the library and shows that
 * only normalizers built afterwards pick it up. The fixture tests share one loaded library, reset
 * its call log and rules before each test, and afterwards use its counters to check that every
 * returned string was freed exactly once. They also show a sentence pre-pass on text holding
 * certain words, and a result normalizer that drops performance metrics only when the text
 * changes.
 */
#include "Solvane/ITN/TextNormalizer.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace solvane {
namespace {

// The stand-in library, loaded into the global symbol space on first use (and kept for the process).
struct NativeLibrary {
    // RTLD_NOW resolves every symbol at load time. RTLD_GLOBAL makes the nemo_ symbols visible to
    // lookups in the default namespace, like the one the first test makes.
    void* handle = dlopen(NATIVE_NORMALIZER_LIBRARY, RTLD_NOW | RTLD_GLOBAL);

    // Casts the named symbol to the function pointer type Fn; the accessors below call the
    // library's test counters through it.
    template <typename Fn> Fn function(const char* name) const { return reinterpret_cast<Fn>(dlsym(handle, name)); }
    std::string log() const { return function<const char* (*)()>("native_normalizer_log")(); }
    int outstanding() const { return function<int (*)()>("native_normalizer_outstanding")(); }
    int freed() const { return function<int (*)()>("native_normalizer_freed")(); }
    int unknownFrees() const { return function<int (*)()>("native_normalizer_unknown_frees")(); }
    void resetLog() const { function<void (*)()>("native_normalizer_reset_log")(); }
};

// A function-local static loads the library once, on first call, and keeps the handle for the rest
// of the process.
const NativeLibrary& loadNativeLibrary() {
    static const NativeLibrary library;
    return library;
}

TEST(TextNormalizer, WithoutTheLibraryEverythingPassesThrough) {
    // Skips when the library is already in the process, as happens if the fixture tests ran first,
    // because this test needs a normalizer built without it.
    if (dlsym(RTLD_DEFAULT, "nemo_normalize") != nullptr) GTEST_SKIP() << "the library is already loaded";
    const TextNormalizer normalizer;
    EXPECT_FALSE(normalizer.isNativeAvailable());
    const std::string text = "  twenty five  percent\tperiod ";
    EXPECT_EQ(normalizer.normalize(text), text);
    EXPECT_EQ(normalizer.normalizeSentence(text), text);
    EXPECT_EQ(normalizer.normalizeSentence(text, 4), text);
    ASRResult result{text, 0.5f, 1.0, 0.1, std::vector<TokenTiming>{}, ASRPerformanceMetrics{}, std::nullopt,
                     std::nullopt};
    EXPECT_EQ(normalizer.normalize(result), result);
    normalizer.addRule("a", "b");
    normalizer.clearRules();
    EXPECT_EQ(normalizer.ruleCount(), 0);
    EXPECT_FALSE(normalizer.removeRule("a"));
    EXPECT_FALSE(normalizer.version());
    EXPECT_EQ(&TextNormalizer::shared(), &TextNormalizer::shared());

    // A library loaded afterwards is seen by normalisers made afterwards.
    ASSERT_NE(loadNativeLibrary().handle, nullptr) << dlerror();
    // Availability is fixed when a normalizer is constructed, so the earlier instance still
    // reports false.
    EXPECT_TRUE(TextNormalizer().isNativeAvailable());
    EXPECT_FALSE(normalizer.isNativeAvailable());
}

class TextNormalizerWithLibrary : public ::testing::Test {
protected:
    // Rules live in the library and persist between tests, so each test starts with no rules and
    // an empty log.
    void SetUp() override {
        ASSERT_NE(library.handle, nullptr) << dlerror();
        library.resetLog();
        normalizer.clearRules();
    }
    // outstanding counts strings handed out and not yet freed, and unknownFrees counts frees of
    // pointers the library never handed out.
    void TearDown() override {
        EXPECT_EQ(library.outstanding(), 0) << "a returned string was not freed";
        EXPECT_EQ(library.unknownFrees(), 0) << "a string was freed twice or was not the library's";
    }
    const NativeLibrary& library = loadNativeLibrary();
    const TextNormalizer normalizer;
};

TEST_F(TextNormalizerWithLibrary, CallsAndAmbiguousWordPrepass) {
    ASSERT_TRUE(normalizer.isNativeAvailable());
    const int freedBefore = library.freed();
    EXPECT_EQ(normalizer.normalize("twenty five percent  off"), "25%  off");
    // Sentence calls on text containing words such as percent, period or dot collapse runs of
    // spaces and trim the ends before the call. Tabs stay, and text without such words reaches the
    // library unchanged.
    EXPECT_EQ(normalizer.normalizeSentence("  it is twenty five  percent "), "it is 25%");
    EXPECT_EQ(normalizer.normalizeSentence("no  ambiguous words "), "no  ambiguous words ");
    EXPECT_EQ(normalizer.normalizeSentence("a\tx  Period  b", 3), "a\tx Period b");
    // A text starting with "null" makes the library return null, and the normalizer then returns
    // its pre-passed input.
    EXPECT_EQ(normalizer.normalizeSentence("null  dot"), "null dot") << "a null result returns the pre-passed text";
    EXPECT_EQ(library.log(), "normalize(twenty five percent  off);"
                             "sentence(it is twenty five percent);"
                             "sentence(no  ambiguous words );"
                             "span3:maxSpan(a\tx Period b);"
                             "sentence(null dot);");
    // Five library calls with one null result leave four strings to free.
    EXPECT_EQ(library.freed() - freedBefore, 4);
    EXPECT_EQ(normalizer.version(), "test-normalizer 1.0");
    EXPECT_EQ(&TextNormalizer::shared(), &TextNormalizer::shared());
}

TEST_F(TextNormalizerWithLibrary, RulesLiveInTheLibrary) {
    normalizer.addRule("at sign", "@");
    // A second normalizer's rule lands in the same library store, so the first normalizer counts
    // two rules.
    TextNormalizer().addRule("hash tag", "#");
    EXPECT_EQ(normalizer.ruleCount(), 2);
    EXPECT_EQ(normalizer.normalize("mail at sign home"), "mail @ home");
    EXPECT_TRUE(normalizer.removeRule("at sign"));
    EXPECT_FALSE(normalizer.removeRule("at sign"));
    EXPECT_EQ(normalizer.ruleCount(), 1);
    normalizer.clearRules();
    EXPECT_EQ(normalizer.ruleCount(), 0);
}

TEST_F(TextNormalizerWithLibrary, ResultKeepsItsMetricsOnlyWhenUnchanged) {
    const std::vector<TokenTiming> timings{TokenTiming{"\u2581five", 5, 0.0, 0.08, 0.9f}};
    const ASRResult unchanged{"hello  world", 0.8f, 2.0, 0.2, timings, ASRPerformanceMetrics{}, std::nullopt,
                              std::vector<std::string>{"x"}};
    // Unchanged text returns the result as it was, metrics included.
    EXPECT_EQ(normalizer.normalize(unchanged), unchanged);

    ASRResult expected{"it is 25%", 0.8f, 2.0, 0.2, timings, std::nullopt, std::vector<std::string>{"d"},
                       std::vector<std::string>{"x"}};
    ASRResult input = expected;
    input.text = "it is twenty five  percent";
    input.performanceMetrics = ASRPerformanceMetrics{};
    // Changed text replaces the text and clears performanceMetrics, while every other field is
    // kept.
    EXPECT_EQ(normalizer.normalize(input), expected);
}

} // namespace
} // namespace solvane
