/*
 * Dumps either JSON flavour with the given indent and no ASCII escaping; the replace handler
 * writes each invalid UTF-8 byte as U+FFFD.
 */
#include "Tools/Support/JsonText.hpp"

namespace tools {

std::string jsonText(const nlohmann::json& json, int indent) {
    return json.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string jsonText(const nlohmann::ordered_json& json, int indent) {
    return json.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace tools
