#pragma once
// Short random ids for stored items ("c_" + 8 characters and the like).
#include <cstddef>
#include <string>

namespace velmora {

// n characters, each one of 0-9 and a-z, from a generator of the calling thread.
std::string random_id(size_t n);

// n bytes from the system's secure generator, for nonces and keys that must not be guessed.
// Aborts when the generator fails: there is no safe value to go on with.
std::string secure_random_bytes(size_t n);

}  // namespace velmora
