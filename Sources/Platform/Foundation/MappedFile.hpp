// A read-only memory mapping of a whole file. Move-only; unmaps when it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace foundation {

class MappedFile {
public:
    MappedFile() = default;
    // Throws std::system_error when the file cannot be opened or mapped, FileReadError (BoundedFile.hpp) when it
    // is not a regular file or holds more than `maxBytes`. An empty file maps to an empty span.
    explicit MappedFile(const std::filesystem::path& path, std::uint64_t maxBytes = UINT64_MAX);
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace foundation
