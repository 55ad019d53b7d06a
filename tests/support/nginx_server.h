// A real nginx on loopback serving a folder of files over HTTP and HTTPS: a test CA made with the
// openssl command signs the server certificate (localhost and 127.0.0.1). nginx runs in the
// foreground as a PeerProcess with its own configuration in a temporary folder, and is stopped by
// stop() (or the destructor). For the suites of the update paths (packages, settings, firmware).
#pragma once

#include <unistd.h>

#include <string>

#include "tests/support/loopback.h"
#include "tests/support/peer.h"

class NginxServer {
public:
    std::string dir;        // the temporary folder ("/tmp/voduvir-nginx-...")
    std::string www;        // the served folder (dir + "/www")
    uint16_t http = 0, https = 0;
    PeerProcess proc;
    std::string failure;

    ~NginxServer() { stop(); }

    bool start()
    {
        char tmpl[] = "/tmp/voduvir-nginx-XXXXXX";
        if (!mkdtemp(tmpl))
            return fail("mkdtemp");
        dir = tmpl;
        www = dir + "/www";
        const std::string d = dir + "/";
        if (Peer_sh("mkdir -p " + www + " " + d + "tmp") != 0)
            return fail("mkdir");
        Peer_spit(d + "server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        if (Peer_sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=UpdateTestCA -keyout " + d +
                    "ca.key -out " + d + "ca.pem") != 0 ||
            Peer_sh("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d + "server.key -out " + d +
                    "server.csr") != 0 ||
            Peer_sh("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d +
                    "ca.key -CAcreateserial -days 2 -extfile " + d + "server.ext -out " + d + "server.pem") != 0)
            return fail("certificates");
        int hs = Loopback_listen(&http), ss = Loopback_listen(&https);
        close(hs);
        close(ss);
        std::string conf = "master_process off;\ndaemon off;\npid " + d + "nginx.pid;\nerror_log " + d +
                           "error.log info;\nevents { worker_connections 64; }\nhttp {\n  access_log " + d +
                           "access.log;\n  client_body_temp_path " + d + "tmp/body;\n  proxy_temp_path " + d +
                           "tmp/proxy;\n  fastcgi_temp_path " + d + "tmp/fastcgi;\n  uwsgi_temp_path " + d +
                           "tmp/uwsgi;\n  scgi_temp_path " + d + "tmp/scgi;\n  default_type application/octet-stream;\n"
                           "  server {\n    listen 127.0.0.1:" + std::to_string(http) + ";\n    root " + www +
                           ";\n  }\n  server {\n    listen 127.0.0.1:" + std::to_string(https) +
                           " ssl;\n    ssl_certificate " + d + "server.pem;\n    ssl_certificate_key " + d +
                           "server.key;\n    root " + www + ";\n  }\n}\n";
        Peer_spit(d + "nginx.conf", conf);
        const char *bin = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
        // nginx opens all its listening sockets before it serves: one answering port is enough.
        if (!proc.start({bin, "-p", d, "-e", d + "error.log", "-c", d + "nginx.conf"}, http, d + "nginx.out") ||
            !Peer_canConnect(https))
            return fail("nginx did not listen: " + Peer_slurp(d + "error.log"));
        return true;
    }
    bool running() const { return proc.pid > 0; }

    void stop()
    {
        proc.stop();
        if (dir.rfind("/tmp/voduvir-nginx-", 0) == 0)
            Peer_sh("rm -rf '" + dir + "'");
        dir.clear();
    }

    // A file below the served folder (parents made).
    void serve(const std::string &path, const std::string &bytes)
    {
        std::string full = www + "/" + path;
        Peer_sh("mkdir -p '" + full.substr(0, full.rfind('/')) + "'");
        Peer_spit(full, bytes);
    }
    void unserve(const std::string &path) { unlink((www + "/" + path).c_str()); }
    std::string url(bool tls, const std::string &path, const char *host = "127.0.0.1") const
    {
        return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(tls ? https : http) + path;
    }
    std::string ca() const { return Peer_slurp(dir + "/ca.pem"); }

private:
    bool fail(const std::string &what)
    {
        failure = what;
        return false;
    }
};
