// The memory functions the sessions hand to nghttp2.
//
// nghttp2 allocates a handful of small objects for every stream (the
// stream, its outgoing frames, copies of the header fields it sends, the
// buffers of the fields it decodes) and frees them when the stream is done.
// Blocks up to a few hundred bytes are rounded to a size class and kept on
// short per-thread free lists, so that a stream costs no trip to malloc
// once a thread has served a few; larger blocks go straight to malloc. A
// block may be freed on another thread than the one that took it (a
// connection on a strand moves between threads); it then joins that
// thread's list. The lists are bounded and emptied with the other
// per-thread caches once a load has gone (see thread_cache.h). With the
// caches switched off no block is kept: each goes to the allocator as it
// is freed, and the count of bytes held stays.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>

namespace dorn::memory {

// The functions for nghttp2_session_*_new3; the table lives as long as the
// process.
nghttp2_mem* session_memory();

// Blocks the calling thread keeps for reuse now (for tests).
std::size_t kept_session_blocks();

// Bytes that the process's sessions hold at this moment, as nghttp2 asked
// for them (blocks kept for reuse are not held). A session's share grows
// with what its streams have open and must return to its level between
// them, however many streams the connection has served.
std::size_t session_memory_held();

}  // namespace dorn::memory
