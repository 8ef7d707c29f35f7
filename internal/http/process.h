#pragma once

namespace http {

// Settings of the whole process that serving needs, made once before the engine's threads
// start: the descriptor limit raised to its hard limit (each connection and each database
// connection needs descriptors) and the allocator's arena count and mmap threshold. `main`
// calls it, as do tests that serve an engine in their own process; the engine never does,
// since these settings belong to the process, not to one engine.
void TuneProcess();

}  // namespace http
