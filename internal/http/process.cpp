#include "internal/http/process.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>

#include "internal/utils/cpus.h"

namespace http {

void TuneProcess() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  const size_t cpus = utils::UsableCpus();
  // glibc's allocator only (the server is normally linked with jemalloc, which ignores these;
  // sanitized builds and WRENFOLD_ALLOCATOR=glibc use them).
  // Every thread that allocates would otherwise get a malloc arena of its own; with dozens
  // of workers the freed memory held in those arenas keeps the resident size climbing.
  mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<size_t>(cpus / 4, 2, 4)));
  // Large answers (a feed page can take megabytes) get pages of their own that go back to
  // the system when freed; glibc would otherwise raise this threshold after the first one
  // and keep later ones in the heap, where the memory stays after slow readers go.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
}

}  // namespace http
