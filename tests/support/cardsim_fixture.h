// A terminal with a simulated bank card program: the fiscal-core emulator (QfCoreTest), a fresh
// simulated toolkit, settings with a "cardmodule" section, and the program installed as the
// application "SBER" or "UNIPOS" of the sandbox (a link "run" to the built simulator), with its
// script and journal under "/sim/" (platform/cardsim/main/cardsim.h), and the card front end
// over it (init, pay). Header only.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/settings.h"
#include "payments/card.h"
#include "platform/ig/ig.h"
#include "platform/os/sandbox.h"
#include "tests/support/qfcore_fixture.h"

class CardSimTest : public QfCoreTest {
protected:
    void SetUp() override
    {
        QfCoreTest::SetUp();
        igSim_reset();
        igSim_setInputMode(IG_INPUT_QUEUE);
        igSim_setIdleLimit(50);
    }
    void TearDown() override
    {
        Settings_free();
        igSim_reset();
        igSim_setScreenSize(0, 0);
        QfCoreTest::TearDown();
    }

    igUI *makeUi()
    {
        igSim_setScreenSize(240, 320);
        return igUI::Init(0x8000);
    }

    // "settings.xml" with a "cardmodule" element of these attributes, loaded.
    void settings(const std::string &cardAttrs, const std::string &more = "")
    {
        writeFile("/data/app/VODUVIR/data/settings.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zentrova>\n<cardmodule " + cardAttrs +
                      "/>\n" + more + "</zentrova>\n");
        ASSERT_NE(Settings_load(nullptr), nullptr);
    }

    // Installs the simulator as application id ("SBER" -> cardsim-sber, "UNIPOS" -> cardsim-unipos).
    void install(const std::string &id)
    {
        std::string program = std::string(VODUVIR_BINARY_DIR) + "/platform/cardsim/main/cardsim-" +
                              (id == "SBER" ? "sber" : "unipos");
        program_ = id == "SBER" ? "sber" : "unipos";
        ASSERT_EQ(Sandbox_mkdirs(("/data/app/" + id).c_str()), 0);
        writeFile("/data/app/" + id + "/appinfo", "name=" + id + "\nversion=1.0\ninfo=simulated\n");
        ASSERT_EQ(symlink(program.c_str(), hostPath("/data/app/" + id + "/run").c_str()), 0);
    }

    void script(const char *name, const std::string &text) { writeFile(std::string("/sim/") + name, text); }

    std::vector<std::string> journal(const char *name)
    {
        std::vector<std::string> lines;
        std::string path = std::string("/sim/") + name + ".journal";
        if (!exists(path))
            return lines;
        std::string all = readFile(path);
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos)
                end = all.size();
            lines.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    // The last line of the installed program's journal, "" when there is none.
    std::string lastJournal()
    {
        auto j = journal(program_.c_str());
        return j.empty() ? "" : j.back();
    }

    // Settings with these "cardmodule" attributes, then Card_init on the fixture's UI (made on
    // the first call).
    int init(const std::string &attrs = "log=\"1\"")
    {
        settings(attrs);
        return Card_init(ui_ ? ui_ : (ui_ = makeUi()));
    }

    // The out buffers of a card operation; the flag starts as "x" so that a test sees it written.
    struct Out {
        char amount[CARD_AMOUNT_SIZE] = "", card[CARD_NUMBER_SIZE] = "", ref[CARD_REF_SIZE] = "",
             auth[CARD_AUTH_SIZE] = "", rrn[CARD_RRN_SIZE] = "", trans[CARD_TRANS_SIZE] = "",
             flag[CARD_FLAG_SIZE] = "x";
    };
    int pay(const char *amount, int op, int cancel, Out *o)
    {
        return Card_operation(ui_, amount, op, cancel, o->amount, o->card, o->ref, o->auth, o->rrn, o->trans,
                              o->flag);
    }

    std::string tape() { return exists("/sim/tape.txt") ? readFile("/sim/tape.txt") : ""; }
    std::string cardLog()
    {
        return exists("/data/app/VODUVIR/data/card.log") ? readFile("/data/app/VODUVIR/data/card.log") : "";
    }

    igUI *ui_ = nullptr;
    std::string program_;  // "sber" or "unipos", set by install
};
