// A real vsftpd on loopback for the suites that speak FTP: plain FTP with a multi-line greeting
// and a checked anonymous password (an anonymous root of its own with a writable "pub" folder),
// and implicit FTPS requiring a client certificate, plus FTPS servers with an expired and with a
// wrong-name certificate (certificates of a test CA made with the openssl command). Each vsftpd
// runs in the foreground as a PeerProcess with its own configuration in a temporary folder, and
// is stopped by stop() (or the destructor).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "tests/support/loopback.h"
#include "tests/support/peer.h"

// A run of free ports for vsftpd's passive range: `count` ports in a row that are free now.
inline uint16_t Vsftpd_freePortRun(int count)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        uint16_t base = static_cast<uint16_t>(30000 + (std::random_device()() % 25000));
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(static_cast<uint16_t>(base + i));
            ok = bind(fd, (sockaddr *)&sa, sizeof sa) == 0;
            close(fd);
        }
        if (ok)
            return base;
    }
    return 0;
}

// The vsftpd instances: plain FTP, implicit FTPS requiring a client certificate, and FTPS servers
// with an expired and with a wrong-name certificate. Files under dir + "/root" are served
// (readable by all); "pub" below it takes uploads. Anonymous log-in with the password
// "terminal@shop" (any other is refused with 530).
struct Vsftpd {
    std::string dir;
    std::string failure; // set-up failed: a test failure
    std::string skip;    // vsftpd cannot run for this user: the suite is skipped with this reason
    uint16_t plain = 0, ftps = 0, expired = 0, wrongName = 0;
    PeerProcess procs[4];

    ~Vsftpd() { stop(); }

    bool fail(const std::string &what)
    {
        failure = what;
        return false;
    }

    bool start()
    {
        if (access("/usr/sbin/vsftpd", X_OK) != 0)
            return fail("/usr/sbin/vsftpd is not installed (scripts/install-deps installs it)");
        if (geteuid() != 0) {
            skip = "vsftpd's anonymous chroot needs root (the suite runs as root here and in CI)";
            return false;
        }
        char tmpl[] = "/tmp/voduvir-vsftpd-XXXXXX";
        if (!mkdtemp(tmpl))
            return fail("mkdtemp");
        dir = tmpl;
        const std::string d = dir + "/";
        chmod(dir.c_str(), 0755);
        // The anonymous root is not writable by the ftp user; its "pub" folder is.
        if (Peer_sh("mkdir -p " + d + "root/pub " + d + "empty && chown ftp " + d + "root/pub") != 0)
            return fail("folders");
        auto req = [&](const std::string &name, const std::string &cn) {
            return Peer_sh("openssl req -newkey rsa:2048 -nodes -subj /CN=" + cn + " -keyout " + d + name +
                           ".key -out " + d + name + ".csr");
        };
        auto sign = [&](const std::string &name, const std::string &ext, const std::string &days) {
            Peer_spit(d + name + ".ext", ext + "\n");
            return Peer_sh("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d +
                           "ca.key -CAcreateserial -days " + days + " -extfile " + d + name + ".ext -out " +
                           d + name + ".pem");
        };
        if (Peer_sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA -keyout " + d +
                    "ca.key -out " + d + "ca.pem") != 0 ||
            Peer_sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=OtherCA -keyout " + d +
                    "other.key -out " + d + "other.pem") != 0 ||
            req("server", "localhost") != 0 ||
            sign("server", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth", "2") != 0 ||
            req("expired", "localhost") != 0 ||
            sign("expired", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth", "-1") != 0 ||
            req("elsewhere", "elsewhere.test") != 0 ||
            sign("elsewhere", "subjectAltName=DNS:elsewhere.test\nextendedKeyUsage=serverAuth", "2") != 0 ||
            req("client", "Terminal") != 0 || sign("client", "extendedKeyUsage=clientAuth", "2") != 0 ||
            Peer_sh("openssl crl2pkcs7 -nocrl -certfile " + d + "ca.pem -out " + d + "ca.p7b") != 0)
            return fail("certificates");

        Peer_spit(d + "banner", "Welcome to the test server.\nSecond line of the greeting.\n");
        Peer_spit(d + "passwords", "terminal@shop\n");
        plain = Loopback_freePort();
        ftps = Loopback_freePort();
        expired = Loopback_freePort();
        wrongName = Loopback_freePort();
        const char *names[] = {"plain", "ftps", "expired", "wrongname"};
        uint16_t ports[] = {plain, ftps, expired, wrongName};
        const char *certs[] = {"", "server", "expired", "elsewhere"};
        for (int i = 0; i < 4; ++i) {
            uint16_t pasv = Vsftpd_freePortRun(20);
            if (!pasv)
                return fail("no passive port range");
            std::string conf =
                "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
                "listen_port=" + std::to_string(ports[i]) + "\n"
                "background=NO\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
                "anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=NO\n"
                "secure_email_list_enable=YES\nemail_password_file=" + d + "passwords\n"
                "anon_root=" + d + "root\nwrite_enable=YES\nanon_upload_enable=YES\n"
                "anon_mkdir_write_enable=YES\nanon_other_write_enable=YES\nanon_umask=022\n"
                "secure_chroot_dir=" + d + "empty\n"
                "pasv_enable=YES\npasv_min_port=" + std::to_string(pasv) + "\n"
                "pasv_max_port=" + std::to_string(pasv + 19) + "\n"
                "banner_file=" + d + "banner\n"
                "vsftpd_log_file=" + d + names[i] + ".xfer\nxferlog_enable=YES\n"
                "max_per_ip=0\nmax_clients=0\nuse_localtime=NO\n";
            if (*certs[i])
                conf += std::string("ssl_enable=YES\nimplicit_ssl=YES\nallow_anon_ssl=YES\n"
                                    "force_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
                                    "require_ssl_reuse=YES\nssl_tlsv1=YES\nssl_sslv2=NO\nssl_sslv3=NO\n"
                                    "rsa_cert_file=") + d + certs[i] + ".pem\n"
                        "rsa_private_key_file=" + d + certs[i] + ".key\n"
                        "require_cert=YES\nvalidate_cert=YES\nca_certs_file=" + d + "ca.pem\n"
                        "debug_ssl=YES\n";
            std::string confPath = d + names[i] + ".conf";
            Peer_spit(confPath, conf);
            chmod(confPath.c_str(), 0600);
            if (!procs[i].start({"/usr/sbin/vsftpd", confPath}, ports[i], d + names[i] + ".log"))
                return fail(std::string("vsftpd ") + names[i] + " did not listen: " +
                            Peer_slurp(d + names[i] + ".log"));
        }
        return true;
    }

    void stop()
    {
        for (PeerProcess &p : procs)
            p.stop();
        if (dir.rfind("/tmp/voduvir-vsftpd-", 0) == 0)
            Peer_sh("rm -rf '" + dir + "'");
        dir.clear();
    }
};
