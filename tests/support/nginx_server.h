// A real nginx on loopback serving a folder of files over HTTP and HTTPS: a test CA made with the
// openssl command signs the server certificate (localhost and 127.0.0.1). nginx runs in the
// foreground under "timeout" with its own configuration in a temporary folder, and is stopped by
// stop() (or the destructor). For the suites of the update paths (packages, settings, firmware).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/loopback.h"

class NginxServer {
public:
    std::string dir;        // the temporary folder ("/tmp/voduvir-nginx-...")
    std::string www;        // the served folder (dir + "/www")
    uint16_t http = 0, https = 0;
    pid_t pid = -1;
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
        if (sh("mkdir -p " + www + " " + d + "tmp") != 0)
            return fail("mkdir");
        put(d + "server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        if (sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=UpdateTestCA -keyout " + d +
               "ca.key -out " + d + "ca.pem") != 0 ||
            sh("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d + "server.key -out " + d +
               "server.csr") != 0 ||
            sh("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d +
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
        put(d + "nginx.conf", conf);
        const char *bin = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::string conff = d + "nginx.conf", errlog = d + "error.log";
            execlp("timeout", "timeout", "280", bin, "-p", d.c_str(), "-e", errlog.c_str(), "-c", conff.c_str(),
                   (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            if (canConnect(http) && canConnect(https))
                return true;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return fail("nginx ended: " + slurp(d + "error.log"));
            }
            usleep(50000);
        }
        return fail("nginx did not listen: " + slurp(d + "error.log"));
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (dir.rfind("/tmp/voduvir-nginx-", 0) == 0)
            sh("rm -rf '" + dir + "'");
        dir.clear();
    }

    // A file below the served folder (parents made).
    void serve(const std::string &path, const std::string &bytes)
    {
        std::string full = www + "/" + path;
        sh("mkdir -p '" + full.substr(0, full.rfind('/')) + "'");
        put(full, bytes);
    }
    void unserve(const std::string &path) { unlink((www + "/" + path).c_str()); }
    std::string url(bool tls, const std::string &path, const char *host = "127.0.0.1") const
    {
        return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(tls ? https : http) + path;
    }
    std::string ca() const { return slurp(dir + "/ca.pem"); }

    static int sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }
    static std::string slurp(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    static void put(const std::string &path, const std::string &bytes)
    {
        std::ofstream f(path, std::ios::binary);
        f << bytes;
    }

private:
    bool fail(const std::string &what)
    {
        failure = what;
        return false;
    }
    static bool canConnect(uint16_t port)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        bool ok = connect(fd, (sockaddr *)&sa, sizeof sa) == 0;
        close(fd);
        return ok;
    }
};
