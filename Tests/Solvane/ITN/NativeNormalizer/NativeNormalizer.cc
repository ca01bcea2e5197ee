// A stand-in for the native normalisation library, loaded by the TextNormalizer tests: a rule store, one
// real rewrite ("twenty five percent" to "25%"), a log of the calls and the strings it handed out, so the
// tests can see what reached the library and that every returned string came back exactly once.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

struct State {
    std::map<std::string, std::string> rules;
    std::string log;
    std::set<char*> handedOut;
    int freed = 0;
    int unknownFrees = 0;
};

State& state() {
    static State s;
    return s;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

char* handOut(const char* name, const char* input) {
    state().log += std::string(name) + "(" + input + ");";
    std::string text = input;
    if (text.starts_with("null")) return nullptr; // a text the library cannot handle
    replaceAll(text, "twenty five percent", "25%");
    for (const auto& [spoken, written] : state().rules)
        replaceAll(text, spoken, written);
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    state().handedOut.insert(copy);
    return copy;
}

} // namespace

extern "C" {

char* nemo_normalize(const char* input) { return handOut("normalize", input); }
char* nemo_normalize_sentence(const char* input) { return handOut("sentence", input); }
char* nemo_normalize_sentence_with_max_span(const char* input, std::uint32_t maxSpan) {
    state().log += "span" + std::to_string(maxSpan) + ":";
    return handOut("maxSpan", input);
}
void nemo_free_string(char* text) {
    if (state().handedOut.erase(text) == 0) {
        ++state().unknownFrees;
        return;
    }
    ++state().freed;
    std::free(text);
}
void nemo_add_rule(const char* spoken, const char* written) { state().rules[spoken] = written; }
std::int32_t nemo_remove_rule(const char* spoken) { return state().rules.erase(spoken) > 0 ? 1 : 0; }
void nemo_clear_rules() { state().rules.clear(); }
std::uint32_t nemo_rule_count() { return static_cast<std::uint32_t>(state().rules.size()); }
const char* nemo_version() { return "test-normalizer 1.0"; }

// For the tests: the call log since the last reset, and the strings outstanding, freed and wrongly freed.
const char* native_normalizer_log() { return state().log.c_str(); }
int native_normalizer_outstanding() { return static_cast<int>(state().handedOut.size()); }
int native_normalizer_freed() { return state().freed; }
int native_normalizer_unknown_frees() { return state().unknownFrees; }
void native_normalizer_reset_log() { state().log.clear(); }
}
