// Magnetic-stripe reader: opens the terminal's reader, polls it for a swipe and builds the "MSR"
// element of the tracks read, pending until the session attaches it to its answer.
#include "devices/msr.h"

#include "foundation/str.h"
#include "foundation/text.h"
#include "platform/os/os.h"
#include "platform/os/os_devices.h"

#include <cstring>

namespace {

// Keeps two things between calls: whether the reader opened, and at most one detached XML element
// owned here. Msr_poll reports nothing until Msr_open has succeeded. Msr_attachResult hands the
// element over to the answer's tree, while opening or closing the reader deletes one that was not
// collected.
bool g_open;
mxml_node_t *g_pending;

void forgetPending()
{
    if (g_pending)
        mxmlDelete(g_pending);
    g_pending = nullptr;
}

void setIntAttr(mxml_node_t *e, const char *name, int value)
{
    char text[16];
    Str_format(text, sizeof text, "%d", value);
    mxmlElementSetAttr(e, name, text);
}

} // namespace

int Msr_open()
{
    forgetPending();
    g_open = false;
    int rc = OsMsrOpen();
    if (rc == 0) {
        OsMsrReset();
        g_open = true;
    }
    return rc;
}

int Msr_poll()
{
    if (!g_open || OsMsrSwiped() <= 0)
        return 0;
    OsMsrTrack tracks[3];
    memset(tracks, 0, sizeof tracks);
    int rc = OsMsrRead(&tracks[0], &tracks[1], &tracks[2]);

    forgetPending();   // at most one pending element: a newer swipe replaces it
    g_pending = mxmlNewElement(MXML_NO_PARENT, "MSR");
    int result = 1;
    if (rc != 0) {
        setIntAttr(g_pending, "err", rc);
        result = -1;
    } else {
        for (unsigned i = 0; i < 3; i++) {
            const OsMsrTrack &t = tracks[i];
            char name[8];
            Str_format(name, sizeof name, "TRACK%u", i + 1);
            mxml_node_t *e = mxmlNewElement(g_pending, name);
            setIntAttr(e, "err", t.status);
            if (t.length > 0) {
                char raw[sizeof t.data + 1];
                // Cuts the length to the track buffer; raw has one byte more for the terminator
                // that the conversion needs.
                size_t n = (size_t)t.length < sizeof t.data ? (size_t)t.length : sizeof t.data;
                memcpy(raw, t.data, n);
                raw[n] = 0;
                char utf8[520];
                Text_cp1251ToUtf8(raw, utf8, sizeof utf8);
                mxmlNewOpaque(e, utf8);
            }
            // One bad track makes the whole swipe -1, yet the element keeps the data and status of
            // all three.
            if (t.status != 0)
                result = -1;
        }
    }
    OsBeep(result == 1 ? 4 : 1, 200);
    return result;
}

void Msr_attachResult(mxml_node_t *node)
{
    if (!node || !g_pending)
        return;
    mxmlAdd(node, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, g_pending);
    // The tree now owns the element; a pointer kept here would let forgetPending delete a node
    // still in the answer.
    g_pending = nullptr;
}

void Msr_close()
{
    OsMsrClose();
    forgetPending();
    g_open = false;
}
