// Numbers read from model folders and voice files (parameters, embeddings, voices, styles, initial states)
// must be finite: a NaN or an infinity in such a table makes every later result wrong without any error.
// Loaders check each table once, after parsing it, with `requireFinite`.
#pragma once

#include "Solvane/Shared/SolvaneError.hpp"

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace solvane {

// A numeric table holding a value that is not a finite number; what() names the file.
class NonFiniteValueError : public SolvaneError {
  public:
    NonFiniteValueError(const std::filesystem::path& file, std::string_view table, std::size_t index)
        : SolvaneError(file.string() + ": " + (table.empty() ? std::string("value ") : std::string(table) + " value ") +
                       std::to_string(index) + " is not a finite number"),
          file_(file) {}
    const std::filesystem::path& file() const { return file_; }

  private:
    std::filesystem::path file_;
};

template <typename T>
void requireFinite(std::span<const T> values, const std::filesystem::path& file, std::string_view table = {}) {
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i])) throw NonFiniteValueError(file, table, i);
}

template <typename Container>
void requireFinite(const Container& values, const std::filesystem::path& file, std::string_view table = {}) {
    requireFinite(std::span<const typename Container::value_type>(values.data(), values.size()), file, table);
}

} // namespace solvane
