#include "util/random_id.hpp"

#include <random>

namespace velmora {

std::string random_id(size_t n) {
    static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
    std::string out(n, '0');
    for (char& c : out) c = kAlphabet[pick(generator)];
    return out;
}

}  // namespace velmora
