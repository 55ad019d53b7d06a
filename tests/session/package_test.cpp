// Update packages: "appinfo" read from zip, 7-Zip and signed archives; the identity, version and
// build-date checks against the installed copy; the signature against the settings key; the date
// of a downloaded settings file.
#include "session/package.h"

#include "foundation/settings.h"
#include "foundation/str.h"
#include "platform/os/sandbox.h"
#include "foundation/path.h"
#include "session/version.h"
#include "tests/support/package_builder.h"
#include "tests/support/sandbox_fixture.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// Each test writes its own settings and packages into the sandbox; the loaded settings are
// process-wide and are released before the sandbox goes away.
class PackageTest : public SandboxTest {
protected:
    void TearDown() override
    {
        Settings_free();
        SandboxTest::TearDown();
    }
    // Writes and loads a settings file whose root carries the given attributes. Calling it again
    // in one test replaces the settings, so the checks that follow run under the new ones.
    // ASSERT_NE leaves this helper only, not the calling test.
    void settings(const std::string &rootAttrs, const std::string &body = "")
    {
        writeFile(SETTINGS_FILE, "<?xml version=\"1.0\"?><zentrova " + rootAttrs + ">" + body + "</zentrova>");
        ASSERT_NE(Settings_load(nullptr), nullptr);
    }
    // Compares a description with a fixed installed copy, version 3.2.2 built on 17.04.2026. The
    // expected results are 1 to install, 0 when no update is needed, -1 for a refusal and -2 for a
    // description without usable keys.
    int check(const std::string &text, std::string *msg = nullptr)
    {
        PackageInstalled in = {3, 2, 2, 17, 4, 2026};
        char m[PACKAGE_MSG_SIZE];
        int rc = Package_checkAppInfoFor("VODUVIR", "VODUVIR", &in, text.data(), (int)text.size(), m);
        if (msg)
            *msg = m;
        return rc;
    }
};

// Blanks go from both ends of the key and the value, the carriage return of a CRLF line included,
// while the space inside the value stays. A line without "=" becomes a key with an empty value,
// not a null one.
TEST_F(PackageTest, KeyValueSplit)
{
    char line[] = " \tdesc = VODUVIR 3.3.0\r";
    char *k, *v;
    Kv_split(line, &k, &v);
    EXPECT_STREQ(k, "desc");
    EXPECT_STREQ(v, "VODUVIR 3.3.0");
    char bare[] = " lonely ";
    Kv_split(bare, &k, &v);
    EXPECT_STREQ(k, "lonely");
    EXPECT_STREQ(v, "");
}

TEST_F(PackageTest, AppInfoChecksAgainstTheInstalledCopy)
{
    // The version decides first: 3.3.0 passes even with a 2020 date. The build date matters only
    // when the versions are equal, and then it must be later: 18.04.2026 passes, 17.04.2026 does
    // not. A desc without a version reads as 0.0.0 and so counts as older.
    struct Case {
        const char *text;
        int rc;
        const char *msgStart;
    } cases[] = {
        {"id=VODUVIR\ndesc=VODUVIR 3.2.1\n", 0, "ОБНОВЛЕНИЕ НЕ ТРЕБУЕТСЯ:\nТЕКУЩАЯ 3.2.2\nОБНОВЛ. 3.2.1"},
        {"id=VODUVIR\ndesc=VODUVIR 3.3.0\nname=VODUVIR\nversion=01.01.2020\n", 1, ""},
        {"desc=VODUVIR build 3.2.2\n", 1, ""},   // same version and no date: still 1
        {"desc=VODUVIR 3.2.2\nversion=18.04.2026\n", 1, ""},
        {"desc=VODUVIR 3.2.2\nversion=17.04.2026\n", 0, "ОБНОВЛЕНИЕ НЕ ТРЕБУЕТСЯ:\nДАТА ТЕК: 17.04.2026\nДАТА ОБН: 17.04.2026"},
        {"desc=VODUVIR 3.2.2\nversion=April\n", -1, "НЕ УДАЛОСЬ ОПРЕДЛИТЬ ДАТУ СБОРКИ ЗАГРУЖЕНОГО ОБНОВЛЕНИЯ:\n\ncount=0: April"},
        {"version=01.01.2020\ndesc=VODUVIR 3.2.2\n", 1, ""},   // a date before the desc does not count
        {"desc=no version here\n", 0, "ОБНОВЛЕНИЕ НЕ ТРЕБУЕТСЯ:\nТЕКУЩАЯ 3.2.2\nОБНОВЛ. 0.0.0"},
        {"id=VODUVIR\nname=OTHER\n", -1, "ИМЯ ОБНОВЛЕНИЯ НЕ СООТВЕТСТВУЕТ ПРИЛОЖЕНИЮ\n'OTHER'\n'VODUVIR'"},
        // another application's package is refused, not installed unchecked
        {"id=SBER\ndesc=SBER 9.0.0\n", -1, "ПАКЕТ ДРУГОГО ПРИЛОЖЕНИЯ\n'SBER'\n'VODUVIR'"},
        {"foo=1\nbar\n", -2, "ПОВРЕЖДЕН ФАЙЛ ОПИСАНИЯ ПРИЛОЖЕНИЯ\nVODUVIR"},
        {"", -2, "ПОВРЕЖДЕН ФАЙЛ ОПИСАНИЯ ПРИЛОЖЕНИЯ"},
    };
    for (const Case &c : cases) {
        std::string msg;
        EXPECT_EQ(check(c.text, &msg), c.rc) << c.text;
        // rfind from position 0 is a "starts with" test. An empty msgStart matches any text, so
        // those rows check the result code alone.
        EXPECT_EQ(msg.rfind(c.msgStart, 0), 0u) << c.text << " -> " << msg;
    }
    // The length given ends the text.
    std::string t = "desc=VODUVIR 3.3.0\nname=EVIL\n";
    PackageInstalled in = {3, 2, 2, 17, 4, 2026};
    // 19 bytes is exactly the desc line with its newline. Were the name line read as well, the
    // foreign name would turn the result into -1. A null message buffer is accepted here.
    EXPECT_EQ(Package_checkAppInfoFor("VODUVIR", "VODUVIR", &in, t.data(), 19, nullptr), 1);
}

TEST_F(PackageTest, TheInstalledCopyIsTheOsRecordOrTheRunningProgram)
{
    PackageInstalled in;
    // With no "appinfo" record in the sandbox yet, the numbers come from the running program.
    Package_getInstalled("VODUVIR", &in);
    EXPECT_EQ(in.major, (unsigned)VERSION_MAJOR);
    EXPECT_EQ(in.build, (unsigned)VERSION_BUILD);
    uint16_t d, m, y;
    Version_getBuildDateParts(&d, &m, &y);
    EXPECT_EQ(in.year, y);
    // After an install the OS record rules: the same package again is not needed.
    writeFile("/data/app/VODUVIR/appinfo", Pkg_appInfo("VODUVIR", "VODUVIR", "3.4.1", "05.06.2026"));
    Package_getInstalled("VODUVIR", &in);
    // Packs the parts into one number to compare them at once: 3.4.1 gives 341, and below
    // 05.06.2026 gives 50626.
    EXPECT_EQ(in.major * 100 + in.minor * 10 + in.build, 341u);
    EXPECT_EQ(in.day * 10000 + in.month * 100 + in.year % 100, 50626);
    std::string again = Pkg_appInfo("VODUVIR", "VODUVIR", "3.4.1", "05.06.2026");
    // Equal version and equal date, so the result is 0; this would be 1 if the running program
    // were still the reference.
    EXPECT_EQ(Package_checkAppInfo("VODUVIR", again.data(), (int)again.size(), nullptr), 0);
    // The fiscal-core service is compared with its own record, not with the program.
    Package_getInstalled(PACKAGE_SERVICE_ID, &in);
    // No record exists for the service, and all zeros make any real version newer.
    EXPECT_EQ(in.major + in.minor + in.build + in.year, 0u);
    EXPECT_EQ(App_getOwnName(), std::string("VODUVIR"));
}

TEST_F(PackageTest, AppInfoIsReadFromZipSevenZipAndSignedArchives)
{
    std::string info = Pkg_appInfo("VODUVIR", "VODUVIR", "3.3.0", "01.05.2026");
    std::string pub;
    EVP_PKEY *key = Pkg_newKey(&pub);
    // The same description in three containers. In the first, a 5000-byte entry stands before
    // "appinfo", so the reader has to pass over other entries to reach it.
    struct {
        const char *name;
        std::string bytes;
    } files[] = {
        {"a.aip", Pkg_archive({{"bin/voduvir", std::string(5000, 'x')}, {"appinfo", info}})},
        {"b.aip", Pkg_archive({{"appinfo", info}}, "7z")},
        {"c.aip", Pkg_sign(Pkg_archive({{"appinfo", info}}), key)},
    };
    // The key is needed only while the table is built; signing is finished by now.
    EVP_PKEY_free(key);
    for (const auto &f : files) {
        writeFile(std::string("/data/public/") + f.name, f.bytes);
        char buf[PACKAGE_APPINFO_SIZE], msg[PACKAGE_MSG_SIZE];
        int n = Package_readAppInfo((std::string("/data/public/") + f.name).c_str(), buf, sizeof buf, msg);
        // Must stop the test on a mismatch, because n is used next as the length of a string and
        // an error returns -1.
        ASSERT_EQ(n, (int)info.size()) << f.name << " " << msg;
        EXPECT_EQ(std::string(buf, n), info);
    }
    // A small buffer takes size - 1 bytes.
    char small[8];
    char msg[PACKAGE_MSG_SIZE];
    // A description longer than the buffer is cut, not refused, and the return value is the number
    // of bytes stored.
    EXPECT_EQ(Package_readAppInfo("/data/public/a.aip", small, sizeof small, msg), 7);
}

TEST_F(PackageTest, UnreadablePackagesGiveTheirMessages)
{
    writeFile("/data/public/text.aip", "this is not an archive at all");
    writeFile("/data/public/noinfo.aip", Pkg_archive({{"readme", "x"}}));
    writeFile("/data/public/empty.aip", "");
    writeFile("/data/public/short.aip", "SIGNED_VER:");
    // The failing step picks the message: opening, reading the first bytes, or unpacking. A valid
    // archive without "appinfo" also counts as damaged, with code 1.
    struct {
        const char *path, *msg;
    } cases[] = {
        {"/data/public/none.aip", "НЕ СМОГ ОТКРЫТЬ АРХИВ ОБНОВЛЕНИЯ"},
        {"/data/public/empty.aip", "НЕ СМОГ ПРОЧИТАТЬ АРХИВ ОБНОВЛЕНИЯ"},
        {"/data/public/text.aip", "ПОВРЕЖДЕННЫЙ АРХИВ ОБНОВЛЕНИЯ (код "},
        {"/data/public/noinfo.aip", "ПОВРЕЖДЕННЫЙ АРХИВ ОБНОВЛЕНИЯ (код 1)"},
        {"/data/public/short.aip", "ПОВРЕЖДЕННЫЙ АРХИВ ОБНОВЛЕНИЯ (код "},   // read whole: under 16 bytes
    };
    for (const auto &c : cases) {
        char buf[64], msg[PACKAGE_MSG_SIZE];
        EXPECT_EQ(Package_readAppInfo(c.path, buf, sizeof buf, msg), -1) << c.path;
        EXPECT_EQ(std::string(msg).rfind(c.msg, 0), 0u) << c.path << ": " << msg;
    }
    int fd = Sandbox_open("/data/public/short.aip", O_RDONLY);
    // The file is the 11 characters of "SIGNED_VER:" alone; nothing is cut off as a signature, so
    // the data length is the whole file.
    EXPECT_EQ(Package_dataLength(fd), 11);
    close(fd);
}

TEST_F(PackageTest, SignaturesAreCheckedWithTheKeyOfTheSettings)
{
    // Two keys, one of which goes into the settings later. The package signed with the other one
    // is well formed yet must still be rejected.
    std::string pub, otherPub;
    EVP_PKEY *key = Pkg_newKey(&pub), *other = Pkg_newKey(&otherPub);
    std::string archive = Pkg_archive({{"appinfo", "id=VODUVIR\n"}});
    writeFile("/data/public/signed.aip", Pkg_sign(archive, key));
    writeFile("/data/public/foreign.aip", Pkg_sign(archive, other));
    writeFile("/data/public/plain.aip", archive);
    std::string tampered = Pkg_sign(archive, key);
    // Flips one bit and keeps the length, so only the contents differ from what was signed.
    tampered[20] ^= 1;
    writeFile("/data/public/tampered.aip", tampered);
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
    char msg[PACKAGE_MSG_SIZE];

    settings("dt=\"2026-01-01 00:00:00\"");
    EXPECT_EQ(Package_verifySignature("/data/public/plain.aip", msg), 0);   // no key: left to the OS
    // Without a key in the settings the plain check gives 0, neither accepted nor refused, while
    // the required form turns the same situation into an error.
    EXPECT_EQ(Package_verifySignatureRequired("/data/public/signed.aip", msg), -1);

    writeFile(std::string(PATH_DATA_DIR) + "update.pem", pub);
    // From here a key is configured, which changes the answer for the unsigned package from 0 to
    // -1.
    settings("dt=\"2026-01-01 00:00:00\"", "<update key=\"update.pem\"/>");
    EXPECT_EQ(Package_verifySignature("/data/public/signed.aip", msg), 1);
    EXPECT_EQ(Package_verifySignatureRequired("/data/public/signed.aip", msg), 1);
    EXPECT_EQ(Package_verifySignature("/data/public/foreign.aip", msg), -1);
    EXPECT_EQ(std::string(msg), "ПОДПИСЬ ФАЙЛА ОБНОВЛЕНИЯ НЕ ВЕРНА");
    EXPECT_EQ(Package_verifySignature("/data/public/tampered.aip", msg), -1);
    EXPECT_EQ(Package_verifySignature("/data/public/plain.aip", msg), -1);
    EXPECT_EQ(std::string(msg), "ФАЙЛ ОБНОВЛЕНИЯ НЕ ПОДПИСАН");

    // A key name leading out of the data directory gives -1 even for the package that passed
    // above.
    settings("dt=\"2026-01-01 00:00:00\"", "<update key=\"../../../etc/key.pem\"/>");
    EXPECT_EQ(Package_verifySignature("/data/public/signed.aip", msg), -1);
}

TEST_F(PackageTest, SettingsDateChecks)
{
    settings("dt=\"2026-03-10 12:00:00\"");
    // Only a strictly later date gives 1: one second more is enough, an equal date is not. A
    // missing or malformed date is an error, not an old date.
    struct {
        const char *content;
        int rc;
        const char *msg;
    } cases[] = {
        {"<?xml version=\"1.0\"?><zentrova dt=\"2026-03-10 12:00:01\"/>", 1, ""},
        {"<?xml version=\"1.0\"?><zentrova dt=\"2026-03-10 12:00:00\"/>", 0,
         "ОБНОВЛЕНИЕ НЕ ТРЕБУЕТСЯ\n\nTEK:2026-03-10 12:00:00\nНОВ:2026-03-10 12:00:00"},
        {"<?xml version=\"1.0\"?><zentrova dt=\"2025-12-31 23:59:59\"/>", 0, "ОБНОВЛЕНИЕ НЕ ТРЕБУЕТСЯ"},
        {"<?xml version=\"1.0\"?><zentrova dt=\"2026/03/11\"/>", -1,
         "В РАЗДЕЛЕ 'zentrova' НЕ ВЕРНЫЙ ФОРМАТ АТРИБУТА 'dt'\nsettings.xml"},
        {"<?xml version=\"1.0\"?><zentrova/>", -1, "В РАЗДЕЛЕ 'zentrova' НЕ НАЙДЕН АТРИБУТ 'dt'\nsettings.xml"},
        {"<?xml version=\"1.0\"?><other/>", -1, "В ФАЙЛЕ ОБНОВЛЕНИЯ НЕ НАЙДЕН РАЗДЕЛ 'zentrova'\nsettings.xml"},
        {"<zentrova dt=", -1, "СТРУКТУРА ФАЙЛА ОБНОВЛЕНИЯ НЕ СООТВЕТСТВУЕТ XML\nsettings.xml"},
    };
    for (const auto &c : cases) {
        writeFile("/data/tmp/new.xml", c.content);
        char msg[PACKAGE_MSG_SIZE];
        // The first argument is the name shown in the messages; the file actually read is the
        // second.
        EXPECT_EQ(Package_checkSettingsDate("settings.xml", "/data/tmp/new.xml", msg), c.rc) << c.content;
        EXPECT_EQ(std::string(msg).rfind(c.msg, 0), 0u) << c.content << ": " << msg;
    }
    char msg[PACKAGE_MSG_SIZE];
    EXPECT_EQ(Package_checkSettingsDate("x.xml", "/data/tmp/none.xml", msg), -1);
    // The number in brackets is errno, 2 being ENOENT for a missing file.
    EXPECT_EQ(std::string(msg).rfind("ОШИБКА ОТКРЫТИЯ ФАЙЛА ОБНОВЛЕНИЯ (2)\nx.xml", 0), 0u);
    // Current settings without a date count as all zeros.
    settings("");
    writeFile("/data/tmp/new.xml", "<?xml version=\"1.0\"?><zentrova dt=\"2000-01-01 00:00:00\"/>");
    EXPECT_EQ(Package_checkSettingsDate("settings.xml", "/data/tmp/new.xml", msg), 1);
}

} // namespace
