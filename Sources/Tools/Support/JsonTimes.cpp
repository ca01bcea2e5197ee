/*
 * Rounds times in place through solvane::millisecondPrecision, walking arrays and objects at any
 * depth.
 */
#include "Tools/Support/JsonTimes.hpp"

#include "Solvane/Shared/NumberFormat.hpp"

#include <algorithm>

namespace tools {

void roundTimes(nlohmann::ordered_json& json, std::initializer_list<std::string_view> keys) {
    if (json.is_array()) {
        for (auto& item : json)
            roundTimes(item, keys);
        return;
    }
    if (!json.is_object()) return;
    for (auto& [key, value] : json.items()) {
        // Only floating-point values under a listed key are rounded; integers are left as they
        // are, and every other value goes down the recursion, where anything but an array or an
        // object returns at once.
        if (value.is_number_float() && std::find(keys.begin(), keys.end(), key) != keys.end())
            value = solvane::millisecondPrecision(value.get<double>());
        else
            roundTimes(value, keys);
    }
}

} // namespace tools
