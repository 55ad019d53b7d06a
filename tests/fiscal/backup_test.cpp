// The controller settings backup "kfn_saved_sets" against the emulator: the saved file, the
// restore after an update that ran, and the files that are left alone or deleted.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fiscal/backup.h"
#include "fiscal/fiscal.h"
#include "platform/qf/qf.h"
#include "tests/fiscal/emu_fixture.h"

namespace {

// Drives the settings save and restore against the emulator and judges them from two sides: the
// XML file left on disk and the header, tail and OFD parameters read back by command. Some tests
// save first, then change a setting and restore. Others write the XML by hand, so that the restore
// meets contents a save would not produce. Faults are set just before the call they must hit.
const char kFile[] = "/data/app/VODUVIR/data/kfn_saved_sets";

std::string headerLine(int n)
{
    QFCommand cmd;
    if (cmd.CmdGetHeader() <= 0 || Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_COMMAND) != 0)
        return "?";
    char line[256] = "";
    cmd.GetFieldString(5 + n, line, sizeof line);
    return line;
}

// A failed ASSERT here leaves only this helper, so the caller reads the header back before relying
// on it.
void setHeader(std::initializer_list<const char *> lines)
{
    std::vector<const char *> v(lines);
    QFCommand cmd;
    ASSERT_GT(cmd.CmdSetHeaderExt(v.data(), (int)v.size()), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &cmd, FISCAL_TIMEOUT_COMMAND), 0);
}

} // namespace

class KfnBackup : public FiscalEmuTest {};

TEST_F(KfnBackup, SavedFileIsOwnerOnlyUtf8WithEveryElement)
{
    ASSERT_EQ(Fiscal_saveKfnSettings(nullptr), 0);
    struct stat st;
    ASSERT_EQ(stat(hostPath(kFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string xml = readFile(kFile);
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\"", 0), 0u) << xml;
    // The first newline must be the last byte: in a 100-byte file, at offset 99.
    EXPECT_EQ(xml.find('\n'), xml.size() - (xml.back() == '\n' ? 1 : 0)) << "written without line breaks";
    for (const char *el : {"<kfn", "<ofd ", "<oism ", "<params ", "param0=\"", "<header>", "<tail>", "<item>"})
        EXPECT_NE(xml.find(el), std::string::npos) << el << " in " << xml;
    EXPECT_NE(xml.find(u8"ТЕСТОВАЯ"), std::string::npos) << "header lines go out as UTF-8";
    EXPECT_EQ(xml.find("fwupdate"), std::string::npos);
}

TEST_F(KfnBackup, FailedOismReadLeavesItsElementOut)
{
    faults("error 0x5C 1 0\n");
    ASSERT_EQ(Fiscal_saveKfnSettings(nullptr), 0);
    std::string xml = readFile(kFile);
    EXPECT_EQ(xml.find("<oism"), std::string::npos);
    EXPECT_NE(xml.find("<ofd "), std::string::npos);
}

// Unlike the OISM element, the parameters are required: the save returns a negative value and
// leaves no file.
TEST_F(KfnBackup, FailedParamsReadFailsTheSave)
{
    faults("error 0x4B 1 0\n");
    EXPECT_LT(Fiscal_saveKfnSettings(nullptr), 0);
    EXPECT_FALSE(exists(kFile));
}

TEST_F(KfnBackup, RestoredOnlyAfterAnUpdateRan)
{
    std::string first = headerLine(0);
    ASSERT_EQ(Fiscal_saveKfnSettings(nullptr), 0);
    setHeader({"CHANGED"});
    ASSERT_EQ(headerLine(0), "CHANGED");

    // Saved, but the update never ran: nothing is loaded and the file stays.
    EXPECT_EQ(Fiscal_restoreKfnSettings(nullptr), 0);
    EXPECT_EQ(headerLine(0), "CHANGED");
    EXPECT_TRUE(exists(kFile));

    // Both restores return 0, so only the header and the file's presence show that this call made
    // the second one load.
    ASSERT_EQ(Fiscal_noteFirmwareUpdateRan(), 0);
    EXPECT_EQ(Fiscal_restoreKfnSettings(nullptr), 0);
    EXPECT_EQ(headerLine(0), first);
    EXPECT_FALSE(exists(kFile));
}

TEST_F(KfnBackup, HeaderKeepsSixLinesAndTailFour)
{
    // With fwupdate="1" already in the file, the restore loads it without
    // Fiscal_noteFirmwareUpdateRan.
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><kfn fwupdate=\"1\"><header>";
    for (int i = 1; i <= 8; i++)
        xml += "<item>H" + std::to_string(i) + "</item>";
    xml += "</header><tail>";
    for (int i = 1; i <= 5; i++)
        xml += "<item>T" + std::to_string(i) + "</item>";
    xml += "</tail><ofd host=\"ofd.example\" port=\"7777\" period=\"0\" recvtime=\"1\" sendtime=\"1\"/></kfn>";
    writeFile(kFile, xml);
    EXPECT_EQ(Fiscal_restoreKfnSettings(nullptr), 0);
    QFCommand h;
    ASSERT_GT(h.CmdGetHeader(), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &h, FISCAL_TIMEOUT_COMMAND), 0);
    char line[64];
    h.GetFieldString(5, line, sizeof line);
    EXPECT_STREQ(line, "H1");
    h.GetFieldString(10, line, sizeof line);
    EXPECT_STREQ(line, "H6");
    // H1 to H6 fill fields 5 to 10, so an empty field 11 shows that H7 was dropped.
    EXPECT_EQ(h.GetFieldLen(11), 0);
    QFCommand t;
    ASSERT_GT(t.CmdGetTail(), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &t, FISCAL_TIMEOUT_COMMAND), 0);
    t.GetFieldString(8, line, sizeof line);
    EXPECT_STREQ(line, "T4");
    EXPECT_EQ(t.GetFieldLen(9), 0);
    // "period" 0: the OFD parameters were not sent.
    QFCommand o;
    ASSERT_GT(o.CmdOFDGetParam(), 0);
    ASSERT_EQ(Fiscal_execCommand(nullptr, &o, FISCAL_TIMEOUT_COMMAND), 0);
    o.GetFieldValue(9, line, sizeof line);
    EXPECT_STRNE(line, "ofd.example");
}

TEST_F(KfnBackup, CorruptFileIsDeletedAndFailedLoadKeepsIt)
{
    // The unclosed tags make this unparsable; the restore still returns 0, so 0 does not mean
    // settings were loaded.
    writeFile(kFile, "<kfn><header><item>x</item>");
    EXPECT_EQ(Fiscal_restoreKfnSettings(nullptr), 0);
    EXPECT_FALSE(exists(kFile));

    writeFile(kFile, "<?xml version=\"1.0\"?><kfn fwupdate=\"1\"><params param0=\"16\"/></kfn>");
    // 0x4C sets the parameters, so this well-formed file fails while loading and stays available
    // for another restore.
    faults("error 0x4C 1 0\n");
    EXPECT_EQ(Fiscal_restoreKfnSettings(nullptr), -2);
    EXPECT_TRUE(exists(kFile));
}
