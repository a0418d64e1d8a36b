#pragma once
// The daemon's few words with glibc's allocator, in one place, since they are
// process-wide.

#include <malloc.h>

#include <mutex>

namespace validator {

// Scanning makes one 1 MiB string per read of the file. With glibc's default
// policy such blocks are mapped and unmapped one by one, or the heap is
// trimmed back to the system between them, so every new string costs fresh
// zeroed pages: half the throughput went there. Blocks up to 4 MiB come from
// the heap, and a heap keeps up to 4 MiB free at its top (a few such
// strings) before it gives memory back: enough for the streaming, while an
// arena no longer holds tens of MiB after a burst. Set once, when a script
// first loads a module that streams files.
inline void TuneAllocatorForLargeChunks() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
  });
}

// Gives the free memory of every arena back to the system, after a large
// amount was freed at once (a backlog of verdicts delivered). Takes each
// arena's lock in turn: for rare moments, not for every request.
inline void ReturnFreedMemory() { malloc_trim(0); }

}  // namespace validator
