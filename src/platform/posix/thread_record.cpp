// The per-thread record as a plain thread_local: constant-initialised and
// trivially destructible, so the C++ run time registers nothing with the
// thread's exit. The loader keeps the block with the thread's dynamic TLS
// and frees it without calling into the library, also after the library
// was unloaded; a library loaded again gets a fresh, zeroed block.
#include <type_traits>

#include "platform/platform.h"

namespace dravok::platform {
namespace {

static_assert(std::is_trivially_destructible_v<ThreadRecord>);
constinit thread_local ThreadRecord tlsRecord{};

}  // namespace

ThreadRecord* CurrentThreadRecord() {
    return &tlsRecord;
}

}  // namespace dravok::platform
