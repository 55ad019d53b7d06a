// The calls the HTTP client needs beyond neon's published interface, built on that interface and
// OpenSSL: the resolver hook, the client certificate from PEM certificate plus key, and the CA
// file of a session. See neonext.h for the contract.
#include "comms/neonext.h"

#include "platform/os/sandbox.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <ne_alloc.h>
#include <ne_request.h>
#include <ne_socket.h>
#include <ne_string.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

std::atomic<ne_localgethostbyname_fn> g_resolver{nullptr};

// Key of our per-session record among the session's private values.
const char kSessionKey[] = "voduvir.neonext";

// What a session made by NeExt_createSession keeps for the resolver hook. The address objects
// must live as long as the session (neon keeps the array we hand it).
struct SessionAddrs {
    std::string host;
    unsigned int port = 0;
    bool prepared = false;
    bool failed = false;
    std::vector<ne_inet_addr *> addrs;
};

void freeSessionAddrs(void *userdata)
{
    SessionAddrs *s = static_cast<SessionAddrs *>(userdata);
    for (ne_inet_addr *a : s->addrs)
        ne_iaddr_free(a);
    delete s;
}

void initNeonOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { ne_sock_init(); });
}

} // namespace

void ne_set_localgethostbyname(ne_localgethostbyname_fn fn)
{
    g_resolver.store(fn);
}

ne_session *NeExt_createSession(const char *scheme, const char *host, unsigned int port)
{
    if (!scheme || !host)
        return nullptr;
    initNeonOnce();
    ne_session *sess = ne_session_create(scheme, host, port);
    if (!sess)
        return nullptr;
    SessionAddrs *s = new SessionAddrs;
    s->host = host;
    s->port = port;
    ne_set_session_private(sess, kSessionKey, s);
    ne_hook_destroy_session(sess, freeSessionAddrs, s);
    return sess;
}

int NeExt_prepareRequest(ne_session *sess)
{
    if (!sess)
        return NE_ERROR;
    SessionAddrs *s = static_cast<SessionAddrs *>(ne_get_session_private(sess, kSessionKey));
    if (!s)
        return NE_OK; // not ours: neon resolves as usual
    if (!s->prepared) {
        // Once per session: neon takes an address list only before the first request.
        s->prepared = true;
        ne_localgethostbyname_fn fn = g_resolver.load();
        // Without a hook neon resolves by itself. IPv6 literals ("[::1]") are no host names; the
        // IPv4 hook has nothing to say on them.
        if (fn && s->host.find(':') == std::string::npos) {
            struct hostent *he = fn(s->host.c_str());
            if (he && he->h_addrtype == AF_INET && he->h_length == 4 && he->h_addr_list) {
                for (char **p = he->h_addr_list; *p; ++p) {
                    ne_inet_addr *a = ne_iaddr_make(ne_iaddr_ipv4, reinterpret_cast<unsigned char *>(*p));
                    if (a)
                        s->addrs.push_back(a);
                }
            }
            if (s->addrs.empty())
                s->failed = true;
            else
                ne_set_addrlist2(sess, s->port, const_cast<const ne_inet_addr **>(s->addrs.data()),
                                 s->addrs.size());
        }
    }
    if (s->failed) {
        ne_set_error(sess, "Could not resolve hostname `%s': Host not found", s->host.c_str());
        return NE_LOOKUP;
    }
    return NE_OK;
}

int ne_ssl_set_clicert_ext(ne_session *sess, const ne_ssl_certificate *cert, EVP_PKEY *key)
{
    if (!sess || !cert || !key)
        return -1;
    // neon exports a certificate as base64 of its DER form; OpenSSL takes the DER back.
    char *b64 = ne_ssl_cert_export(cert);
    if (!b64)
        return -1;
    unsigned char *der = nullptr;
    size_t derLen = ne_unbase64(b64, &der);
    ne_free(b64);
    X509 *x509 = nullptr;
    if (der && derLen > 0) {
        const unsigned char *p = der;
        x509 = d2i_X509(nullptr, &p, static_cast<long>(derLen));
    }
    if (der)
        ne_free(der);
    if (!x509)
        return -1;

    // An unencrypted, MAC-less PKCS#12 of the pair; PKCS12_create refuses a key that does not
    // belong to the certificate.
    PKCS12 *p12 = PKCS12_create(nullptr, nullptr, key, x509, nullptr, -1, -1, 0, -1, 0);
    X509_free(x509);
    if (!p12) {
        ERR_clear_error();
        return -1;
    }
    unsigned char *buf = nullptr;
    int len = i2d_PKCS12(p12, &buf);
    PKCS12_free(p12);
    if (len <= 0 || !buf) {
        ERR_clear_error();
        return -1;
    }
    ne_ssl_client_cert *cc = ne_ssl_clicert_import(buf, static_cast<size_t>(len));
    OPENSSL_free(buf);
    if (!cc)
        return -1;
    if (ne_ssl_clicert_encrypted(cc) && ne_ssl_clicert_decrypt(cc, "") != 0) {
        ne_ssl_clicert_free(cc);
        return -1;
    }
    ne_ssl_set_clicert(sess, cc); // neon keeps its own duplicate
    ne_ssl_clicert_free(cc);
    return 0;
}

int NeExt_trustCaFile(ne_session *sess, const char *path)
{
    if (!sess || !path || !*path)
        return 0;
    FILE *f = Sandbox_fopen(path, "r");
    if (!f)
        return 0;
    int count = 0;
    X509 *x509;
    while ((x509 = PEM_read_X509(f, nullptr, nullptr, nullptr)) != nullptr) {
        unsigned char *der = nullptr;
        int len = i2d_X509(x509, &der);
        X509_free(x509);
        if (len <= 0 || !der)
            continue;
        char *b64 = ne_base64(der, static_cast<size_t>(len));
        OPENSSL_free(der);
        ne_ssl_certificate *c = b64 ? ne_ssl_cert_import(b64) : nullptr;
        if (b64)
            ne_free(b64);
        if (c) {
            ne_ssl_trust_cert(sess, c); // duplicated by neon
            ne_ssl_cert_free(c);
            ++count;
        }
    }
    ERR_clear_error(); // the end of the file shows as a PEM "no start line" error
    fclose(f);
    return count;
}
