// Our thin layer over neon's published interface and OpenSSL: the calls the HTTP client needs that
// neon itself does not offer. Not a copy or a patch of neon; everything here goes through neon's
// public functions.
//
//   - The process-wide resolver hook (ne_set_localgethostbyname, declared in comms/ne_ext.h):
//     sessions made with NeExt_createSession resolve their host through the hook before their
//     first request and hand the IPv4 addresses to neon (ne_set_addrlist2).
//   - ne_ssl_set_clicert_ext: a client certificate from a PEM certificate plus a separately
//     loaded OpenSSL private key (wrapped into an in-memory PKCS#12 for neon's own import).
//   - NeExt_trustCaFile: what loading a CA file into the session's TLS context achieves: every
//     certificate of a PEM file becomes a trusted anchor of the session (ne_ssl_trust_cert).
//
// Threads: a session is used by one thread at a time; the hook may be installed from the main
// thread while other threads resolve (it is read atomically).
#pragma once

#include <ne_session.h>
#include <ne_ssl.h>

#include "comms/ne_ext.h"

typedef struct evp_pkey_st EVP_PKEY;

// ne_session_create for (scheme, host, port) that also takes part in the resolver hook (see
// NeExt_prepareRequest). Initialises neon's socket layer once per process. The session is
// destroyed with ne_session_destroy as usual. Null when neon gives none.
ne_session *NeExt_createSession(const char *scheme, const char *host, unsigned int port);

// To be called before each request of a session made by NeExt_createSession is created. The
// first call resolves the host through the installed hook (when one is installed and the host is
// no IPv6 literal) and makes the entry's IPv4 addresses the session's address list; without a
// hook neon resolves the name itself. Returns NE_OK, or NE_LOOKUP with the session's error text
// set when the hook knew no address for the host (then every later call fails the same way).
int NeExt_prepareRequest(ne_session *sess);

// The session's TLS client certificate from a certificate (as read by ne_ssl_cert_read) and its
// private key; neither is taken over: both are copied, and the caller frees its own right after
// the call. Every connection of the session then presents that certificate with that key.
// Returns 0, or -1 when the pair cannot be made into a client certificate (a key that does not
// belong to the certificate among them); the session is then left as it was.
int ne_ssl_set_clicert_ext(ne_session *sess, const ne_ssl_certificate *cert, EVP_PKEY *key);

// Trusts, for the session's server verification, every certificate of the PEM file at the
// terminal path (opened through the sandbox). Returns the number of certificates taken: 0 when
// the file is missing, unreadable or holds none (the session then gains no anchors and a
// server chain that needs them fails verification at the first request). No effect on a
// session without TLS.
int NeExt_trustCaFile(ne_session *sess, const char *path);
