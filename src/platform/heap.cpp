#include "platform/heap.hpp"

#include <malloc.h>

namespace velmora {

void set_program_heap_options() {
    ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

}  // namespace velmora
