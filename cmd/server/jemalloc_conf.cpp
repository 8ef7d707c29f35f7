// Settings jemalloc reads at its start, before MALLOC_CONF from the environment (which still
// overrides them). Two arenas with per-thread caches: requests are allocated on I/O threads
// and freed on lane threads, and the caches keep that off the arena locks, while few arenas
// and short decay times keep the idle memory of many threads small.
extern "C" {
// NOLINTNEXTLINE: the name is jemalloc's.
extern const char* const malloc_conf;
const char* const malloc_conf = "narenas:2,tcache_max:4096,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
