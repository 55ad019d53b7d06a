// A fresh sandbox root for each test: a temporary folder set as VODUVIR_ROOT, with the terminal's
// folders laid out, removed again when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <string>

// While it lives, no file of this process can grow beyond `bytes` (a write past it fails with
// EFBIG, also for root): the way tests make a file write fail.
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    unsigned long saved_[2];
    void (*savedSignal_)(int);
};

class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Host path of a terminal path ("/data/app/VODUVIR/data/settings.xml").
    std::string hostPath(const std::string &terminalPath) const;
    // Writes or reads a whole file by terminal path.
    void writeFile(const std::string &terminalPath, const std::string &content) const;
    std::string readFile(const std::string &terminalPath) const;
    bool exists(const std::string &terminalPath) const;
    // Permission bits of a file by terminal path (-1 when it is missing).
    int fileMode(const std::string &terminalPath) const;

    std::string root_;
};
