// Queue keys of the fiscal-core service, derived from the sandbox root (see qfipc.h).
#include "platform/qf/qfipc.h"

#include <cstring>

#include "platform/os/sandbox.h"

namespace {

key_t baseKey()
{
    const char *root = Sandbox_root();
    size_t n = root ? strlen(root) : 0;
    while (n > 1 && root[n - 1] == '/')
        n--;
    if (n == 0)
        return (key_t)0x51463830;
    uint32_t h = 2166136261u;   // FNV-1a
    for (size_t i = 0; i < n; i++) {
        h ^= (uint8_t)root[i];
        h *= 16777619u;
    }
    return (key_t)(0x52000000u | (h & 0x00FFFFFEu));
}

}  // namespace

key_t QfIpc_requestKey() { return baseKey(); }
key_t QfIpc_replyKey() { return baseKey() + 1; }
