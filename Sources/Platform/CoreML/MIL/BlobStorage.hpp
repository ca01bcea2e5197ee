// Reader of MIL blob storage v2 (weights/*.bin). All integers little-endian.
//   File header, 64 bytes at offset 0:  u32 count | u32 version (= 2) | 7 x u64 reserved
//   Per blob, a 64-byte metadata record (at the offset BLOBFILE names) followed by its data:
//     +0  u32 sentinel 0xDEADBEEF   +4  u32 data type code   +8  u64 size in bytes
//     +16 u64 absolute data offset  +24 u64 padding bits (sub-byte types)   +32 4 x u64 reserved (not checked)
//   Type codes: 1 fp16, 2 fp32, 3 uint8, 4 int8, 5 bf16, 6 int16, 7 uint16, 8 int4, 9 uint1, 10 uint2,
//   11 uint4, 12 uint3, 13 uint6, 14 int32, 15 uint32. Sub-byte elements are packed LSB first.
// Every record is checked against the file (sentinel, type against the declared MIL type, size against the
// declared shape, data range inside the file) before anything is read: model folders come from the network.
#pragma once

#include "Platform/CoreML/MIL/Tensor.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace foundation {
class MappedFile;
}

namespace coreml::mil {

struct BlobRecord {
    std::uint32_t sentinel;
    std::uint32_t dataType;
    std::uint64_t sizeInBytes;
    std::uint64_t dataOffset;
    std::uint64_t paddingBits;
    std::uint64_t reserved[4];
};
static_assert(sizeof(BlobRecord) == 64, "blob metadata record is 64 bytes");

struct BlobFileHeader {
    std::uint32_t count;
    std::uint32_t version;
    std::uint64_t reserved[7];
};
static_assert(sizeof(BlobFileHeader) == 64, "blob file header is 64 bytes");

inline constexpr std::uint32_t kBlobSentinel = 0xDEADBEEFu;

// The bytes of a blob as stored, checked as read() checks them, for kernels that read weights in place.
struct StoredBlob {
    std::shared_ptr<const void> owner; // keeps the bytes alive (null for a file over caller-owned bytes)
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    DType dtype = DType::fp32;
    Shape shape;
    bool mapped = false; // the bytes are a file mapping, whose pages can be given back once copied
};

// Gives the resident pages wholly inside a mapped range back to the file (they are read again if touched).
void releaseMappedPages(const StoredBlob& blob);

// Part of a block of stored rows: byte c of row n of the part at at + (n - n0) * stride + (c - c0).
struct RowWindow {
    const std::uint8_t* at = nullptr;
    std::int64_t stride = 0, n0 = 0, c0 = 0;
    const std::uint8_t* row(std::int64_t n, std::int64_t c) const { return at + (n - n0) * stride + (c - c0); }
};

// Bytes [c0, c1) of rows [n0, n1) of the rows `rowBytes` apart from `rows`. With `mapping` (a mapped blob's owner,
// the file mapping `rows` lie in) they are read through the file into a buffer of the calling thread, valid until
// its next call, and no page of the mapping is touched: each first touch of a mapped page is a page fault, which
// under a hypervisor costs several times reading the same bytes from the page cache. Without, they are the rows in
// place. Throws MLModelError (malformedModel) when the file cannot be read.
RowWindow storedRows(const std::shared_ptr<const void>& mapping, const std::uint8_t* rows, std::int64_t rowBytes,
                     std::int64_t n0, std::int64_t n1, std::int64_t c0, std::int64_t c1);

// How the panels a weight's stored rows are reordered into lie over those rows: panel p is made of rows
// [p * panelRows, min(N, (p + 1) * panelRows)) and holds positions [p * length, (p + 1) * length) of the reordered
// weight (positions in whatever unit its writer counts: elements, 4 KiB units; the last panel may hold fewer).
struct PanelRows {
    std::int64_t N = 0, rowBytes = 0, panelRows = 0, length = 0;
    // The bytes [c0, c1) of its rows that positions [a, b) of panel p are made of (a and b counted from the panel's
    // first position).
    std::function<std::pair<std::int64_t, std::int64_t>(std::int64_t p, std::int64_t a, std::int64_t b)> columns;
};

// Positions [lo, hi) of a weight's panels, their rows read a part at a time (with `mapping`, through the file, as
// storedRows reads them): `fill` gets each part's rows with its positions [from, to), in order. A part is a panel's
// positions alone when the range takes only some of that panel, else whole panels whose rows come to about 512 KiB
// at most (all of them without `mapping`: the rows are then read in place).
void readPanelRows(const std::shared_ptr<const void>& mapping, const std::uint8_t* rows, const PanelRows& panels,
                   std::int64_t lo, std::int64_t hi,
                   const std::function<void(const RowWindow& window, std::int64_t from, std::int64_t to)>& fill);

class BlobFile {
public:
    // Maps the file and checks its header. `displayName` (e.g. "weights/weight.bin") is used in errors.
    BlobFile(const std::filesystem::path& path, std::string displayName);
    // Over bytes in memory (tests, fuzzing); the bytes must outlive the object.
    BlobFile(std::span<const std::uint8_t> bytes, std::string displayName);

    // The blob whose record is at `offset`, as a tensor of `dtype` and `shape` (widened to the interpreter's
    // storage; fp32 blobs of at least kAliasBytes alias the mapping, the others are copied from the file without
    // touching the mapping). Throws MLModelError(malformedModel) naming the file and offset on any mismatch.
    Tensor read(std::uint64_t offset, DType dtype, const Shape& shape) const;

    // The same blob's bytes in place, without widening.
    StoredBlob stored(std::uint64_t offset, DType dtype, const Shape& shape) const;

    const std::string& displayName() const { return name_; }

private:
    void checkHeader() const;
    // Checks the record at `offset` against the declared type and shape; returns its data and size in bytes.
    const std::uint8_t* locate(std::uint64_t offset, DType dtype, const Shape& shape, std::size_t& size) const;
    // Bytes [offset, offset + count) of the file. Records and copied constants are read this way rather than
    // through the mapping: touching the mapping maps pages (whole large page-cache folios at once) around the
    // bytes read, which would keep the weights there resident, and each first touch is a page fault.
    void copyOut(std::uint64_t offset, void* into, std::size_t count) const;

    // fp32 blobs of at least this many bytes are aliased in place rather than copied.
    static constexpr std::size_t kAliasBytes = std::size_t{2} << 20;

    std::shared_ptr<const void> owner_; // keeps the mapping alive for zero-copy fp32 tensors
    const foundation::MappedFile* file_ = nullptr; // the mapped file (null over caller-owned bytes)
    std::span<const std::uint8_t> bytes_;
    std::string name_;
};

// Blob type code of a MIL element type, 0 when the type cannot be stored in a blob.
std::uint32_t blobTypeCode(DType dtype);

} // namespace coreml::mil
