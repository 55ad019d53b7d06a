/*
 * Builds a throwaway directory tree and points VODUVIR_ROOT at it, so terminal paths map to host
 * paths by plain prefixing with root_. SetUp fills root_, the file helpers depend on it, and
 * TearDown removes the tree. FileSizeLimit is separate: it changes process-wide state and puts it
 * back on destruction.
 */
#include "tests/support/sandbox_fixture.h"

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include "platform/os/sandbox.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

void SandboxTest::SetUp()
{
    char tmpl[] = "/tmp/voduvir-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("VODUVIR_ROOT", root_.c_str(), 1);
    for (const char *d : {"/data/app/VODUVIR/data", "/data/app/VODUVIR/res", "/data/tmp", "/data/public", "/sim",
                          "/data/opt/lib"})
        ASSERT_EQ(Sandbox_mkdirs(d), 0);
    // The terminal's Bluetooth library, as the built one.
    ASSERT_EQ(symlink(VODUVIR_LIBBT, hostPath("/data/opt/lib/libbt.so").c_str()), 0);
}

void SandboxTest::TearDown()
{
    // The prefix check keeps rm -rf away from anything but a folder made by SetUp; root_ is still
    // empty when mkdtemp failed.
    if (!root_.empty() && root_.rfind("/tmp/voduvir-test-", 0) == 0) {
        std::string cmd = "rm -rf '" + root_ + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << root_;
    }
    unsetenv("VODUVIR_ROOT");
}

std::string SandboxTest::hostPath(const std::string &terminalPath) const
{
    return root_ + terminalPath;
}

void SandboxTest::writeFile(const std::string &terminalPath, const std::string &content) const
{
    std::ofstream f(hostPath(terminalPath), std::ios::binary);
    f << content;
}

std::string SandboxTest::readFile(const std::string &terminalPath) const
{
    std::ifstream f(hostPath(terminalPath), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool SandboxTest::exists(const std::string &terminalPath) const
{
    return access(hostPath(terminalPath).c_str(), F_OK) == 0;
}

int SandboxTest::fileMode(const std::string &terminalPath) const
{
    struct stat st;
    return stat(hostPath(terminalPath).c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

FileSizeLimit::FileSizeLimit(unsigned long bytes)
{
    // By default SIGXFSZ ends the process; ignored, the write returns EFBIG instead.
    savedSignal_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    saved_[0] = old.rlim_cur;
    saved_[1] = old.rlim_max;
    // The hard limit stays as it was, because an unprivileged process could not raise it again in
    // the destructor.
    struct rlimit lim = {bytes, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &lim);
}

FileSizeLimit::~FileSizeLimit()
{
    struct rlimit old = {saved_[0], saved_[1]};
    setrlimit(RLIMIT_FSIZE, &old);
    // Restored after the limit, so the signal's old action is not back while the low limit still
    // holds.
    signal(SIGXFSZ, savedSignal_);
}
