// The card front end on a simulated terminal without a card module object: the search among the
// installed applications, the settings of section "cardmodule", the wrappers' answers when no
// module exists, the network bracket and the payment log (also the SAproto dump written to it).
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "comms/conn.h"
#include "foundation/settings.h"
#include "payments/card.h"
#include "payments/saproto.h"
#include "platform/os/os_apps.h"
#include "platform/os/sandbox.h"
#include "platform/qf/qf.h"
#include "tests/ui/ui_fixture.h"

namespace {

// The tests of the search, the settings and the log first set up a terminal in the sandbox:
// settings() writes and loads settings.xml, and install() makes application folders. Both must be
// in place before Card_init, which picks the card program and sets the network mode and log flag
// that the getters return. Dialogs are answered through the simulator's key queue or its tick
// hook, while a null UI runs the same calls without them.
const char kCardLog[] = "/data/app/VODUVIR/data/card.log";

class CardTest : public UiTest {
protected:
    // The loaded settings document is global to the process, so it is dropped here; otherwise the
    // next test would start with this one's settings.
    void TearDown() override
    {
        Settings_free();
        UiTest::TearDown();
    }
    // "settings.xml" with a "cardmodule" element of these attributes (none: no section).
    void settings(const char *cardAttrs)
    {
        std::string section = cardAttrs ? std::string("<cardmodule ") + cardAttrs + "/>\n" : "";
        writeFile("/data/app/VODUVIR/data/settings.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zentrova>\n" + section +
                      "</zentrova>\n");
        // A failed ASSERT leaves only this helper: the test is marked as failed, but its body goes
        // on.
        ASSERT_NE(Settings_load(nullptr), nullptr);
    }
    // An empty appinfo still counts as an installed application, because the folder itself makes
    // the record.
    void install(const std::string &id, const std::string &appinfo = "")
    {
        ASSERT_EQ(Sandbox_mkdirs(("/data/app/" + id).c_str()), 0);
        writeFile("/data/app/" + id + "/appinfo", appinfo);
    }
    // A log that was never written reads as empty text, so a search in it fails an expectation
    // instead of a file read.
    std::string qfLog() { return exists(QFInterface::LogPath()) ? readFile(QFInterface::LogPath()) : ""; }
};

}  // namespace

// UNIPOS is installed first but listed second, so the order comes from the folder names. The
// fixture's own VODUVIR folder makes the third record, and the plain file is not counted.
TEST_F(CardTest, OsListsApplicationFoldersInOrder)
{
    install("UNIPOS", "name=UniPos\nversion=2.0\ninfo=bank\n");
    install("SBER");
    writeFile("/data/app/notafolder", "x");
    OsAppInfo recs[32];
    ASSERT_EQ(OsGetAppInfo(recs, 32), 3);
    EXPECT_STREQ(recs[0].Id, "SBER");
    // With no name in appinfo the folder's id stands in for it, while the version stays empty.
    EXPECT_STREQ(recs[0].Name, "SBER");
    EXPECT_STREQ(recs[0].Version, "");
    EXPECT_STREQ(recs[1].Id, "UNIPOS");
    EXPECT_STREQ(recs[1].Name, "UniPos");
    EXPECT_STREQ(recs[1].Info, "bank");
    EXPECT_STREQ(recs[2].Id, "VODUVIR");
    // A capacity below the number of folders cuts the list, and the return value is the count
    // stored, not the count found.
    EXPECT_EQ(OsGetAppInfo(recs, 2), 2);
    EXPECT_EQ(OsGetAppInfo(nullptr, 2), -1);
}

// The same -1 has to come back from each wrapper that returns a result, with a null UI and before
// any output buffer is of use to the caller.
TEST_F(CardTest, WithoutACardProgramEveryWrapperAnswersNoModule)
{
    settings("log=\"0\"");
    EXPECT_EQ(Card_init(nullptr), CARD_KIND_NONE);
    EXPECT_EQ(Card_getModuleType(), CARD_KIND_NONE);
    EXPECT_STREQ(Card_getModuleInfo(), "");

    char amount[25] = "", card[256] = "", ref[73] = "", auth[17] = "", rrn[17] = "",
         trans[17] = "", flag[2] = "";
    EXPECT_EQ(Card_operation(nullptr, "100.00", 0, 0, amount, card, ref, auth, rrn, trans, flag),
              -1);
    SAproto msg;
    ASSERT_EQ(msg.AddField(25, "26", 2), 0);
    EXPECT_EQ(Card_exchange(nullptr, &msg, 0), -1);
    EXPECT_EQ(Card_exchange(nullptr, &msg, 1), -1);
    EXPECT_EQ(msg.GetFieldInt(25), 26);  // the request is left alone
    EXPECT_EQ(Card_printPendingSlip(), -1);
    EXPECT_EQ(Card_reconcile(nullptr), -1);
    // These two return nothing to compare; the test only requires that they come back without a
    // module or a UI.
    Card_printSlip(nullptr, -1, 0, 0);
    Card_serviceMenu(nullptr);
}

TEST_F(CardTest, NoModuleBoxIsShownWithAUi)
{
    settings("log=\"0\"");
    igUI *ui = makeUi();
    ASSERT_NE(ui, nullptr);
    // The key is queued before the call because Card_init does not return until its box is
    // answered.
    igSim_pushKey(IG_KEY_ENTER);  // OK of the search box
    EXPECT_EQ(Card_init(ui), CARD_KIND_NONE);
    // A key left over here could close the next box before the hook has captured its screen.
    igSim_clearQueue();
    struct Seen {
        std::string screen;
    } seen;
    // The hook runs while Card_operation waits in its box: it saves the screen text, then pushes
    // ENTER so that the call can return.
    igSim_setTickHook(
        [](void *c) {
            igForm *modal = igSim_modalForm();
            // A key still in the queue means this box has already been answered, so it is neither
            // captured nor answered twice.
            if (!modal || igSim_queueSize() > 0) return;
            static_cast<Seen *>(c)->screen = igSim_redraw();
            igSim_pushKey(IG_KEY_ENTER);
        },
        &seen);
    char b[256] = "";
    EXPECT_EQ(Card_operation(ui, "1.00", 0, 0, b, b, b, b, b, b, nullptr), -1);
    // The hook holds a pointer to the local variable seen, so it must be removed before the test
    // ends.
    igSim_setTickHook(nullptr, nullptr);
    EXPECT_NE(seen.screen.find(u8"ОПЛАТА КАРТОЙ НЕ ПОДДЕРЖИВАЕТСЯ"), std::string::npos)
        << seen.screen;
}

// Both programs are installed and SBER is chosen. The info text is built as name, version in
// brackets, info: "Sber (1.2) pay".
TEST_F(CardTest, FindsTheFirstCardProgramOfTheList)
{
    settings("log=\"0\"");
    install("SBER", "name=Sber\nversion=1.2\ninfo=pay\n");
    install("UNIPOS");
    EXPECT_EQ(Card_init(nullptr), CARD_KIND_SBER);
    EXPECT_STREQ(Card_getAppId(), "SBER");
    EXPECT_STREQ(Card_getModuleInfo(), "Sber (1.2) pay");
    EXPECT_EQ(Card_getNetworkMode(), CARD_NET_ACTIVE);
    // No module object is made on this terminal: the wrappers still answer "no module".
    EXPECT_EQ(Card_printPendingSlip(), -1);
}

TEST_F(CardTest, UniPosDefaultsToPassiveAndModeSettingOverrides)
{
    install("UNIPOS", "name=U\nversion=3\ninfo=i\n");
    // Only ACTIVE moves UNIPOS away from its passive default; an unknown word such as "fast" gives
    // the same mode as no attribute.
    struct {
        const char *attrs;
        int mode;
    } cases[] = {
        {"log=\"0\"", CARD_NET_PASSIVE},
        {"mode=\"ACTIVE\" log=\"0\"", CARD_NET_ACTIVE},
        {"mode=\"Passive\" log=\"0\"", CARD_NET_PASSIVE},
        {"mode=\"fast\" log=\"0\"", CARD_NET_PASSIVE},
    };
    for (const auto &c : cases) {
        // Settings are reloaded and Card_init is called again for each row, so a mode left from
        // the row before would show up as a failure.
        settings(c.attrs);
        EXPECT_EQ(Card_init(nullptr), CARD_KIND_UNIPOS) << c.attrs;
        EXPECT_EQ(Card_getNetworkMode(), c.mode) << c.attrs;
    }
}

TEST_F(CardTest, OnlyOneInstalledApplicationFindsNothing)
{
    settings("log=\"0\"");
    // A terminal whose only application is the card program: the list has one record.
    ASSERT_EQ(system(("rm -rf '" + hostPath("/data/app/VODUVIR") + "'").c_str()), 0);
    install("SBER");
    // SBER is found in the other tests, but here it is the only record, and a list of one yields
    // no card program.
    EXPECT_EQ(Card_init(nullptr), CARD_KIND_NONE);
    EXPECT_STREQ(Card_getModuleInfo(), "");
}

TEST_F(CardTest, CancellingTheSearchBoxFindsNothing)
{
    settings("log=\"0\"");
    install("SBER");
    igUI *ui = makeUi();
    ASSERT_NE(ui, nullptr);
    // ESC stops the search even though SBER is installed, and no module info may be left behind.
    igSim_pushKey(IG_KEY_ESC);
    EXPECT_EQ(Card_init(ui), CARD_KIND_NONE);
    EXPECT_STREQ(Card_getModuleInfo(), "");
}

TEST_F(CardTest, DisableZeroOrEmptyKeepsCardsOn)
{
    install("SBER");
    // An empty value counts as "0", so the attribute's mere presence does not switch cards off.
    for (const char *attrs : {"disable=\"0\" log=\"0\"", "disable=\"\" log=\"0\""}) {
        settings(attrs);
        EXPECT_EQ(Card_init(nullptr), CARD_KIND_SBER) << attrs;
    }
}

TEST_F(CardTest, ActiveBracketWithNoLinkTouchesNothing)
{
    settings("mode=\"active\" log=\"0\"");
    install("SBER");
    ASSERT_EQ(Card_init(nullptr), CARD_KIND_SBER);
    // The link has to be down at the start; otherwise the checks below could not show that neither
    // half of the bracket brings it up.
    ASSERT_EQ(Conn_isUp(), 0);
    Card_prepareNetwork(nullptr);
    EXPECT_EQ(Conn_isUp(), 0);
    Card_restoreNetwork(nullptr);
    EXPECT_EQ(Conn_isUp(), 0);
}

// "disable" stays in force for the life of the process: checked in a child process of its own.
TEST_F(CardTest, DisabledCardPaymentsStayOff)
{
    // In this style the child starts the test binary anew and runs only this test, so it inherits
    // no card state from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Expectations failing in the child do not reach the parent, so each check is folded into ok
    // and reported as the exit status. The second settings() leaves "disable" out, yet Card_init
    // must still answer CARD_KIND_OFF.
    EXPECT_EXIT(
        {
            settings("disable=\"1\" log=\"1\"");
            install("SBER");
            int ok = Card_init(nullptr) == CARD_KIND_OFF;
            Card_log(1, "x\n", 2);
            ok = ok && !exists(kCardLog) && Card_getLogFlag() == 0;
            // switched off is no reconciliation done: not reported as success, and no box
            ok = ok && Card_reconcile(nullptr) == -1;
            settings("log=\"0\"");
            ok = ok && Card_init(nullptr) == CARD_KIND_OFF;
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CardTest, LogWritesCardLogWhenSwitchedOn)
{
    settings("log=\"1\"");
    Card_init(nullptr);
    ASSERT_EQ(Card_getLogFlag(), 1);
    // A first argument of 1 starts an entry with a time stamp, and 0 continues it. The null text
    // adds nothing despite its length of 5, which the exact size check below confirms.
    Card_log(1, "first\n", 6);
    Card_log(0, "second\n", 7);
    Card_log(0, nullptr, 5);
    std::string log = readFile(kCardLog);
    // The mask 0177 covers the owner's execute bit and all rights of group and others: mode 0600
    // passes, 0644 fails.
    EXPECT_EQ(fileMode(kCardLog) & 0177, 0) << "the payment log is the terminal's own";
    // "YYYY-MM-DD HH:MM:SS " before the first text only.
    ASSERT_EQ(log.size(), 20u + 6 + 7) << log;
    for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
        EXPECT_TRUE(isdigit((unsigned char)log[i])) << log;
    // The six separators sit at positions 4, 7, 10, 13, 16 and 19; joined they read as two dashes,
    // a space, two colons and a space.
    EXPECT_EQ(log.substr(4, 1) + log.substr(7, 1) + log.substr(10, 1) + log.substr(13, 1) +
                  log.substr(16, 1) + log.substr(19, 1),
              "-- :: ");
    EXPECT_EQ(log.substr(20), "first\nsecond\n");
    EXPECT_NE(qfLog().find("first"), std::string::npos);
    EXPECT_NE(qfLog().find("second"), std::string::npos);

    // The flag governs card.log alone: with it off the file stays byte for byte the same, while
    // the QFInterface log still receives the text.
    settings("log=\"0\"");
    Card_init(nullptr);
    Card_log(1, "third\n", 6);
    EXPECT_EQ(readFile(kCardLog), log);
    EXPECT_NE(qfLog().find("third"), std::string::npos);
}

// Tags 12 and 90 keep their number and length in the dump but lose their value; tag 0 is printed
// in full. Fields appear in the order they were added, not by tag.
TEST_F(CardTest, SAprotoDumpHidesSecretTagsAndSplitsLongLists)
{
    settings("log=\"1\"");
    Card_init(nullptr);
    SAproto msg;
    ASSERT_EQ(msg.AddField(12, "ABCDEFGHIJKLMNOP", 16), 0);
    ASSERT_EQ(msg.AddField(0, "10000", 5), 0);
    ASSERT_EQ(msg.AddField(90, "slipdata", 8), 0);
    std::string big(600, 'z');
    ASSERT_EQ(msg.AddField(19, big.data(), 600), 0);
    SAproto_log(1, &msg);
    SAproto_log(0, nullptr);
    std::string log = readFile(kCardLog);
    EXPECT_NE(log.find(" RESP 4 fields\n12(16):\n0(5):10000\n90(8):\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("ABCDEFGH"), std::string::npos);
    EXPECT_EQ(log.find("slipdata"), std::string::npos);
    // The long value is cut to what fits one 512-byte buffer: "19(600):" and 503 bytes.
    EXPECT_NE(log.find("19(600):" + std::string(503, 'z') + "\n"), std::string::npos);
    // The prefix "19(600):" takes 8 bytes, and 8 + 503 = 511, one less than the buffer; a run of
    // 504 would mean the cut had moved.
    EXPECT_EQ(log.find(std::string(504, 'z')), std::string::npos);
    // A null message is logged as a request without fields, since the first argument 0 selects REQ
    // and 1 selects RESP.
    EXPECT_NE(log.find(" REQ 0 fields\n"), std::string::npos);

    // card number, expiry, authorisation code and RRN never reach the log either
    SAproto card;
    ASSERT_EQ(card.AddField(10, "4276380012345678", 16), 0);
    ASSERT_EQ(card.AddField(11, "2912", 4), 0);
    ASSERT_EQ(card.AddField(13, "A1B2C3", 6), 0);
    ASSERT_EQ(card.AddField(14, "600000000037", 12), 0);
    ASSERT_EQ(card.AddField(39, "1", 1), 0);
    SAproto_log(1, &card);
    log = readFile(kCardLog);
    EXPECT_NE(log.find(" RESP 5 fields\n10(16):\n11(4):\n13(6):\n14(12):\n39(1):1\n"), std::string::npos) << log;
}

TEST_F(CardTest, CardNumbersAreMaskedToSixAndFour)
{
    char out[64];
    // The first six and last four digits stay, so 16 digits leave six stars. Masking a masked
    // number changes nothing, and spaces are kept without being counted.
    EXPECT_STREQ(Card_maskNumber("4276380012345678", out, sizeof out), "427638******5678");
    EXPECT_STREQ(Card_maskNumber("427638******5678", out, sizeof out), "427638******5678");
    EXPECT_STREQ(Card_maskNumber("4276 3800 1234 5678", out, sizeof out), "4276 38** **** 5678");
    EXPECT_STREQ(Card_maskNumber("12345678901", out, sizeof out), "123456*8901");
    // Ten digits would be shown whole by the six and four rule, so all of them are starred; with
    // eleven, exactly one is hidden.
    EXPECT_STREQ(Card_maskNumber("1234567890", out, sizeof out), "**********");
    EXPECT_STREQ(Card_maskNumber("", out, sizeof out), "");
    EXPECT_STREQ(Card_maskNumber(nullptr, out, sizeof out), "");
    char small[8];
    // Eight bytes hold seven characters and the NUL, so the masked text is cut, not the number
    // before masking.
    EXPECT_STREQ(Card_maskNumber("4276380012345678", small, sizeof small), "427638*");
}
