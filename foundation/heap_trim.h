// Handing the allocator's free memory back to the system after a load has
// gone: freed buffers of a thousand players otherwise stay in the heap's
// arenas for the life of the process.
#pragma once

#include <cstddef>

// When at least min_free bytes of the heap are free and free bytes are no
// fewer than those in use (so not in the middle of a steady load, which
// would fault the pages straight back in), returns the free pages of every
// arena to the system. True when it trimmed.
bool trim_free_heap(size_t min_free = size_t{8} << 20);
