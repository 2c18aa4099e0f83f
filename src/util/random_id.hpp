#pragma once
// Short random ids for stored items ("c_" + 8 characters and the like).
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// n characters, each one of 0-9 and a-z, from a generator of the calling thread.
std::string random_id(size_t n);

// A uniformly distributed number in [0, 1) from a generator of the calling thread (not for secrets).
double random_unit_f64();

// n bytes from the system's secure generator, for nonces and keys that must not be guessed.
// Aborts when the generator fails: there is no safe value to go on with.
std::string secure_random_bytes(size_t n);

// A random UUID (version 4) from the system's secure generator, lower-case 8-4-4-4-12.
std::string new_uuid();
// A time-ordered UUID (version 7): the Unix time in milliseconds, then a 12-bit sequence and 62
// secure random bits. Ids made by this process sort in the order they were made, also within one
// millisecond and when the clock steps back.
std::string new_uuid_v7();
// Two lower-case hexadecimal digits a byte, no separators.
std::string to_hex(std::string_view bytes);

}  // namespace velmora
