// A fresh sandbox root for each test: a temporary folder set as VODUVIR_ROOT, with the terminal's
// folders laid out, removed again when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <string>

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
