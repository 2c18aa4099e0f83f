#include "util/random_id.hpp"

#include <cstdio>
#include <cstdlib>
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
