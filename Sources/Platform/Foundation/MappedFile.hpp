// A read-only memory mapping of a whole file. Move-only; unmaps when it ends. The file stays open while it is
// mapped, so that parts of it can also be copied without touching the mapping (copy).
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
    // The same over a file already open for reading (one that may have no name), which it takes over: closed
    // on failure too. `name` is what messages call it.
    MappedFile(int fd, const std::filesystem::path& name, std::uint64_t maxBytes = UINT64_MAX);
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

    // Copies bytes [offset, offset + count) of the file into `into` through the file itself, leaving the mapping
    // untouched (no page of it is mapped in). Throws std::system_error when they cannot all be read.
    void copy(std::uint64_t offset, void* into, std::size_t count) const;

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    int fd_ = -1;
};

} // namespace foundation
