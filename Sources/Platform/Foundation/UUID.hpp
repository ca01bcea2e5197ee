// A 128-bit universally unique identifier: random (version 4, RFC 4122 variant) when made, written in the
// upper-case "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" form, read back from that form in either case.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace foundation {

class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // A new random identifier.
    UUID();
    explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

    // The identifier written as 8-4-4-4-12 hexadecimal digits, or nothing for any other text.
    static std::optional<UUID> parse(std::string_view text);

    // The 36-character upper-case text form.
    std::string uuidString() const;
    const Bytes& bytes() const { return bytes_; }

    // Byte order, which is also the order of the text forms.
    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    Bytes bytes_;
};

} // namespace foundation

template <> struct std::hash<foundation::UUID> {
    std::size_t operator()(const foundation::UUID& uuid) const noexcept;
};
