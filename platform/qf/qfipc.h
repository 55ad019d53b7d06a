// The message-queue exchange between the client library and the fiscal-core emulator.
// Two System V queues: requests (to the service, message type 1) and replies (to the client,
// message type = the client's process id). Their keys derive from the sandbox root, so each
// VODUVIR_ROOT has its own service. Shared by platform/qf and platform/qfcore; nothing else
// should include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Request and reply kinds. 0-4 are the raw types of SendRequest / RecvResponse (QF_MSG_...).
enum {
    QFIPC_PRINT = 16,          // raw printer data; reply QF_MSG_PRINTER
    QFIPC_PRINT_BITMAP = 17,   // terminal path; reply QFIPC_RESULT, then QF_MSG_PRINTER (raw)
    QFIPC_PRINT_MODE = 18,     // arg = mode
    QFIPC_PRINT_PARAM = 19,    // 5-byte QF_PRN_PARAM
    QFIPC_SET_HEADER = 20,     // terminal path of the header bitmap
    QFIPC_ACTIVATE = 21,       // arg = tries
    QFIPC_CALL_SERVICE = 22,   // arg = mode
    QFIPC_BYPASS = 23,         // raw bytes to the controller; replies QFIPC_BYPASS (raw)
    QFIPC_RESULT = 31,         // reply: arg = result
};

enum {
    QFIPC_REQUEST_MTYPE = 1,
    QFIPC_DATA_MAX = 8000,
    QFIPC_TAG_SYNC = 0x80000000u,   // set: a synchronous exchange (IO, Print...), else raw
};

struct QfIpcHeader {
    int32_t kind;
    uint32_t tag;      // exchange tag, echoed in the reply
    int32_t pid;       // client process (reply message type)
    int32_t arg;
    int32_t len;       // bytes of data
};

struct QfIpcMsg {
    long mtype;
    QfIpcHeader h;
    uint8_t data[QFIPC_DATA_MAX];
};

// Keys of the request and reply queues for the sandbox root in use.
key_t QfIpc_requestKey();
key_t QfIpc_replyKey();

// Size argument of msgsnd/msgrcv for a message with len data bytes.
inline size_t QfIpc_size(int len) { return sizeof(QfIpcHeader) + (size_t)(len > 0 ? len : 0); }
