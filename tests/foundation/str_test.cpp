// Tests of the bounded string functions and small text helpers.
#include "foundation/str.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <semaphore.h>
#include <string>
#include <unistd.h>

// Pins down what the bounded string helpers, the descriptor line reader and the semaphore probe
// return and which bytes they leave behind. Small buffers make each cut visible, and tests share
// no state with one another. Inside a test the order can matter, because later checks reuse a
// buffer, pipe or semaphore as the earlier calls left it. pipeWith supplies the line reader with a
// finite stream.
TEST(StrCopy, TerminatesAndPadsInsideTheBuffer)
{
    char buf[8];
    // Without a non-zero fill, the padding check could pass on zeros that were there already.
    memset(buf, 'Z', sizeof buf);
    Str_copy(buf, "abc", sizeof buf);
    EXPECT_STREQ("abc", buf);
    for (size_t i = 3; i < sizeof buf; ++i)
        EXPECT_EQ('\0', buf[i]) << i;

    // Eight bytes hold seven digits and the terminator, so "789" is dropped.
    Str_copy(buf, "0123456789", sizeof buf);
    EXPECT_STREQ("0123456", buf);

    char one[2] = {'Q', 'Q'};
    // Size 1 has room for the terminator alone; the second byte shows that nothing is written past
    // the given size.
    Str_copy(one, "abc", 1);
    EXPECT_EQ('\0', one[0]);
    EXPECT_EQ('Q', one[1]);

    // Null arguments and size 0 leave the buffer alone.
    Str_copy(buf, nullptr, sizeof buf);
    Str_copy(buf, "xyz", 0);
    EXPECT_STREQ("0123456", buf);
    EXPECT_EQ(nullptr, Str_copy(nullptr, "a", 4));
}

TEST(StrCat, AppendsAtMostWhatFits)
{
    char full[8] = "abcdefg";
    Str_cat(full, "X", sizeof full);
    EXPECT_STREQ("abcdefg", full);

    char three[8] = "abc";
    // The size is that of the whole destination, not the room left: 8 - 3 - 1 leaves four
    // characters to append.
    Str_cat(three, "123456789", sizeof three);
    EXPECT_STREQ("abc1234", three);

    char buf[8] = "ab";
    Str_cat(buf, nullptr, sizeof buf);
    EXPECT_STREQ("ab", buf);
}

TEST(StrFormat, CutsAndReturnsTheFullLength)
{
    char buf[6];
    // "hello-12345" has 11 characters. As with snprintf, a result not below the buffer size tells
    // the caller that the text was cut.
    EXPECT_EQ(11, Str_format(buf, sizeof buf, "%s-%d", "hello", 12345));
    EXPECT_STREQ("hello", buf);
    EXPECT_EQ(0, Str_format(nullptr, 10, "%d", 5));

    char app[10] = "ab";
    // The result counts the appended piece alone, so it is 3 although the buffer now holds five
    // characters.
    EXPECT_EQ(3, Str_appendFormat(app, sizeof app, "%d", 123));
    EXPECT_STREQ("ab123", app);
    // Five of ten bytes are used and one is kept for the terminator, so four of the six characters
    // fit.
    EXPECT_EQ(6, Str_appendFormat(app, sizeof app, "%s", "XXXXXX"));
    EXPECT_STREQ("ab123XXXX", app);
    EXPECT_EQ(1, Str_appendFormat(app, sizeof app, "%c", 'y'));
    EXPECT_STREQ("ab123XXXX", app);
    EXPECT_EQ(0, Str_appendFormat(nullptr, 10, "%d", 5));
}

TEST(StrFormat, TheDestinationMayBeAnArgument)
{
    char path[16] = "/data";
    EXPECT_EQ(15, Str_format(path, sizeof path, "%s/%s", path, "app/x.xml"));
    EXPECT_STREQ("/data/app/x.xml", path);
    // The full result has 20 characters; its first 15 equal the old text, so the cut leaves the
    // path looking unchanged.
    EXPECT_EQ(20, Str_format(path, sizeof path, "%s%s", path, "12345"));
    EXPECT_STREQ("/data/app/x.xml", path);

    // Buffers larger than the scratch on the stack take the same road.
    std::string big(2000, 'a');
    std::string buf(3000, '\0');
    Str_copy(&buf[0], big.c_str(), buf.size());
    EXPECT_EQ(2002, Str_format(&buf[0], buf.size(), "<%s>", buf.c_str()));
    EXPECT_EQ("<" + big + ">", std::string(buf.c_str()));
}

TEST(StrCompare, NullAndEmptyAreNeverEqual)
{
    EXPECT_EQ(0u, Str_len(nullptr));
    EXPECT_EQ(3u, Str_len("abc"));
    EXPECT_EQ(0, Str_notEmpty(""));
    EXPECT_EQ(0, Str_notEmpty(nullptr));
    EXPECT_EQ(1, Str_notEmpty("a"));

    // Even two empty strings give -1, so a result of -1 does not mean "sorts before".
    EXPECT_EQ(-1, Str_cmp("", ""));
    EXPECT_EQ(-1, Str_cmp(nullptr, "a"));
    EXPECT_EQ(-1, Str_cmp("a", nullptr));
    EXPECT_EQ(0, Str_cmp("abc", "abc"));
    EXPECT_GT(Str_cmp("abd", "abc"), 0);

    EXPECT_EQ(-1, Str_caseCmp("", ""));
    EXPECT_EQ(0, Str_caseCmp("HeLLo", "hello"));
    EXPECT_NE(0, Str_caseCmp("hello", "hellO!"));
    // Only ASCII letters fold: CP1251 "Я" and "я" differ.
    EXPECT_NE(0, Str_caseCmp("\xDF", "\xFF"));
}

TEST(StrTrim, ControlsAndBlanksGoHighBytesStay)
{
    // High bytes are negative where char is signed; a plain comparison with the space would trim
    // them as controls.
    struct { const char* in; const char* out; } cases[] = {
        {" \t\r\nabc \x01\x1F", "abc"},
        {" \t \t", ""},
        {"\xA0x\xFF", "\xA0x\xFF"},
        {"", ""},
        {"a b", "a b"},
    };
    for (auto& c : cases) {
        char buf[32];
        Str_copy(buf, c.in, sizeof buf);
        EXPECT_STREQ(c.out, Str_trim(buf)) << c.in;
    }
    EXPECT_EQ(nullptr, Str_trim(nullptr));

    char blanks[] = "    ";
    EXPECT_EQ(4u, Str_rtrimSpaces(blanks));
    EXPECT_STREQ("", blanks);
    char tabbed[] = "a\t  ";
    // The result is the length before trimming: four here, though only two spaces go and the tab
    // stops the trim.
    EXPECT_EQ(4u, Str_rtrimSpaces(tabbed));
    EXPECT_STREQ("a\t", tabbed);
    EXPECT_EQ(0u, Str_rtrimSpaces(nullptr));

    char lines[] = "a\nb\n";
    EXPECT_STREQ("a b ", Str_newlinesToSpaces(lines));
}

TEST(StrDigitSuffix, PointsAtTrailingDigits)
{
    const char* t = "ttyS12";
    EXPECT_EQ(t + 4, Str_digitSuffix(t));
    const char* none = "abc";
    // Without trailing digits the result points at the terminator, so it can still be read as an
    // empty string.
    EXPECT_EQ(none + 3, Str_digitSuffix(none));
    const char* all = "123";
    EXPECT_EQ(all, Str_digitSuffix(all));
    EXPECT_STREQ("", Str_digitSuffix(nullptr));
}

TEST(StrToUInt, ReadsTheLeadingRun)
{
    // A leading x or X selects hexadecimal, while "0x1F" is decimal and stops after its zero.
    // Values wrap at 32 bits: 4294967301 is 2^32 + 5 and gives 5.
    struct { const char* in; uint32_t v; } cases[] = {
        {"x1F", 31}, {"X1f", 31}, {"10", 10}, {"12ab", 12}, {"0x1F", 0}, {" 5", 0},
        {"xG", 0}, {"x", 0}, {"", 0}, {"-5", 0}, {"xFFFFFFFF", 0xFFFFFFFFu},
        {"4294967296", 0}, {"4294967301", 5}, {"x100000001", 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.v, Str_toUInt(c.in)) << c.in;
    EXPECT_EQ(0u, Str_toUInt(nullptr));
}

TEST(StrGetField, SplitsAtTheSeparator)
{
    char buf[8];
    EXPECT_STREQ("1", Str_getField(buf, sizeof buf, 0, "1,2,3", ','));
    EXPECT_STREQ("3", Str_getField(buf, sizeof buf, 2, "1,2,3", ','));
    EXPECT_EQ(nullptr, Str_getField(buf, sizeof buf, 3, "1,2,3", ','));
    // An empty field gives "", which differs from the null for an index past the last field.
    EXPECT_STREQ("", Str_getField(buf, sizeof buf, 1, "a,,b", ','));
    EXPECT_STREQ("", Str_getField(buf, sizeof buf, 1, "a,", ','));
    EXPECT_STREQ("abc", Str_getField(buf, 4, 1, "x,abcdef,y", ','));
    EXPECT_STREQ("whole", Str_getField(buf, sizeof buf, 0, "whole", ','));
    EXPECT_EQ(nullptr, Str_getField(buf, sizeof buf, 0, "", ','));
    EXPECT_EQ(nullptr, Str_getField(nullptr, 8, 0, "a", ','));
    EXPECT_EQ(nullptr, Str_getField(buf, 0, 0, "a", ','));
    EXPECT_EQ(nullptr, Str_getField(buf, sizeof buf, -1, "a", ','));
}

// A pipe with the given bytes written and the write end closed.
static int pipeWith(const std::string& bytes)
{
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    // Nobody reads yet, so the bytes must fit in the pipe's capacity or this write would block.
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(fds[1], bytes.data(), bytes.size()));
    // With the write end still open, a reader would wait at the end of the data instead of seeing
    // end of file.
    close(fds[1]);
    return fds[0];
}

TEST(FdReadLine, LinesCutsAndEndOfFile)
{
    int fd = pipeWith("one\r\n\ntwo\rx\nlongerline\nlast");
    char buf[6];
    ASSERT_EQ(1, Fd_readLine(fd, buf, sizeof buf));
    EXPECT_STREQ("one", buf);
    ASSERT_EQ(1, Fd_readLine(fd, buf, sizeof buf));
    EXPECT_STREQ("", buf);
    ASSERT_EQ(1, Fd_readLine(fd, buf, sizeof buf));
    // A CR is dropped in mid-line too, and does not end the line.
    EXPECT_STREQ("twox", buf);
    ASSERT_EQ(1, Fd_readLine(fd, buf, sizeof buf));
    // Six bytes take five characters; the rest of "longerline" stays in the pipe for the next
    // call.
    EXPECT_STREQ("longe", buf);
    ASSERT_EQ(1, Fd_readLine(fd, buf, sizeof buf));
    EXPECT_STREQ("rline", buf);
    ASSERT_EQ(1, Fd_readLine(fd, buf, sizeof buf));  // the LF left after the cut
    EXPECT_STREQ("", buf);
    ASSERT_EQ(1, Fd_readLine(fd, buf, sizeof buf));
    EXPECT_STREQ("last", buf);
    EXPECT_EQ(0, Fd_readLine(fd, buf, sizeof buf));
    EXPECT_EQ(0, Fd_readLine(fd, nullptr, 8));
    EXPECT_EQ(0, Fd_readLine(fd, buf, 1));
    close(fd);
    EXPECT_EQ(0, Fd_readLine(-1, buf, sizeof buf));
}

TEST(SemIsBusy, ConsumesAPost)
{
    sem_t sem;
    ASSERT_EQ(0, sem_init(&sem, 0, 0));
    EXPECT_EQ(1, Sem_isBusy(&sem));
    sem_post(&sem);
    // A free semaphore is taken by the question itself: the count goes from 1 to 0, so the next
    // call reports busy.
    EXPECT_EQ(0, Sem_isBusy(&sem));
    EXPECT_EQ(1, Sem_isBusy(&sem));
    sem_destroy(&sem);
    EXPECT_EQ(0, Sem_isBusy(nullptr));
}
