#pragma once
// How the program's heap behaves: glibc's malloc settings, set once at start before any thread
// runs. The benchmarks that measure the program's own work set them too, so they count the
// program's costs and not those of glibc's defaults.
namespace velmora {

// Stored values, page messages and stream pieces of several hundred kilobytes come and go all
// the time; with glibc's defaults each one is mapped and unmapped again (and its pages faulted
// in afresh). Keeps them in the heap, and lets a freed top of the heap stay mapped up to a bound,
// so a large peak still goes back to the system.
void set_program_heap_options();

}  // namespace velmora
