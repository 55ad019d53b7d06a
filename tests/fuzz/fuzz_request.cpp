// Fuzz target: a request as the session loop hands it to the dispatcher (parse, checks, handler),
// with a headless screen and no fiscal module, server or peer behind it.
#include <cstring>

#include "platform/ig/ig.h"
#include "session/proto.h"
#include "session/session.h"
#include "session/startup.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
igUI *g_ui;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz_sandbox();
    Startup_installHooks();
    // every modal form and box ends at its first idle tick: nobody presses a key here
    igSim_setInputMode(IG_INPUT_QUEUE);
    igSim_setIdleLimit(1);
    g_ui = igUI::Init(0x8000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ProtoState *p = Proto_state();
    const size_t n = size < PROTO_BUF_SIZE - 1 ? size : PROTO_BUF_SIZE - 1;
    memcpy(p->buf, data, n);
    p->buf[n] = 0;
    p->fill = (uint32_t)n;
    Proto_dispatch(g_ui);
    return 0;
}
