// SHA-256 against the standard's test vectors, and the CPU-extension rounds
// against the portable ones on every tail length.
#include <random>
#include <string>

#include "check.hpp"
#include "core/sha256.hpp"

namespace {

std::string hex(const vexo::core::Sha256Digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

TEST(sha256_standard_vectors) {
    using vexo::core::sha256;
    using vexo::core::sha256_portable;
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        CHECK(hex(sha256(c.input)) == c.digest);
        CHECK(hex(sha256_portable(c.input)) == c.digest);
    }
}

TEST(sha256_both_paths_agree_on_every_length) {
    std::mt19937 rng(7);
    std::string data;
    for (std::size_t len = 0; len < 700; ++len) {
        data.resize(len);
        for (auto& ch : data) ch = static_cast<char>(rng());
        CHECK(vexo::core::sha256(data) == vexo::core::sha256_portable(data));
    }
}
