#include "util/random_id.hpp"

#include <cstdio>
#include <cstdlib>
#include <random>

#include <openssl/rand.h>

namespace velmora {

std::string random_id(size_t n) {
    static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    thread_local std::mt19937_64 generator{std::random_device{}()};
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

}  // namespace velmora
