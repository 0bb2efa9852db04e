// The final flush of a part file, on two threads of this module: on the program's blocking pool
// it would wait behind list saves and checkpoints, and a finished download would wait with them.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "http/part_file.h"

namespace velloran::transfer_step {

// The module's own threads for what waits on the disk at a transfer's edges.
[[nodiscard]] asio::thread_pool& flush_pool();

// Flushes the part file on the module's own flush threads.
[[nodiscard]] asio::awaitable<void> flush(PartFile& file);

}  // namespace velloran::transfer_step
