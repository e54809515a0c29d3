/*
 * Computes SHA-256 digests and chooses once, at load time, between a portable block function and
 * one built on the x86 SHA instructions. Both block functions take the eight-word state and a run
 * of whole 64-byte blocks and update the state in place. That lets hash_with feed the body of the
 * input and then the padded tail through the same function pointer. sha256 always goes through the
 * chosen kBlocks, while sha256_portable bypasses it so both paths can be compared on the same
 * input.
 */
#include "core/sha256.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Only x86 builds define this; elsewhere every #if block below drops out and only the portable
// path exists.
#define VEXO_SHA_X86 1
#endif

namespace vexo::core {

namespace {

alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

using BlockFn = void (*)(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) noexcept;

// n must lie in 1..31, since 0 would shift by 32, which is undefined for a 32-bit value; every
// call here passes a constant in that range.
inline std::uint32_t rotr(std::uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Expands each block's 16 big-endian words into a 64-word schedule, runs 64 rounds on working
// copies, then adds them into state; with blocks of 0 the state is left unchanged.
void blocks_portable(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks) noexcept {
    std::uint32_t w[64];
    for (; blocks > 0; --blocks, data += 64) {
        for (int t = 0; t < 16; ++t) w[t] = load_be32(data + 4 * t);
        for (int t = 16; t < 64; ++t) {
            const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            const std::uint32_t t1 =
                h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if VEXO_SHA_X86
// The SHA extensions keep the state as the lane pairs ABEF and CDGH and run two
// rounds per instruction; the message schedule takes two instructions per four words.
__attribute__((target("sha,sse4.1,ssse3"))) void blocks_x86(std::uint32_t* state, const std::uint8_t* data,
                                                            std::size_t blocks) noexcept {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // Loads the state as ABCD and EFGH, then rearranges it into the lane pairs the rounds
    // instruction expects.
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef = state0;
        const __m128i cdgh = state1;
        __m128i w[4];
        // Each of the 16 steps covers four rounds. Steps 0 to 3 load message words; later steps
        // derive the next four schedule words from the four held in w, which serves as a ring
        // indexed by g & 3.
        for (int g = 0; g < 16; ++g) {
            __m128i& cur = w[g & 3];
            if (g < 4) {
                cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byte_swap);
            } else {
                const __m128i prev1 = w[(g + 3) & 3];
                const __m128i prev2 = w[(g + 2) & 3];
                cur = _mm_sha256msg2_epu32(
                    _mm_add_epi32(_mm_sha256msg1_epu32(cur, w[(g + 1) & 3]), _mm_alignr_epi8(prev1, prev2, 4)), prev1);
            }
            // kRound is 16-byte aligned, so the aligned load at 4 * g is valid; each rnds2 uses
            // the low two words of msg, and the 0x0E shuffle moves the upper two down for the next
            // pair of rounds.
            __m128i msg = _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
        }
        // Adding the saved values is the per-block feed-forward, matching state[i] += in the
        // portable path.
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }

    // Undoes the opening shuffle, so state is stored in the plain A..H order that hash_with reads.
    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

// blocks_x86 is compiled for SSSE3, SSE4.1 and SHA, so all three are required. CPUID leaf 1 ECX
// reports the first two and leaf 7 subleaf 0 EBX reports SHA, and a failed query counts as absent.
bool cpu_has_sha() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9);
    const bool sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = b & (1u << 29);
    return ssse3 && sse41 && sha;
}
#endif

BlockFn pick_blocks() noexcept {
#if VEXO_SHA_X86
    if (cpu_has_sha()) return blocks_x86;
#endif
    return blocks_portable;
}

// Set during static initialization, so the CPU check runs once per process and every later call
// reads a fixed pointer.
const BlockFn kBlocks = pick_blocks();

Sha256Digest hash_with(BlockFn blocks, std::string_view bytes) noexcept {
    std::uint32_t state[8];
    std::memcpy(state, kInitial, sizeof state);
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t whole = bytes.size() / 64;
    if (whole > 0) blocks(state, p, whole);
    // The tail, the 0x80 marker and the bit length fill one or two last blocks.
    std::uint8_t last[128] = {};
    const std::size_t rest = bytes.size() % 64;
    if (rest > 0) std::memcpy(last, p + whole * 64, rest);
    last[rest] = 0x80;
    // rest is at most 63, so the marker always fits. For example, a 55-byte tail takes one block
    // with the length in bytes 56..63, while a 56-byte tail puts the marker at byte 56 and needs a
    // second block, ending at byte 127.
    const std::size_t tail_blocks = rest < 56 ? 1 : 2;
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
    // Writes the bit count big-endian into the last eight bytes of the final tail block, and the
    // zeroed array supplies the padding between the marker and the length.
    for (int i = 0; i < 8; ++i) last[tail_blocks * 64 - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    blocks(state, last, tail_blocks);
    Sha256Digest out;
    // The digest bytes are the state words in order, each written most significant byte first.
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(state[i] >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(state[i] >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(state[i] >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(state[i]);
    }
    return out;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) noexcept { return hash_with(kBlocks, bytes); }

Sha256Digest sha256_portable(std::string_view bytes) noexcept { return hash_with(blocks_portable, bytes); }

// True only when pick_blocks chose the x86 function.
bool sha256_uses_cpu_extensions() noexcept { return kBlocks != blocks_portable; }

}  // namespace vexo::core
