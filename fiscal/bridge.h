// The fiscal TCP bridge: lets an external cash program on the local network drive the fiscal
// module in the fiscal-core protocol over TCP ("fiscal_proto"). One worker thread relays the
// peer's frames to the fiscal-core service and the service's answers back, handles a few
// commands itself (terminal clock, raw print streams, loading a logo into the receipt header,
// marking-code and key-server answers), and, while no peer command is in progress, drives the
// background exchange of the OFD and OISM workers (the FN is read and written on this thread).
//
// Settings, section "fiscal_proto": "port" (absent or 0: 4000), "ip" (the host to connect to
// when the active profile is in client mode), "peers" (addresses or networks a peer may connect
// from, "a.b.c.d" or "a.b.c.d/n", separated by blanks, commas or semicolons; absent: any) and
// "timeout" (ms or "Ns", default 30000: a pending peer command is reset after it, and a peer
// silent that long is no longer active). The endpoint follows ConnSettings (server or client
// mode, TLS) as they are when it is created; in server mode it listens on the link's address
// and, over TLS, requires a client certificate that the profile's CA file verifies. At most one
// peer is served: while it is active, clients from other addresses are closed at once, and a
// client from its own address replaces it.
//
// What a peer's frame makes the bridge do itself (set the clock, take a print stream or a logo)
// happens only after the fiscal-core service accepted that frame; anything the bridge sends on
// the peer's behalf carries the peer's access password.
//
// Threads: start and stop on the main thread only; the main thread never touches the bridge
// state while the thread runs. Every exchange with the service is made under the fiscal mutex.
#pragma once

class igUI;

enum { FISCAL_BRIDGE_DEFAULT_PORT = 4000 };

// Reads the settings, creates the endpoint, starts the OFD worker (in marking mode also the
// OISM worker and the key-server record) and the bridge thread. 0, or -1 when the endpoint
// cannot be created (box "ОШИБКА" with a UI; no worker is started) or the thread cannot start.
// A bridge that already runs is left as it is (0).
int FiscalBridge_start(igUI *ui);
// Stops a running bridge (view-only notice with a UI): the thread, the peer, the endpoint and
// the OFD (and in marking mode OISM) worker. Nothing happens when it does not run.
void FiscalBridge_stop(igUI *ui);
// The worker started by FiscalBridge_start (pthread entry; not to be called otherwise): one
// pass every 50 ms until the stop semaphore is posted.
void *FiscalBridge_thread(void *);
// 1 while the bridge thread runs.
int FiscalBridge_isRunning();
// The port the bridge uses (valid after a start).
unsigned FiscalBridge_getPort();

// The receipt-header logo as the peer sends it (width x height x 8 bytes: columns left to
// right, each column `height` bytes top to bottom, most significant bit at the top) turned in
// place into a 1-bit Windows bitmap of width*8 x height*8 pixels. Terminal path. 0, or -1 when
// the file is short, cannot be read or written, or a size is 0.
int FiscalBridge_logoToBitmap(const char *path, unsigned width, unsigned height);
