// Handing the memory that was freed back to the system.
#ifndef MIRVO_MEMORY_H
#define MIRVO_MEMORY_H

namespace mirvo_core {

// Returns to the system the pages of the C library's heap that hold no
// allocation: true if any were returned.  glibc keeps freed blocks below its
// mapping threshold (which grows to 32 MB as large blocks are freed) in its
// heap, where they stay resident, so a process that frees a large working
// set and then maps new memory holds both.  A no-op elsewhere.
bool release_free_memory();

}  // namespace mirvo_core

#endif
