// The terminal's announcement on the local network: while the link is up a worker thread sends a
// small UDP datagram at a fixed interval so that a point-of-sale server can find the terminal.
//
// Settings section "udpservice" (without it nothing is announced):
//   "port"    destination UDP port, default 2000 (0 or empty gives 2000)
//   "ip"      destination IPv4 address, dotted, default 255.255.255.255 (the broadcast option is
//             set for exactly that address); an empty value keeps the address used so far
//   "timeout" interval between datagrams in ms, default 2000; values below 500 give 500
//
// Datagram (at most UDP_ANNOUNCE_MAX bytes), each text followed by one NUL byte, then one more NUL:
//   KKT serial number, terminal serial number (property "ro.fac.sn"), "3.2.2 <build date>",
//   client-mode flag "1" (the terminal connects out) or "0" (it listens).
//
// Threads: Udp_start and Udp_stop run on the main thread; the announcer thread only reads the
// link state, the client-mode flag, the KKT serial number and its own copy of the settings. It is
// stopped by posting its semaphore and joining it.
#pragma once

enum {
    UDP_ANNOUNCE_MAX = 256,
    UDP_DEFAULT_PORT = 2000,
    UDP_DEFAULT_INTERVAL_MS = 2000,
    UDP_MIN_INTERVAL_MS = 500,
};

// Reads the settings, creates the stop semaphore and starts the announcer thread. A thread still
// running from an earlier start is stopped first. Returns -1 without section "udpservice" (no
// thread), otherwise the result of creating the thread (0 = running).
int Udp_start();

// When the thread runs: posts its stop semaphore, joins it and forgets it (it closes its socket on
// the way out). Otherwise nothing. Returns within about 200 ms.
void Udp_stop();

// Builds the datagram and sends it on the UDP socket sock to the configured address and port.
// Returns the result of sendto (bytes sent, or -1).
int Udp_sendAnnounce(int sock);
