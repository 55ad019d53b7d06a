// A real OpenSSH sshd on loopback for the suites that speak SFTP: an Ed25519 host key (and a
// second one for a changed-key case), a key-pair user "root" (an ECDSA key in PEM form, a locked
// ECDSA key with the pass phrase "keypass", an Ed25519 key in OpenSSH form, all in
// AuthorizedKeysFile) and a password user "cashier" (password "pa55word", home dir + "/home"),
// the SFTP subsystem in-process, folders "files" (root's) and "ro" under dir.
//
// sshd runs in the foreground in a private mount namespace ("unshare -m") in which /run is a
// fresh tmpfs (for its privilege-separation folder) and /etc/passwd and /etc/shadow are the
// suite's own copies with the password user added, so the machine's user database is never
// changed. It is a PeerProcess bounded by "timeout", stopped by stop() (or the destructor).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/loopback.h"
#include "tests/support/peer.h"

const int kCashierUid = 64123;

struct Sshd {
    std::string dir;
    std::string failure; // set-up failed: a test failure
    std::string skip;    // sshd cannot run on this machine: the suite is skipped with this reason
    uint16_t port = 0;
    PeerProcess proc;

    ~Sshd() { stop(); }

    bool start()
    {
        if (access("/usr/sbin/sshd", X_OK) != 0)
            return fail("/usr/sbin/sshd is not installed (scripts/install-deps installs openssh-server)");
        if (geteuid() != 0 || Peer_sh("unshare -m true") != 0) {
            skip = "sshd needs root and a private mount namespace (unshare -m) for its own user database";
            return false;
        }
        char tmpl[] = "/tmp/voduvir-sshd-XXXXXX";
        if (!mkdtemp(tmpl))
            return fail("mkdtemp");
        dir = tmpl;
        const std::string d = dir + "/";
        chmod(dir.c_str(), 0755);
        if (Peer_sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "host_key") != 0 ||
            Peer_sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "other_host_key") != 0 ||
            Peer_sh("ssh-keygen -q -t ecdsa -b 256 -m PEM -N '' -f " + d + "user_key") != 0 ||
            Peer_sh("ssh-keygen -q -t ecdsa -b 256 -m PEM -N keypass -f " + d + "locked_key") != 0 ||
            Peer_sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "ed_key") != 0)
            return fail("ssh-keygen");
        Peer_spit(d + "authorized_keys", Peer_slurp(d + "user_key.pub") + Peer_slurp(d + "locked_key.pub") +
                                             Peer_slurp(d + "ed_key.pub"));
        std::string hash;
        {
            FILE *p = popen("openssl passwd -6 pa55word", "r");
            char line[256] = {};
            if (!p || !fgets(line, sizeof line, p))
                return fail("openssl passwd");
            pclose(p);
            hash = line;
            hash.erase(hash.find_last_not_of("\r\n") + 1);
        }
        Peer_spit(d + "passwd", Peer_slurp("/etc/passwd") + "cashier:x:" + std::to_string(kCashierUid) + ":" +
                                    std::to_string(kCashierUid) + "::" + d + "home:/bin/sh\n");
        Peer_spit(d + "shadow", Peer_slurp("/etc/shadow") + "cashier:" + hash + ":19000:0:99999:7:::\n");
        chmod((d + "shadow").c_str(), 0600);
        if (Peer_sh("mkdir -p " + d + "home " + d + "ro " + d + "files && chown " + std::to_string(kCashierUid) +
                    " " + d + "home") != 0)
            return fail("folders");
        port = Loopback_freePort();
        Peer_spit(d + "sshd_config", "Port " + std::to_string(port) +
                                         "\nListenAddress 127.0.0.1\n"
                                         "HostKey " + d + "host_key\n"
                                         "PidFile none\nUsePAM no\nPasswordAuthentication yes\n"
                                         "KbdInteractiveAuthentication no\nPermitRootLogin yes\n"
                                         "PubkeyAuthentication yes\nAuthorizedKeysFile " + d + "authorized_keys\n"
                                         "StrictModes no\nSubsystem sftp internal-sftp\nLogLevel VERBOSE\n"
                                         "MaxStartups 100\nMaxAuthTries 10\n");
        std::string script = "mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && mount --bind " + d +
                             "passwd /etc/passwd && mount --bind " + d + "shadow /etc/shadow && exec /usr/sbin/sshd -D -e -f " +
                             d + "sshd_config";
        if (!proc.start({"unshare", "-m", "sh", "-c", script}, port, d + "sshd.log"))
            return fail("sshd did not listen: " + Peer_slurp(d + "sshd.log"));
        return true;
    }
    bool fail(const std::string &what)
    {
        failure = what;
        return false;
    }
    void stop()
    {
        proc.stop();
        if (dir.rfind("/tmp/voduvir-sshd-", 0) == 0)
            Peer_sh("rm -rf '" + dir + "'");
        dir.clear();
    }
    // A known-hosts line for the server on this port with the given public key file.
    std::string knownLine(const std::string &pubFile, uint16_t p) const
    {
        std::string pub = Peer_slurp(dir + "/" + pubFile);
        pub = pub.substr(0, pub.find(' ', pub.find(' ') + 1)); // type and key, no comment
        return "[127.0.0.1]:" + std::to_string(p) + " " + pub + "\n";
    }
};
