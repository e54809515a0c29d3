// SHA-256 (FIPS 180-4) of a byte string, for content keys that must not grow
// with the content. Uses the CPU's SHA extensions when it has them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vexo::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes) noexcept;

// The portable rounds alone, whatever the CPU offers (for tests of both paths).
Sha256Digest sha256_portable(std::string_view bytes) noexcept;

// Whether the CPU's SHA extensions are in use.
bool sha256_uses_cpu_extensions() noexcept;

}  // namespace vexo::core
