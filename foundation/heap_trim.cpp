#include "foundation/heap_trim.h"

#include <malloc.h>

bool trim_free_heap(size_t min_free) {
  const struct mallinfo2 info = mallinfo2();
  // fordblks: free bytes held in the arenas; uordblks: bytes in use (both
  // without the large blocks served by mmap, which go back on free anyway).
  if (info.fordblks < min_free || info.fordblks < info.uordblks) return false;
  malloc_trim(0);
  return true;
}
