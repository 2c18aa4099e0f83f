#pragma once
// Streaming SHA-256: feed the bytes in pieces of any size, then take the digest once.
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::string_view bytes);
    // The 32 digest bytes. Ends the stream: update and digest are not called again after it.
    std::string digest();
    // The digest as 64 lower-case hex digits.
    std::string hex_digest();

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

// The 32 digest bytes of one text.
std::string sha256_bytes(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace velmora
