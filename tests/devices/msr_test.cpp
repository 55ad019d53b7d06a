// Magnetic-stripe reader against the simulated reader: swipes are lines written to the FIFO
// sim/msr ("TRACK1|TRACK2|TRACK3", "!N" a track with status N, "ERR N" a failed read).
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <mxml.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "devices/msr.h"
#include "tests/support/sandbox_fixture.h"

namespace {

// Feeds swipes to the stripe reader through a named pipe and compares the XML that it adds to an
// answer element. Msr_poll takes a swipe and returns 1 when it read well, -1 when it had an error
// and 0 when there was none; the result then stays pending until Msr_attachResult puts it under
// the answer. The Msr calls take no handle, so the open reader and its pending result are shared
// state, and the teardown closes the reader after each test.
class MsrTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        ASSERT_EQ(mkfifo(hostPath("/sim/msr").c_str(), 0600), 0);
        // On Linux, opening a FIFO for reading and writing succeeds with no reader present, where
        // write-only with O_NONBLOCK would fail. The descriptor also keeps the bytes of a swipe
        // made before Msr_open.
        writer_ = open(hostPath("/sim/msr").c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(writer_, 0);
        answer_ = mxmlNewElement(MXML_NO_PARENT, "VALUES");
    }
    void TearDown() override
    {
        Msr_close();
        mxmlDelete(answer_);
        close(writer_);
        SandboxTest::TearDown();
    }

    void swipe(const std::string &line)
    {
        std::string l = line + "\n";
        ASSERT_EQ(write(writer_, l.data(), l.size()), (ssize_t)l.size());
    }
    // Polls (bounded) until a swipe was taken.
    int pollSwipe()
    {
        // Waits about two seconds at most and hands back -1 as readily as 1, so callers check
        // which one came.
        for (int i = 0; i < 200; i++) {
            int rc = Msr_poll();
            if (rc != 0)
                return rc;
            usleep(10000);
        }
        return 0;
    }
    // The attached element as XML text.
    std::string attached()
    {
        Msr_attachResult(answer_);
        // Looks among the direct children of the answer and returns the first MSR, which matters
        // when one answer is used twice.
        mxml_node_t *msr = mxmlFindElement(answer_, answer_, "MSR", nullptr, nullptr,
                                           MXML_DESCEND_FIRST);
        if (!msr)
            return "";
        char buf[2048];
        // Turns off Mini-XML's line wrapping, which would break the long track texts and the exact
        // comparisons.
        mxmlSetWrapMargin(0);
        mxmlSaveString(msr, buf, sizeof buf, MXML_NO_CALLBACK);
        std::string text = buf;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    int writer_ = -1;
    mxml_node_t *answer_ = nullptr;
};

TEST_F(MsrTest, PollWithoutOpenGivesNothing)
{
    swipe("%B4000^A^25?|;4000=25?|;01?");
    // The swipe is already in the pipe, so the 0 comes from the reader not being open.
    EXPECT_EQ(Msr_poll(), 0);
    EXPECT_EQ(attached(), "");
}

TEST_F(MsrTest, ThreeTracksReadWell)
{
    ASSERT_EQ(Msr_open(), 0);
    EXPECT_EQ(Msr_poll(), 0) << "nothing swiped yet";
    swipe("%B4000001234567899^IVANOV/I^2512?|;4000001234567899=2512?|;0123?");
    ASSERT_EQ(pollSwipe(), 1);
    EXPECT_EQ(attached(), "<MSR><TRACK1 err=\"0\">%B4000001234567899^IVANOV/I^2512?</TRACK1>"
                          "<TRACK2 err=\"0\">;4000001234567899=2512?</TRACK2>"
                          "<TRACK3 err=\"0\">;0123?</TRACK3></MSR>");
    EXPECT_NE(readFile("/sim/beeps").find("4 200"), std::string::npos);
    EXPECT_EQ(attached(), "<MSR><TRACK1 err=\"0\">%B4000001234567899^IVANOV/I^2512?</TRACK1>"
                          "<TRACK2 err=\"0\">;4000001234567899=2512?</TRACK2>"
                          "<TRACK3 err=\"0\">;0123?</TRACK3></MSR>")
        << "a second attach adds nothing";
    // The answer has a single child, which shows that the second attach did not add a copy.
    EXPECT_EQ(mxmlGetNextSibling(mxmlGetFirstChild(answer_)), nullptr);
}

TEST_F(MsrTest, OnlyTrackTwoReadable)
{
    ASSERT_EQ(Msr_open(), 0);
    swipe("!5|;4000001234567899=2512?|!7");
    // One unreadable track is enough for -1, yet track 2 is still delivered with its text; the
    // failed ones carry just their status.
    ASSERT_EQ(pollSwipe(), -1);
    EXPECT_EQ(attached(), "<MSR><TRACK1 err=\"5\" /><TRACK2 err=\"0\">;4000001234567899=2512?"
                          "</TRACK2><TRACK3 err=\"7\" /></MSR>");
    EXPECT_NE(readFile("/sim/beeps").find("1 200"), std::string::npos);
}

TEST_F(MsrTest, FailedReadAndCp1251Tracks)
{
    ASSERT_EQ(Msr_open(), 0);
    swipe("ERR -1017");
    ASSERT_EQ(pollSwipe(), -1);
    // When the whole read fails, the code sits on MSR itself and there are no track elements.
    EXPECT_EQ(attached(), "<MSR err=\"-1017\" />");

    // A new answer is needed because attached() would find the MSR of the failed read first.
    mxmlDelete(answer_);
    answer_ = mxmlNewElement(MXML_NO_PARENT, "VALUES");
    swipe("\xC8\xC2\xC0\xCD\xCE\xC2|;1=2?|;3?");   // CP1251 letters on track 1
    ASSERT_EQ(pollSwipe(), 1);
    EXPECT_EQ(attached(), u8"<MSR><TRACK1 err=\"0\">ИВАНОВ</TRACK1><TRACK2 err=\"0\">;1=2?</TRACK2>"
                          u8"<TRACK3 err=\"0\">;3?</TRACK3></MSR>");
}

TEST_F(MsrTest, OpenForgetsOldSwipesAndCloseDeletesAnUnattachedResult)
{
    swipe("%OLD?|;1?|;2?");   // waiting before the reader was opened: reset away
    ASSERT_EQ(Msr_open(), 0);
    EXPECT_EQ(Msr_poll(), 0);
    swipe("%NEW?|;1?|;2?");
    ASSERT_EQ(pollSwipe(), 1);
    Msr_close();   // the pending element goes with the reader (the leak checker watches)
    EXPECT_EQ(attached(), "");
    EXPECT_EQ(Msr_poll(), 0);

    // a pending element from before an open is forgotten by the open
    ASSERT_EQ(Msr_open(), 0);
    swipe("%A?|;1?|;2?");
    ASSERT_EQ(pollSwipe(), 1);
    // Opened again without a close in between, with the result of the last swipe still pending.
    ASSERT_EQ(Msr_open(), 0);
    EXPECT_EQ(attached(), "");
}

} // namespace
