// The guard's word lists, in composed form (NFC).
#include "OndrelNemotronCore/LanguageGuard.hpp"

namespace ondrel_nemotron::LanguageGuard {

// Some words appear in more than one spelling, such as हूँ and हूं, because contains compares
// exact NFC strings and folds no variants.
const std::vector<std::string_view>& hindiFunctionWordList() {
    // The vector is built once on the first call, and its string_views point at string literals
    // that live for the whole program, so the returned views never dangle.
    static const std::vector<std::string_view> list = {
    "है", "हैं", "था", "थे", "थी", "हो", "हूँ", "हूं", "का", "की", "के", "को", "में", "से", "पर",
    "और", "नहीं", "कि", "ये", "वो", "यह", "वह", "मैं", "मुझे", "मेरा", "मेरी", "आप", "आपको", "हम",
    "हमें", "तुम", "उन", "उनका", "इस", "उस", "कुछ", "सब", "बहुत", "जो", "तो", "ही", "भी", "क्या",
    "कैसे", "कब", "कहाँ", "कर", "करना", "किया", "रहा", "रही", "रहे", "गया", "गयी", "लिए", "साथ",
    "बाद", "पहले", "अगर", "लेकिन", "या", "जब", "तक", "अपना", "अपने", "वाला", "वाली", "चाहिए",
    "सकता", "सकते", "सकती"};
    return list;
}

// These are English words spelt in Devanagari, and openingRepairReason counts them apart from the
// Hindi list. Nukta and plain variants such as इज़ and इज are both listed.
const std::vector<std::string_view>& englishFunctionWordInDevanagariList() {
    static const std::vector<std::string_view> list = {
    "द", "ऑफ", "एंड", "इज़", "इज", "इन", "ए", "टू", "विथ", "दैट", "दिस", "वी", "यू", "इट", "आई",
    "फॉर", "ऑन", "एट", "एस", "आर", "बी", "हैव", "हाज़", "हैज", "विल", "कैन", "नॉट", "बट", "सो",
    "व्हाट", "वेन", "हाउ", "ऑल", "आउट", "अप", "फ्रॉम", "देर", "दे", "हिज़", "इफ", "एन", "बीन",
    "वास", "वेर", "डू", "डज", "मोर", "मोस्ट", "सम", "वन", "नो", "ओनली", "दैन", "देन", "आस",
    "बिकॉज़", "अबाउट", "वुड", "शुड", "कुड", "देयर", "हिम", "हर", "मी"};
    return list;
}

// Entries are lower-case and carry no punctuation, because shouldKeepEnglishRepair lower-cases and
// trims each candidate word before the lookup; an upper-case entry would never match.
const std::vector<std::string_view>& englishFunctionWordList() {
    static const std::vector<std::string_view> list = {
    "the", "a", "an", "and", "or", "is", "are", "was", "were", "be", "i", "you", "he", "she", "it",
    "we", "they", "me", "my", "this", "that", "these", "those", "to", "of", "in", "on", "at",
    "for", "with", "what", "when", "where", "why", "how", "not", "no", "yes", "do", "does", "did",
    "will", "would", "can", "could", "should", "have", "has", "had"};
    return list;
}

} // namespace ondrel_nemotron::LanguageGuard
