/*
 * Makes version 4 identifiers from the operating system's random source, writes and reads their
 * 36-character hyphenated hexadecimal form, and hashes them for unordered containers.
 */
#include "Platform/Foundation/UUID.hpp"

#include <cstring>
#include <random>

namespace foundation {
namespace {

// Indexed by a nibble value, so the text form is always upper-case.
constexpr char kDigits[] = "0123456789ABCDEF";
constexpr std::size_t kTextLength = 36;

// These text positions match the hyphens uuidString inserts before bytes 4, 6, 8 and 10. Each byte
// takes two characters, so byte 4 starts at character 8, byte 6 at 12 + 1 = 13, byte 8 at 16 + 2 =
// 18 and byte 10 at 20 + 3 = 23.
bool isHyphenAt(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

UUID::UUID() {
    // The operating system's random source; one device per thread, so no lock is needed.
    thread_local std::random_device device;
    // Four 32-bit draws fill the 16 bytes.
    for (std::size_t i = 0; i < bytes_.size(); i += 4) {
        const std::uint32_t word = device();
        std::memcpy(bytes_.data() + i, &word, 4);
    }
    // Only the version and variant bits are fixed: the high nibble of byte 6 becomes 4, and the
    // top two bits of byte 8 become binary 10.
    bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40); // version 4
    bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80); // RFC 4122 variant
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != kTextLength) return std::nullopt;
    Bytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < kTextLength; ++i) {
        if (isHyphenAt(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int value = hexValue(text[i]);
        if (value < 0) return std::nullopt;
        // Each digit shifts into the low nibble of its byte, two digits per byte: "3F" gives 0x03
        // and then 0x3F. Version and variant bits are not checked, so any 32 hex digits in the
        // 8-4-4-4-12 layout parse.
        bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] << 4 | value);
        ++nibble;
    }
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    std::string text;
    text.reserve(kTextLength);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kDigits[bytes_[i] >> 4];
        text += kDigits[bytes_[i] & 0x0F];
    }
    return text;
}

} // namespace foundation

std::size_t std::hash<foundation::UUID>::operator()(const foundation::UUID& uuid) const noexcept {
    // Made identifiers are random, so folding the halves spreads them well enough.
    std::uint64_t high = 0, low = 0;
    std::memcpy(&high, uuid.bytes().data(), 8);
    std::memcpy(&low, uuid.bytes().data() + 8, 8);
    // The low half is multiplied by an odd constant before the xor, so identifiers whose two
    // halves are equal do not all hash to zero.
    return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ull));
}
