#include "util/random_id.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include <openssl/rand.h>

namespace velmora {

namespace {

std::mt19937_64& thread_generator() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator;
}

}  // namespace

double random_unit_f64() { return std::uniform_real_distribution<double>(0.0, 1.0)(thread_generator()); }

std::string random_id(size_t n) {
    static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::mt19937_64& generator = thread_generator();
    std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
    std::string out(n, '0');
    for (char& c : out) c = kAlphabet[pick(generator)];
    return out;
}

std::string secure_random_bytes(size_t n) {
    std::string bytes(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
        std::fputs("the system's secure random generator failed\n", stderr);
        std::abort();
    }
    return bytes;
}

std::string new_uuid() {
    std::string b = secure_random_bytes(16);
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
    const std::string hex = to_hex(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

namespace {

std::string uuid_from_bytes(const std::string& b) {
    const std::string hex = to_hex(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

}  // namespace

std::string new_uuid_v7() {
    // The last time and sequence handed out: a later id never sorts before an earlier one.
    static std::mutex mutex;
    static uint64_t last_ms = 0;
    static uint32_t sequence = 0;
    std::string b = secure_random_bytes(16);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    uint64_t ms;
    uint32_t seq;
    {
        std::lock_guard lock(mutex);
        const uint64_t wall = now > 0 ? static_cast<uint64_t>(now) : 0;
        if (wall > last_ms) {
            last_ms = wall;
            // A random start below half the range leaves room to count up within the millisecond.
            sequence = (static_cast<unsigned char>(b[6]) << 8 | static_cast<unsigned char>(b[7])) & 0x7FF;
        } else if (++sequence > 0xFFF) {
            ++last_ms;  // borrowed from the next millisecond
            sequence = 0;
        }
        ms = last_ms;
        seq = sequence;
    }
    for (int i = 0; i < 6; ++i) b[i] = static_cast<char>((ms >> (8 * (5 - i))) & 0xFF);
    b[6] = static_cast<char>(0x70 | ((seq >> 8) & 0x0F));
    b[7] = static_cast<char>(seq & 0xFF);
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
    return uuid_from_bytes(b);
}

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0F]);
    }
    return out;
}

}  // namespace velmora
