// Printing outside fiscal documents against the emulator's printer: the receipt header before
// or after the document by parameter word 1, text conversion, printer faults, printer settings.
#include <gtest/gtest.h>

#include "fiscal/fiscal.h"
#include "fiscal/prn.h"
#include "tests/fiscal/emu_fixture.h"

// Drives the print calls against an emulated printer and judges them by what lands on its tape, by
// the state code they return, or by the emulator's state file. The tape keeps growing within a
// test, so each search starts from a length noted beforehand.
class FiscalPrint : public FiscalEmuTest {
protected:
    // Prints the framed document and returns the new part of the tape.
    std::string framed(uint16_t param1)
    {
        Fiscal_setParam1(param1);
        size_t before = tape().size();
        EXPECT_EQ(Prn_headerBeforeDoc(), 0);
        // Starts at -1 so that the 0 expected below proves the call stored a state.
        int state = -1;
        EXPECT_EQ(Prn_printText("ДОКУМЕНТ\n", &state), 0);
        EXPECT_EQ(state, 0);
        EXPECT_EQ(Prn_headerAfterDoc(), 0);
        return tape().substr(before);
    }
};

TEST_F(FiscalPrint, HeaderBeforeOrAfterByParameterWordOne)
{
    std::string before = framed(FISCAL_PARAM1_HEADER_BEFORE);
    size_t doc = before.find(u8"ДОКУМЕНТ");
    size_t hdr = before.find(u8"ТЕСТОВАЯ");
    ASSERT_NE(doc, std::string::npos) << before;
    ASSERT_NE(hdr, std::string::npos) << before;
    EXPECT_LT(hdr, doc);
    // framed() calls both header functions each time, so one of them must print nothing.
    EXPECT_EQ(before.find(u8"ТЕСТОВАЯ", hdr + 1), std::string::npos) << "header printed once";

    std::string after = framed(0);
    doc = after.find(u8"ДОКУМЕНТ");
    hdr = after.find(u8"ТЕСТОВАЯ");
    ASSERT_NE(doc, std::string::npos) << after;
    ASSERT_NE(hdr, std::string::npos) << after;
    EXPECT_GT(hdr, doc);
}

TEST_F(FiscalPrint, TextIsConvertedAndPlainTextIsNot)
{
    size_t before = tape().size();
    EXPECT_EQ(Prn_printText("Привет\n", nullptr), 0);
    EXPECT_NE(tape().find(u8"Привет", before), std::string::npos) << tape();
    EXPECT_EQ(Prn_printText(nullptr, nullptr), -1);
    // A length of zero is refused like a null text, although the pointer is valid.
    EXPECT_EQ(Prn_printTextLen("abc", 0, nullptr), -1);
}

TEST_F(FiscalPrint, PaperOutIsReportedNotSwallowed)
{
    faults("paper out\n");
    int state = -1;
    EXPECT_NE(Prn_printText("НЕ НАПЕЧАТАНО\n", &state), 0);
    // The state handed back is the same code 2 that the printer check gives for this fault.
    EXPECT_EQ(state, 2);
    EXPECT_EQ(Fiscal_checkPrinter(nullptr), 2);
    // The fault stays in force until it is replaced; an empty list clears it.
    faults("");
    EXPECT_EQ(Fiscal_checkPrinter(nullptr), 0);
}

TEST_F(FiscalPrint, PrinterCheckWithoutServiceGivesMinusOne)
{
    stopEmulator();
    EXPECT_EQ(Fiscal_checkPrinter(nullptr), -1);
}

TEST_F(FiscalPrint, PrinterSettingsAreSentOnlyWhenPresent)
{
    settings("<printer/>");
    EXPECT_EQ(Settings_applyPrinter(), 0);
    settings("<printer qrpixelwidth=\"x4\"/>");
    EXPECT_EQ(Settings_applyPrinter(), 0);
    std::string state = readFile("/data/qf/state");
    // The value "x4" arrives at the printer as the number 4.
    EXPECT_NE(state.find("prn 0 4 0"), std::string::npos) << state;
}
