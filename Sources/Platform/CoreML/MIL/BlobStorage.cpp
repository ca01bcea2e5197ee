/*
 * Reads MIL weight blobs from a mapped file or from bytes in memory. Each access first has
 * locate() check the 64-byte record at the given offset against the file size, the declared type
 * and the declared shape. The bytes are then handed back in place (stored), widened into a new
 * tensor (read), or copied in parts through the file (storedRows, readPanelRows). With a mapped
 * file, records and copied values go through copyOut, which reads the file rather than the
 * mapping. Every format or read failure surfaces as an MLModelError of kind malformedModel.
 */
#include "Platform/CoreML/MIL/BlobStorage.hpp"

#include "Platform/CoreML/Float16.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/MappedFile.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <sys/mman.h>
#include <unistd.h>
#include <system_error>
#include <vector>

namespace coreml::mil {

namespace {

struct Code {
    std::uint32_t code;
    DType type;
};
// blobTypeCode searches this table in order; a type missing from it gets code 0, which locate
// rejects as not storable.
constexpr Code kCodes[] = {
    {1, DType::fp16},  {2, DType::fp32},   {3, DType::uint8},  {4, DType::int8},   {5, DType::bf16},
    {6, DType::int16}, {7, DType::uint16}, {8, DType::int4},   {9, DType::uint1},  {10, DType::uint2},
    {11, DType::uint4}, {12, DType::uint3}, {13, DType::uint6}, {14, DType::int32}, {15, DType::uint32},
};

[[noreturn]] void bad(const std::string& file, const std::string& what) {
    throw MLModelError(MLModelError::Kind::malformedModel, what, MLModelError::Context(file));
}

// Reads `bits` bits one at a time from byte bit >> 3, bit bit & 7, so elements are LSB first and
// may straddle a byte boundary (uint3, uint6). With 4-bit elements, element 1 starts at bit 4 and
// is the high nibble of p[0].
std::uint32_t unpackBits(const std::uint8_t* p, std::uint64_t bitPos, int bits) {
    std::uint32_t v = 0;
    for (int b = 0; b < bits; ++b) {
        const std::uint64_t bit = bitPos + static_cast<std::uint64_t>(b);
        v |= static_cast<std::uint32_t>((p[bit >> 3] >> (bit & 7)) & 1u) << b;
    }
    return v;
}

} // namespace

std::uint32_t blobTypeCode(DType dtype) {
    for (const auto& c : kCodes)
        if (c.type == dtype) return c.code;
    return 0;
}

BlobFile::BlobFile(const std::filesystem::path& path, std::string displayName) : name_(std::move(displayName)) {
    std::shared_ptr<foundation::MappedFile> mapped;
    try {
        mapped = std::make_shared<foundation::MappedFile>(path);
    } catch (const std::system_error& e) {
        throw MLModelError(MLModelError::Kind::malformedModel, std::string("cannot read weights: ") + e.what(),
                           MLModelError::Context(name_));
    }
    // bytes_ views the mapping, file_ reads through the file, and owner_ keeps the mapping alive
    // for aliased tensors and StoredBlobs.
    bytes_ = mapped->bytes();
    file_ = mapped.get();
    owner_ = mapped;
    checkHeader();
}

// With no owner and no file, stored() reports mapped = false, and read() never aliases and copies
// straight from the bytes.
BlobFile::BlobFile(std::span<const std::uint8_t> bytes, std::string displayName)
    : bytes_(bytes), name_(std::move(displayName)) {
    checkHeader();
}

// Only the size and the version are checked; the header's count is never used.
void BlobFile::checkHeader() const {
    if (bytes_.size() < sizeof(BlobFileHeader)) bad(name_, "weight file is shorter than its 64-byte header");
    BlobFileHeader h;
    std::memcpy(&h, bytes_.data(), sizeof h);
    if (h.version != 2) bad(name_, "unsupported weight file version " + std::to_string(h.version) + " (expected 2)");
}

const std::uint8_t* BlobFile::locate(std::uint64_t offset, DType dtype, const Shape& shape, std::size_t& size) const {
    const std::string where = " (record at offset " + std::to_string(offset) + ")";
    // offset is compared with the size before it is subtracted, so bytes_.size() - offset cannot
    // wrap. Offsets inside the header are rejected.
    if (offset < sizeof(BlobFileHeader) || offset > bytes_.size() || bytes_.size() - offset < sizeof(BlobRecord))
        bad(name_, "blob record lies outside the file" + where);
    BlobRecord r;
    // The record is copied out rather than cast in place, because offset need not be aligned.
    copyOut(offset, &r, sizeof r);
    if (r.sentinel != kBlobSentinel) bad(name_, "wrong blob sentinel" + where);
    const std::uint32_t expected = blobTypeCode(dtype);
    if (expected == 0)
        bad(name_, "element type " + std::string(dtypeName(dtype)) + " cannot be stored in a weight file" + where);
    if (r.dataType != expected)
        bad(name_, "blob type code " + std::to_string(r.dataType) + " does not match declared " +
                       std::string(dtypeName(dtype)) + where);
    // This is written as a subtraction so that a huge dataOffset + sizeInBytes cannot wrap past
    // the check.
    if (r.dataOffset > bytes_.size() || r.sizeInBytes > bytes_.size() - r.dataOffset)
        bad(name_, "blob data runs past the end of the file" + where);
    // The data range must not intersect the record's bytes [offset, offset + 64); data starting at
    // offset + 64 passes.
    if (r.dataOffset < offset + sizeof(BlobRecord) && r.dataOffset + r.sizeInBytes > offset)
        bad(name_, "blob data overlaps its record" + where);
    const int bits = bitWidth(dtype);
    const std::int64_t n = elementCount(shape);
    // The bit count is rounded up to whole bytes. For example, an int4 blob of shape [3, 5] is 15
    // × 4 = 60 bits, which needs exactly 7 bytes. Any other size is rejected, and paddingBits is
    // not consulted.
    const std::uint64_t needBytes = (static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(bits) + 7) / 8;
    if (r.sizeInBytes != needBytes)
        bad(name_, "blob holds " + std::to_string(r.sizeInBytes) + " bytes, declared shape " + shapeString(shape) +
                       " needs " + std::to_string(needBytes) + where);
    size = static_cast<std::size_t>(r.sizeInBytes);
    return bytes_.data() + r.dataOffset;
}

StoredBlob BlobFile::stored(std::uint64_t offset, DType dtype, const Shape& shape) const {
    StoredBlob b;
    b.data = locate(offset, dtype, shape, b.size);
    b.owner = owner_;
    b.dtype = dtype;
    b.shape = shape;
    b.mapped = owner_ != nullptr;
    return b;
}

void releaseMappedPages(const StoredBlob& blob) {
    if (!blob.mapped || blob.size == 0) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Only pages wholly inside the blob are released, so the edge pages it shares with
    // neighbouring data stay resident. For example, with 4096-byte pages, data at 0x1010 of 0x3000
    // bytes gives begin 0x2000 and end 0x4000, which is two pages.
    const auto begin = (reinterpret_cast<std::uintptr_t>(blob.data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(blob.data) + blob.size) / page * page;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

RowWindow storedRows(const std::shared_ptr<const void>& mapping, const std::uint8_t* rows, std::int64_t rowBytes,
                     std::int64_t n0, std::int64_t n1, std::int64_t c0, std::int64_t c1) {
    // The rows in place are returned without a mapping, for an empty range, or when the rows lie
    // outside the mapping.
    RowWindow window{rows + n0 * rowBytes + c0, rowBytes, n0, c0};
    const auto* file = static_cast<const foundation::MappedFile*>(mapping.get());
    if (!file || n1 <= n0 || c1 <= c0) return window;
    const std::uint8_t* base = file->data();
    if (rows < base || rows + (n1 - 1) * rowBytes + c1 > base + file->size()) return window; // not this mapping's
    const auto from = static_cast<std::uint64_t>(window.at - base);
    // count spans from byte c0 of row n0 to byte c1 of row n1 - 1; width is the number of bytes
    // wanted per row.
    const auto count = static_cast<std::size_t>((n1 - n0 - 1) * rowBytes + (c1 - c0)), width = static_cast<std::size_t>(c1 - c0);
    // One read of the span from the first byte to the last, unless the bytes between the rows' parts would cost more
    // than a read per row (~2.5 us a read here, ~9 KiB of copying).
    const bool each = count - static_cast<std::size_t>(n1 - n0) * width > static_cast<std::size_t>(n1 - n0) * (std::size_t{8} << 10);
    // For example, take 4 rows of 100000 bytes and columns [0, 1000). count is 301000, but only
    // 4000 bytes are wanted. The 297000 bytes between them exceed 4 × 8 KiB, so each row is read
    // on its own into a packed 4000-byte buffer.
    const std::size_t need = each ? static_cast<std::size_t>(n1 - n0) * width : count;
    // The buffer is per thread and only grows, which is why a window stays valid only until this
    // thread's next call. The old buffer is freed before the new one is allocated.
    thread_local std::unique_ptr<std::uint8_t[]> buffer;
    thread_local std::size_t capacity = 0;
    if (capacity < need) {
        buffer.reset();
        buffer.reset(new std::uint8_t[need]);
        capacity = need;
    }
    try {
        if (!each) {
            file->copy(from, buffer.get(), count);
            // A single span read keeps the rows' stride, and because the buffer starts at byte c0
            // of row n0, row() still resolves every byte.
            window.at = buffer.get();
        } else {
            for (std::int64_t n = n0; n < n1; ++n)
                file->copy(from + static_cast<std::uint64_t>((n - n0) * rowBytes), buffer.get() + static_cast<std::size_t>(n - n0) * width, width);
            window.at = buffer.get();
            window.stride = c1 - c0;
        }
    } catch (const std::system_error& e) {
        throw MLModelError(MLModelError::Kind::malformedModel, std::string("cannot read weights: ") + e.what());
    }
    return window;
}

void readPanelRows(const std::shared_ptr<const void>& mapping, const std::uint8_t* rows, const PanelRows& panels,
                   std::int64_t lo, std::int64_t hi,
                   const std::function<void(const RowWindow& window, std::int64_t from, std::int64_t to)>& fill) {
    // count is the number of panels; group is the number of whole panels one part may take, at
    // least one.
    const std::int64_t L = panels.length, count = (panels.N + panels.panelRows - 1) / panels.panelRows;
    const std::int64_t group = mapping ? std::max<std::int64_t>(1, (std::int64_t{512} << 10) / (panels.panelRows * panels.rowBytes))
                                       : count;
    // For example, with L = 100, 16 rows of 4096 bytes per panel and a mapping, group is 8. Then
    // lo = 50, hi = 1000 is read as [50, 100) of panel 0 alone, panels 1 to 8 as [100, 900), and
    // panel 9 as [900, 1000).
    while (lo < hi) {
        const std::int64_t p = std::min(lo / L, count - 1);
        std::int64_t last = p, end = std::min(hi, (p + 1) * L);
        // Only a part that exactly covers panel p may be extended by the whole panels that follow,
        // up to group panels and never past hi.
        const bool whole = lo == p * L && end == (p + 1) * L;
        if (whole)
            while (last + 1 - p < group && (last + 2) * L <= hi) end = (++last + 1) * L;
        // An extended part uses the columns of its first panel for all of its panels.
        const auto [c0, c1] = whole ? panels.columns(p, 0, L) : panels.columns(p, lo - p * L, end - p * L);
        const std::int64_t n0 = p * panels.panelRows, n1 = std::min(panels.N, (last + 1) * panels.panelRows);
        fill(storedRows(mapping, rows, panels.rowBytes, n0, n1, c0, c1), lo, end);
        lo = end;
    }
}

Tensor BlobFile::read(std::uint64_t offset, DType dtype, const Shape& shape) const {
    std::size_t size = 0;
    const std::uint8_t* p = locate(offset, dtype, shape, size);
    const int bits = bitWidth(dtype);
    const auto count = static_cast<std::size_t>(elementCount(shape));

    // fp32 data is aliased only when it is large, float-aligned and in a mapped file. Smaller
    // blobs are copied so their pages stay untouched.
    if (dtype == DType::fp32 && owner_ && reinterpret_cast<std::uintptr_t>(p) % alignof(float) == 0 && size >= kAliasBytes) {
        Tensor t;
        t.dtype = dtype;
        t.shape = shape;
        t.data = std::shared_ptr<void>(owner_, const_cast<std::uint8_t*>(p)); // aliases the mapping
        return t;
    }
    Tensor t = Tensor::make(dtype, shape);
    if (count == 0) return t; // an empty value: no bytes to copy (and no buffer to copy them through)
    const std::uint64_t from = static_cast<std::uint64_t>(p - bytes_.data());
    // 32-bit types are stored at the tensor's own width, so they are copied straight into its
    // storage. locate has already checked that count * 4 equals size.
    if (dtype == DType::fp32 || dtype == DType::int32 || dtype == DType::uint32) {
        copyOut(from, dtype == DType::fp32 ? static_cast<void*>(t.f()) : static_cast<void*>(t.i()), count * 4);
        return t;
    }
    std::vector<std::uint8_t> stored;
    // From a mapped file, narrow data is first copied through the file into a vector, so the
    // conversions below never touch the mapping.
    if (file_) {
        stored.resize(size);
        copyOut(from, stored.data(), size);
        p = stored.data();
    }
    switch (dtype) {
    case DType::fp16: {
        std::vector<std::uint16_t> h(count);
        // The data is copied into a vector of uint16 because p need not be 2-byte aligned.
        std::memcpy(h.data(), p, count * 2);
        halfToFloat(h.data(), t.f(), count);
        break;
    }
    case DType::bf16:
        for (std::size_t k = 0; k < count; ++k) {
            std::uint16_t b;
            std::memcpy(&b, p + 2 * k, 2);
            const std::uint32_t w = static_cast<std::uint32_t>(b) << 16;
            std::memcpy(t.f() + k, &w, 4);
        }
        break;
    case DType::uint8: for (std::size_t k = 0; k < count; ++k) t.i()[k] = p[k]; break;
    case DType::int8: for (std::size_t k = 0; k < count; ++k) t.i()[k] = static_cast<std::int8_t>(p[k]); break;
    case DType::int16:
    case DType::uint16:
        for (std::size_t k = 0; k < count; ++k) {
            std::uint16_t v;
            std::memcpy(&v, p + 2 * k, 2);
            t.i()[k] = dtype == DType::int16 ? static_cast<std::int16_t>(v) : static_cast<std::int32_t>(v);
        }
        break;
    default: { // sub-byte, LSB first
        for (std::size_t k = 0; k < count; ++k) {
            std::uint32_t v = unpackBits(p, static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(bits), bits);
            // Only int4 is sign-extended here: nibble 0xE has bit 3 set and becomes 0xFFFFFFFE,
            // which is -2.
            if (dtype == DType::int4 && (v & 0x8u)) v |= 0xfffffff0u;
            t.i()[k] = static_cast<std::int32_t>(v);
        }
    }
    }
    return t;
}

void BlobFile::copyOut(std::uint64_t offset, void* into, std::size_t count) const {
    if (!file_) {
        std::memcpy(into, bytes_.data() + offset, count);
        return;
    }
    try {
        file_->copy(offset, into, count);
    } catch (const std::system_error& e) {
        bad(name_, std::string("cannot read weights: ") + e.what());
    }
}

} // namespace coreml::mil
