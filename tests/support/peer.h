// Real server programs as test peers: a child process in a process group of its own (so that the
// server's own children go with it), bounded by "timeout", always killed when the holder ends;
// and the small shell and file helpers their set-up needs.
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs a shell command with its output thrown away; its exit status.
inline int Peer_sh(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str());
}

inline std::string Peer_slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void Peer_spit(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

// True when something accepts TCP connections on 127.0.0.1:port.
inline bool Peer_canConnect(uint16_t port)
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

// One server program. start() runs argv under "timeout <lifeSeconds>" with stdout and stderr
// into logPath, and waits until the port accepts connections (or the program ends).
struct PeerProcess {
    pid_t pid = -1;
    std::string log;

    bool start(const std::vector<std::string> &argv, uint16_t port, const std::string &logPath,
               int lifeSeconds = 280)
    {
        log = logPath;
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char *> args;
            std::string life = std::to_string(lifeSeconds);
            args.push_back(const_cast<char *>("timeout"));
            args.push_back(const_cast<char *>(life.c_str()));
            for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp("timeout", args.data());
            _exit(127);
        }
        if (pid < 0)
            return false;
        setpgid(pid, pid);
        for (int i = 0; i < 200; ++i) {
            if (Peer_canConnect(port))
                return true;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            usleep(50000);
        }
        return false;
    }
    void stop()
    {
        if (pid <= 0)
            return;
        kill(-pid, SIGTERM);
        for (int i = 0; i < 40; ++i) {
            // Looked at without reaping: while the leader is unreaped its group id names nobody else.
            siginfo_t info = {};
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid)
                break;
            usleep(50000);
        }
        kill(-pid, SIGKILL); // the server's session children that stayed, or a server that would not go
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~PeerProcess() { stop(); }
};
