// Cheque state, receipt titles, the marker file and the receipts' time text.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "fiscal/fiscal.h"
#include "session/cheque.h"
#include "fiscal/fiscalflag.h"
#include "session/shiftreq.h"
#include "tests/support/sandbox_fixture.h"

namespace {

TEST(ChequeState, TitlesAndReset)
{
    EXPECT_STREQ(Cheque_kindTitle(0), "ЧЕК ПРОДАЖИ");
    EXPECT_STREQ(Cheque_kindTitle(2), "ЧЕК ВОЗВРАТА");
    EXPECT_STREQ(Cheque_kindTitle(1), "ЧЕК");
    // Points to the shared state, which the reset changes in place, so the same pointer shows the
    // new values.
    ChequeState *st = Cheque_getState();
    st->kind = 2;
    st->paymentCount = 3;
    Shift_setLastNumber(41);
    Cheque_resetState();
    EXPECT_EQ(st->kind, 0);
    EXPECT_EQ(st->paymentCount, 0);
    // A cheque belongs to the shift after the last one recorded: 41 gives 42.
    EXPECT_EQ(st->shiftNumber, 42);
    EXPECT_LE(std::string(st->kktSerial).size(), 11u);
}

class Marker : public SandboxTest {};

TEST_F(Marker, CreateRemoveAndDirectory)
{
    EXPECT_EQ(FiscalFlag_exists(nullptr), 0);
    FiscalFlag_create();
    EXPECT_EQ(FiscalFlag_exists(nullptr), 1);
    EXPECT_EQ(readFile("/data/tmp/flag_fiscal"), "");
    FiscalFlag_remove();
    EXPECT_EQ(FiscalFlag_exists(nullptr), 0);
    ASSERT_EQ(mkdir(hostPath("/data/tmp/flag_fiscal").c_str(), 0755), 0);
    EXPECT_EQ(FiscalFlag_exists(nullptr), 0);  // a directory is no marker
}

TEST_F(Marker, ShiftNumberWithoutFiscalModule)
{
    // no fiscal-core service in this sandbox: the resources command fails
    Fiscal_setTimeout(FISCAL_TIMEOUT_COMMAND, 1000);
    // A failed query gives 0, and the reset below then numbers the shift 1. The order matters: the
    // reset builds on the last number, which another test may have set.
    EXPECT_EQ(Shift_readLastNumber(nullptr), 0u);
    Cheque_resetState();
    EXPECT_EQ(Cheque_getState()->shiftNumber, 1);
    Fiscal_loadTimeouts();
}

TEST(TimeText, DefaultFormat)
{
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, so 126 and 6 mean July 2026. The seconds
    // stay 0 from the initializer.
    t.tm_year = 126;
    t.tm_mon = 6;
    t.tm_mday = 3;
    t.tm_hour = 9;
    t.tm_min = 5;
    EXPECT_STREQ(Time_formatNow(&t), "2026-07-03 09:05:00");
    // A null time still yields text of the same 19 characters; only the length is checked.
    EXPECT_EQ(std::string(Time_formatNow(nullptr)).size(), 19u);
}

}  // namespace
