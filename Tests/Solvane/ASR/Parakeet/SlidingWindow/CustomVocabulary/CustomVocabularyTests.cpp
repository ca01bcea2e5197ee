/*
 * Checks the loading of custom vocabulary files in their two forms, lines of "term: alias, alias"
 * and a JSON object with a terms array, and the JSON round trip of CustomVocabularyConfig.
 * loadVocabularyFile picks the form itself, while load and loadFromSimpleFormat each read one form
 * and let file-system and JSON library exceptions through. A file in neither form is refused by
 * loadVocabularyFile with a VocabularyFileError worded for the user. Each case writes its own file
 * through VocabularyFile, and LogCapture shows which warnings sanitization logs.
 */
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.hpp"
#include "Solvane/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

#include "Support/LogCapture.hpp"

#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <system_error>

using solvane::CustomVocabularyConfig;
using solvane::CustomVocabularyContext;
using solvane::CustomVocabularyTerm;
using Level = solvane::AppLogger::Level;
using Strings = std::vector<std::string>;

namespace {

// Each write makes a new numbered file in one temporary folder, so no case overwrites another.
// Binary mode keeps line endings and raw bytes exactly as written.
class VocabularyFile {
  public:
    std::filesystem::path write(const std::string& content) {
        const auto file = dir_.path() / ("vocab" + std::to_string(count_++));
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

  private:
    foundation::ScopedTemporaryDirectory dir_;
    int count_ = 0;
};

std::vector<std::string> texts(const CustomVocabularyContext& context) {
    std::vector<std::string> out;
    for (const auto& term : context.terms)
        out.push_back(term.text());
    return out;
}

const std::string kJson = R"({"terms": [{"text": "Acme"}]})";

} // namespace

TEST(CustomVocabulary, FormDetectionTable) {
    VocabularyFile files;
    struct Case {
        const char* name;
        std::string content;
        Strings expected;
    } cases[] = {
        {"JSON", kJson, {"Acme"}},
        {"JSON after spaces, tabs and line breaks", " \t\r\n\n  " + kJson, {"Acme"}},
        {"JSON after a byte-order mark", "\xEF\xBB\xBF" + kJson, {"Acme"}},
        {"text after a byte-order mark", "\xEF\xBB\xBFZeta\n", {"Zeta"}},
        {"empty file", "", {}},
        {"blank file", " \n\t\r\n", {}},
        {"text", "Rotterdam\n", {"Rotterdam"}},
        {"a brace after other text is text", "x{\n", {"x{"}},
    };
    // Only the first character after whitespace and a byte-order mark decides the form. "{" means
    // JSON, so "x{" is a line of text, and an empty or blank file gives no terms.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto context = CustomVocabularyContext::loadVocabularyFile(files.write(c.content));
        EXPECT_EQ(texts(context), c.expected);
        // Both forms default minTermLength to 3.
        EXPECT_EQ(context.minTermLength, 3);
    }
}

TEST(CustomVocabulary, TextLinesTable) {
    VocabularyFile files;
    struct Case {
        const char* name;
        std::string content;
        std::vector<CustomVocabularyTerm> expected;
    } cases[] = {
        {"comments, aliases and digits",
         "#places\nRotterdam: rdam, r'dam\nPort 42\n",
         {{"Rotterdam", 10.0f, Strings{"rdam", "r'dam"}}, {"Port 42", 10.0f}}},
        {"a colon without aliases", "Acme:\n", {{"Acme", 10.0f}}},
        {"an empty canonical text is skipped", ":foo\n", {}},
        {"later colons belong to the aliases", "a: b: c\n", {{"a", 10.0f, Strings{"b: c"}}}},
        {"empty alias pieces dropped", "x: , ,y ,\n", {{"x", 10.0f, Strings{"y"}}}},
        {"a # inside a line is text", "C# dev\n  # comment\n", {{"C# dev", 10.0f}}},
        {"CR LF, U+2028 and U+0085 break lines",
         "one\r\ntwo\xE2\x80\xA8three\xC2\x85\xE2\x80\x83"
         "four\t\n",
         {{"one", 10.0f}, {"two", 10.0f}, {"three", 10.0f}, {"four", 10.0f}}},
        {"diacritics kept, nothing logged", "caf\u00E9\n", {{"caf\u00E9", 10.0f}}},
    };
    // The text form gives every term weight 10. "#" starts a comment only at the start of a line,
    // after any spaces. Only the first colon splits text from aliases, and alias pieces are
    // trimmed, with empty ones dropped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ondrel::test::LogCapture log;
        const auto context = CustomVocabularyContext::loadFromSimpleFormat(files.write(c.content));
        EXPECT_EQ(context.terms, c.expected);
        EXPECT_TRUE(log.messages().empty());
        // The remaining fields keep their defaults: alpha 0.5, minCtcScore -12, minSimilarity
        // 0.52, minCombinedConfidence 0.54 and minTermLength 3.
        EXPECT_EQ(context, (CustomVocabularyContext{context.terms, 0.5f, -12.0f, 0.52f, 0.54f, 3}));
    }
    // A second line the reader cannot take fails the whole file with std::system_error, even
    // though the first line alone would load.
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(files.write("ok\n\xFF\n")), std::system_error);
}

TEST(CustomVocabulary, JsonCleanUpLogsWarningsThenSkips) {
    VocabularyFile files;
    ondrel::test::LogCapture log;
    const auto context = CustomVocabularyContext::load(files.write(R"({"terms": [
        {"text": "\t"},
        {"text": "  "},
        {"text": "caf\u00e9"},
        {"text": "R2\tD2", "aliases": ["\n", "r2 d2"]},
        {"text": "Acme", "aliases": ["\t"]},
        {"text": "Zed", "aliases": []}
    ]})"));
    // Only control characters are removed. "\t" is left empty and skipped, "  " stays as it is,
    // and "R2\tD2" becomes "R2D2".
    EXPECT_EQ(texts(context), (Strings{"  ", "caf\u00E9", "R2D2", "Acme", "Zed"}));
    EXPECT_EQ(context.terms[2].aliases(), (Strings{"r2 d2"}));
    EXPECT_EQ(context.terms[2].textLowercased(), "r2d2");
    // An alias list that is empty, whether after sanitization or as given, is absent rather than
    // an empty list.
    EXPECT_FALSE(context.terms[3].aliases());
    EXPECT_FALSE(context.terms[4].aliases());
    // JSON terms without a weight have none, unlike the text form's 10.
    EXPECT_FALSE(context.terms[0].weight());

    // A term with several problems gets one warning that lists them, joined by commas. The skip is
    // logged as a warning of its own.
    EXPECT_EQ(
        log.lines(Level::warning),
        (Strings{
            "Term '\t': contains control characters", "Term '\t' is empty after sanitization, skipping",
            "Term 'caf\u00E9': contains diacritics - consider adding ASCII alias",
            "Term 'R2\tD2': contains control characters, contains numbers, contains unusual characters"}));
    for (const auto& message : log.messages())
        EXPECT_EQ(message.category, "CustomVocabulary");
}

TEST(CustomVocabulary, JsonFieldsThresholdsAndClamps) {
    VocabularyFile files;
    const auto context = CustomVocabularyContext::load(files.write(R"({
        "alpha": 0.7, "minCtcScore": -9, "minTermLength": 2, "comment": "unknown keys are ignored",
        "terms": [
            {"text": "High", "minSimilarity": 1.7, "weight": 2.5, "tokenIds": [1, 2], "ctcTokenIds": [3]},
            {"text": "Low", "minSimilarity": -0.3, "extra": true},
            {"text": "None"}
        ]})"));
    EXPECT_EQ(context.alpha, 0.7f);
    EXPECT_EQ(context.minCtcScore, -9.0f);
    // minSimilarity and minCombinedConfidence are not in the file, so they keep 0.52 and 0.54.
    // Unknown keys are ignored at both levels.
    EXPECT_EQ(context.minSimilarity, 0.52f);
    EXPECT_EQ(context.minCombinedConfidence, 0.54f);
    EXPECT_EQ(context.minTermLength, 2);
    EXPECT_EQ(context.terms[0],
              (CustomVocabularyTerm{"High", 2.5f, std::nullopt, std::vector<std::int64_t>{1, 2},
                                    std::vector<std::int64_t>{3}, 1.0f}));
    // Per-term minSimilarity is clamped to 0..1: 1.7 became 1.0 above and -0.3 becomes 0, while an
    // absent value stays absent.
    EXPECT_EQ(context.terms[1].minSimilarity(), 0.0f);
    EXPECT_FALSE(context.terms[2].minSimilarity());

    // Every construction path clamps; NaN becomes 0.
    EXPECT_EQ(CustomVocabularyTerm("x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, NAN)
                  .minSimilarity(),
              0.0f);
    EXPECT_EQ(CustomVocabularyTerm("\xC4\xB0STANBUL").textLowercased(),
              "i\xCC\x87stanbul"); // not Turkish rules
}

TEST(CustomVocabulary, JsonRoundTripOmitsAbsentKeys) {
    CustomVocabularyConfig config;
    config.minSimilarity = 0.52f;
    config.terms = {{"Zed"},
                    {"Acme", 1.5f, Strings{"acme inc"}, std::nullopt, std::vector<std::int64_t>{4, 5}, 0.9f}};
    const auto json = config.toJson();
    // Keys follow insertion order, not the alphabet, so "terms" comes before "minSimilarity".
    // Unset optionals, such as Zed's weight or Acme's tokenIds, are left out.
    EXPECT_EQ(json.dump(), R"({"terms":[{"text":"Zed"},{"text":"Acme","weight":1.5,"aliases":["acme inc"],)"
                           R"("ctcTokenIds":[4,5],"minSimilarity":0.9}],"minSimilarity":0.52})");
    // Parsing the dump gives back an equal config.
    EXPECT_EQ(CustomVocabularyConfig::fromJson(foundation::Json::parse(json.dump())), config);
}

TEST(CustomVocabulary, UnreadableAndMalformedFilesFailWithTheUnderlyingError) {
    VocabularyFile files;
    const auto missing = files.write("").parent_path() / "missing.json";
    // A missing file fails with std::system_error in all three loaders.
    EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(missing), std::system_error);
    EXPECT_THROW(CustomVocabularyContext::load(missing), std::system_error);
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(missing), std::system_error);

    // load lets the JSON library's own errors through: out_of_range for a missing "terms" or
    // "text", type_error for a wrong type, and ParseError for broken text.
    EXPECT_THROW(CustomVocabularyContext::load(files.write(R"({"alpha": 1})")),
                 foundation::Json::out_of_range);
    EXPECT_THROW(CustomVocabularyContext::load(files.write(R"({"terms": [{"weight": 1}]})")),
                 foundation::Json::out_of_range);
    EXPECT_THROW(CustomVocabularyContext::load(files.write(R"({"terms": [{"text": 5}]})")),
                 foundation::Json::type_error);
    EXPECT_THROW(CustomVocabularyContext::load(files.write(R"({"terms": [{"text": "a", "weight": "1"}]})")),
                 foundation::Json::type_error);
    EXPECT_THROW(CustomVocabularyContext::load(files.write("{ nope")), foundation::json::ParseError);
    // An empty terms array is a valid, empty vocabulary.
    EXPECT_TRUE(CustomVocabularyContext::load(files.write(R"({"terms": []})")).terms.empty());
}

// A file in neither form is refused as a whole, naming the file and saying in words what is wrong (never the
// JSON library's own text); JSON-looking text that is not JSON at all stays a line of the text form.
TEST(CustomVocabulary, FilesInNeitherFormAreRefusedInWords) {
    VocabularyFile files;
    const struct {
        const char* content;
        const char* says;
    } refused[] = {
        {R"(["Marigold"])", "it holds a JSON array, not the vocabulary's JSON object"},
        {" \n[{\"text\": \"Marigold\"}]\n", "it holds a JSON array"},
        {"\xEF\xBB\xBF[]", "it holds a JSON array"},
        {R"("Marigold")", "it holds a JSON string"},
        {R"({"x": 1})", "not a vocabulary: \"terms\" is missing"},
        {R"({"terms": "Marigold"})", "not a vocabulary: \"terms\" must be an array, but is string"},
        {R"({"terms": ["Marigold"]})", "not a vocabulary: term 1: must be an object, but is string"},
        {R"({"terms": [{"text": "a"}, {"weight": 2}]})", "not a vocabulary: term 2: \"text\" is missing"},
        {R"({"terms": [], "alpha": "high"})", "not a vocabulary: \"alpha\" must be a number, but is string"},
        {"{\"terms\": [", "it begins with \"{\" but cannot be read as JSON"},
        {"{\"text\": \"a\"}\n{\"text\": \"b\"}\n", "it begins with \"{\" but cannot be read as JSON"},
    };
    // Text starting with "{" is always taken as JSON and refused when it cannot be read. An array
    // or a string is refused only when it parses, which is why "[Marigold" stays text. Terms are
    // numbered from 1 in the messages.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.content);
        const auto file = files.write(c.content);
        try {
            CustomVocabularyContext::loadVocabularyFile(file);
            ADD_FAILURE() << "accepted";
        } catch (const solvane::VocabularyFileError& e) {
            const std::string what = e.what();
            // The message must begin with the file path and a colon, and must suggest the text
            // form. It must contain neither the JSON library's exception text nor the log
            // category.
            EXPECT_EQ(what.rfind(file.string() + ": ", 0), 0u) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
            EXPECT_NE(what.find("lines of \"term: alias, alias\""), std::string::npos) << what;
            EXPECT_EQ(what.find("json.exception"), std::string::npos) << what;
            EXPECT_EQ(what.find("CustomVocabulary"), std::string::npos) << what;
        }
    }
    // Brackets and quotes that do not make JSON are text, as are bare JSON numbers and words.
    const struct {
        const char* content;
        Strings terms;
    } text[] = {
        {"[Marigold\n", {"[Marigold"}},
        {"\"Marigold\n", {"\"Marigold"}},
        {"12345\n", {"12345"}},
        {"null\n", {"null"}},
    };
    for (const auto& c : text) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(texts(CustomVocabularyContext::loadVocabularyFile(files.write(c.content))), c.terms);
    }
}
