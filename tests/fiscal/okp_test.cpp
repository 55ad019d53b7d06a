// The verification-key update against the emulated FN and a fake key server on loopback: keys
// due and renewed (in one or two cycles), keys not due, a server that refuses the connection or
// closes without an answer, an FN that refuses the server's answer, the date rule when the FN
// cannot tell whether an update is due, the endpoint record and the relayed single exchange.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fiscal/fiscal.h"
#include "fiscal/okp.h"
#include "fiscal/transport.h"
#include "platform/qf/qf.h"
#include "tests/fiscal/emu_fixture.h"
#include "tests/fiscal/fake_fnserver.h"
#include "tests/support/loopback.h"

namespace {

// A key server: one request per connection (header and the body it announces), answered with
// the next of its answers (the last one repeats); with no answers it closes without a word.
// Every wait is bounded; the thread ends with the object.
class FakeKeyServer {
public:
    struct Request {
        std::vector<uint8_t> header, body;
    };

    using Responder = std::function<std::vector<uint8_t>(const Request &)>;

    explicit FakeKeyServer(std::vector<std::vector<uint8_t>> answers) : answers_(std::move(answers))
    {
        start();
    }
    explicit FakeKeyServer(Responder responder) : responder_(std::move(responder)) { start(); }
    void start()
    {
        fd_ = Loopback_listen(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeKeyServer()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    std::vector<Request> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    bool readAll(int c, uint8_t *p, size_t n)
    {
        size_t got = 0;
        while (got < n && !stop_) {
            pollfd pf = {c, POLLIN, 0};
            if (poll(&pf, 1, 50) <= 0)
                continue;
            ssize_t r = recv(c, p + got, n - got, 0);
            if (r <= 0)
                return false;
            got += (size_t)r;
        }
        return got == n;
    }
    void serve(int c)
    {
        Request r;
        r.header.resize(30);
        if (!readAll(c, r.header.data(), 30))
            return;
        r.body.resize((size_t)(r.header[24] | r.header[25] << 8));
        if (!readAll(c, r.body.data(), r.body.size()))
            return;
        size_t index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(r);
            index = requests_.size() - 1;
        }
        if (answers_.empty() && !responder_)
            return;
        const std::vector<uint8_t> answer =
            responder_ ? responder_(r) : answers_[std::min(index, answers_.size() - 1)];
        std::vector<uint8_t> all = r.header;
        all[24] = (uint8_t)answer.size();
        all[25] = (uint8_t)(answer.size() >> 8);
        all.insert(all.end(), answer.begin(), answer.end());
        send(c, all.data(), all.size(), MSG_NOSIGNAL);
        // the client closes once it has the answer
        for (int i = 0; i < 100 && !stop_; i++) {
            pollfd pf = {c, POLLIN, 0};
            uint8_t b;
            if (poll(&pf, 1, 50) > 0 && recv(c, &b, 1, 0) <= 0)
                return;
        }
    }
    void run()
    {
        while (!stop_) {
            pollfd pf = {fd_, POLLIN, 0};
            if (poll(&pf, 1, 50) <= 0)
                continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            serve(c);
            close(c);
        }
    }

    std::vector<std::vector<uint8_t>> answers_;
    Responder responder_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

// The emulated FN: 0x00 first takes the keys, 0x01 asks for another cycle, anything else is
// refused with main error 0x02.
const std::vector<uint8_t> kKeysTaken = {0x00, 'K', 'E', 'Y', 'S'};
const std::vector<uint8_t> kKeysPart = {0x01, 'P', 'A', 'R', 'T'};
const std::vector<uint8_t> kKeysBad = {0x07, 'B', 'A', 'D'};

const char *const kDone = "ОБНОВЛЕНИЕ КЛЮЧЕЙ ПРОВЕРКИ ВЫПОЛНЕНО.   ";
const char *const kFailedDue = "ОБНОВЛЕНИЕ КЛЮЧЕЙ ПРОВЕРКИ НЕ ВЫПОЛНЕНО.|Ошибка обновления: ";
const char *const kFailedOverdue =
    "ОБНОВЛЕНИЕ КЛЮЧЕЙ ПРОВЕРКИ НЕ ВЫПОЛНЕНО.ОБРАТИТЕСЬ В СЛУЖБУ ТЕХНИЧЕСКОЙ ПОДДЕРЖКИ."
    "|Ошибка обновления: ";

std::string fnSerial()
{
    return "9999078900012345";   // the emulator's default FN
}

// Packed date (year - 1996) * 512 + month * 32 + day of today moved by `days`.
unsigned packedDaysAgo(int days)
{
    time_t t = time(nullptr) - (time_t)days * 86400;
    struct tm tm;
    localtime_r(&t, &tm);
    return (unsigned)((tm.tm_year + 1900 - 1996) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday);
}

class Okp : public FiscalEmuTest {
protected:
    Okp() { conf_ = "marking 1\n"; }
    void SetUp() override
    {
        FiscalEmuTest::SetUp();
        if (HasFatalFailure())
            return;
        settings("");
    }
    // The FN's key-server endpoint: 127.0.0.1 and the port.
    void useKeyServer(unsigned port)
    {
        QFCommand c;
        ASSERT_GT(c.CmdOFDSetParamExt("127.0.0.1", port, 60, 30, 30, 2), 0);
        ASSERT_EQ(run(c), 0);
    }
    // The FN's date of the last key update (0 = never), written into its stored state.
    void setKeyDate(unsigned packed)
    {
        useKeyServer(FakeFnServer::closedPort());   // makes sure the state is on disk
        stopCore();
        std::istringstream in(readFile("/data/qf/state"));
        std::string line, out;
        while (std::getline(in, line))
            out += (line.rfind("key_date ", 0) == 0 ? "key_date " + std::to_string(packed) : line) + "\n";
        writeFile("/data/qf/state", out);
        startCore();
    }
    int keyDate()
    {
        QFCommand c;
        EXPECT_GT(c.CmdServiceUpdateKeys(5), 0);
        EXPECT_EQ(run(c), 0);
        return c.GetFieldHexW(5);
    }
    // A key-server container with a copy of the body (freed by Container_free).
    static TransportContainer *container(const uint8_t *body, size_t n)
    {
        TransportContainer *c = (TransportContainer *)std::calloc(1, sizeof *c);
        TransportHeader_fill(&c->header, TRANSPORT_KEYS, 1, fnSerial().c_str(), (unsigned)n);
        c->body = (uint8_t *)std::malloc(n);
        std::memcpy(c->body, body, n);
        return c;
    }
    static std::string text(const char *result) { return result ? result : "(null)"; }
};

TEST_F(Okp, DueKeysAreRenewedAndThenNotDue)
{
    FakeKeyServer server({kKeysTaken});
    useKeyServer(server.port());
    EXPECT_EQ(text(Okp_updateKeys(nullptr)), kDone);
    ASSERT_EQ(server.requests().size(), 1u);
    FakeKeyServer::Request r = server.requests()[0];
    // the FN's request as it came: key-server header, the FN's body
    EXPECT_EQ(TransportHeader_bodyLength((const TransportHeader *)r.header.data()), r.body.size());
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "KEYREQ" + fnSerial() + "0");
    EXPECT_EQ(keyDate(), (int)packedDaysAgo(0));

    // renewed today: nothing is due, nothing exchanged
    EXPECT_EQ(Okp_updateKeys(nullptr), nullptr);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Okp, AnswerThatAsksForMoreStartsAnotherCycle)
{
    FakeKeyServer server({kKeysPart, kKeysPart, kKeysTaken});
    useKeyServer(server.port());
    EXPECT_EQ(text(Okp_updateKeys(nullptr)), kDone);
    std::vector<FakeKeyServer::Request> r = server.requests();
    ASSERT_EQ(r.size(), 3u);
    for (size_t i = 0; i < r.size(); i++)   // each cycle asks the FN for a new request
        EXPECT_EQ(r[i].body.back(), (uint8_t)('0' + i));
}

TEST_F(Okp, FailedUpdateNamesTheStateAndTheLinkIsGivenBack)
{
    struct Case {
        const char *name;
        bool listen;
        std::vector<std::vector<uint8_t>> answers;
        int state;
    } cases[] = {
        {"connection refused", false, {}, 129},
        {"closed without an answer", true, {}, 129},
        {"empty answer", true, {{}}, 129},
        {"answer refused by the FN", true, {kKeysBad}, 0x02},
        {"refused in the second cycle", true, {kKeysPart, kKeysBad}, 0x02},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FakeKeyServer> server;
        if (c.listen)
            server.reset(new FakeKeyServer(c.answers));
        useKeyServer(server ? server->port() : FakeFnServer::closedPort());
        EXPECT_EQ(text(Okp_updateKeys(nullptr)), std::string(kFailedOverdue) + FR_ErrorText(c.state & 0xFF));
        EXPECT_EQ(keyDate(), 0);   // never renewed: still overdue
    }
}

TEST_F(Okp, DateRuleWhenTheFnCannotTellWhetherKeysAreDue)
{
    struct Case {
        int daysAgo;
        bool update;
        const char *head;
    } cases[] = {
        {3, false, nullptr},
        {14, false, nullptr},
        {15, true, kFailedDue},
        {60, true, kFailedDue},
        {61, true, kFailedOverdue},
        {-2, true, kFailedOverdue},   // a date after today leaves the age at 100
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.daysAgo);
        setKeyDate(packedDaysAgo(c.daysAgo));
        faults("error 0x9E 0x71 once\n");
        FakeKeyServer server{std::vector<std::vector<uint8_t>>()};   // takes the request, closes
        useKeyServer(server.port());
        const char *r = Okp_updateKeys(nullptr);
        if (!c.update) {
            EXPECT_EQ(r, nullptr);
            EXPECT_TRUE(server.requests().empty());
        } else {
            EXPECT_EQ(text(r), std::string(c.head) + FR_ErrorText(129));
            EXPECT_EQ(server.requests().size(), 1u);
        }
    }
}

TEST_F(Okp, OtherErrorOfTheDueQuestionIsTheResultAndNothingIsExchanged)
{
    FakeKeyServer server({kKeysTaken});
    useKeyServer(server.port());
    faults("error 0x9E 0x0B once\n");
    EXPECT_EQ(text(Okp_updateKeys(nullptr)), FR_ErrorText(0x0B));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(keyDate(), 0);
}

TEST_F(Okp, AnUnansweredDueQuestionIsRefusedWithTheLibrarysErrorText)
{
    FakeKeyServer server({kKeysTaken});
    useKeyServer(server.port());
    Fiscal_setTimeout(FISCAL_TIMEOUT_COMMAND, 1000);
    faults("noanswer 0x9E\n");
    std::string got = text(Okp_updateKeys(nullptr));
    faults("");
    EXPECT_EQ(got, FR_ErrorText(QF_ERR_TIMEOUT));
    EXPECT_NE(got, QFInterface::GetErrorText(QF_ERR_TIMEOUT));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Okp, NoUpdateWithoutExchangeOrInAutonomousMode)
{
    FakeKeyServer server({kKeysTaken});
    useKeyServer(server.port());
    Fiscal_state()->dynStatus |= 0x2000;
    EXPECT_EQ(Okp_updateKeys(nullptr), nullptr);
    Fiscal_state()->dynStatus &= (uint16_t)~0x2000;
    Fiscal_state()->fnFlags |= 0x02;
    EXPECT_EQ(Okp_updateKeys(nullptr), nullptr);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(keyDate(), 0);
}

TEST_F(Okp, EndpointFromTheFnOrTheDefaultOfItsMode)
{
    useKeyServer(4321);
    Okp_initServer();
    EXPECT_STREQ(Okp_getHost(), "127.0.0.1");
    EXPECT_EQ(Okp_getPort(), 4321u);

    for (int production = 0; production <= 1; production++) {
        Fiscal_state()->fnMode = (uint8_t)production;
        faults("error 0x9E 0x02 once\n");   // the FN names no key server
        Okp_initServer();
        EXPECT_STRNE(Okp_getHost(), "");
        EXPECT_STRNE(Okp_getHost(), "127.0.0.1");
        EXPECT_EQ(Okp_getPort(), production ? 26101u : 31101u);
    }
}

TEST_F(Okp, RelayedCheckCarriesOneContainerThereAndBack)
{
    FakeKeyServer server({{0xA1, 0xB2, 0xC3}});
    useKeyServer(server.port());
    Okp_initServer();
    uint8_t body[] = {1, 2, 3, 4};
    TransportContainer *c = container(body, sizeof body);
    int n = Okp_checkMark(nullptr, c);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(std::vector<uint8_t>(c->body, c->body + n), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3}));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, std::vector<uint8_t>(body, body + sizeof body));
    Container_free(c);

    // a key server that closes without an answer: -1, the container still freeable
    FakeKeyServer mute{std::vector<std::vector<uint8_t>>()};
    useKeyServer(mute.port());
    Okp_initServer();
    c = container(body, sizeof body);
    EXPECT_EQ(Okp_checkMark(nullptr, c), -1);
    Container_free(c);
    EXPECT_EQ(mute.requests().size(), 1u);
}

TEST_F(Okp, ChecksFromAnotherThreadWaitForTheKeyUpdate)
{
    // the FN's requests: two partial answers, then the keys; relayed checks: echoed
    FakeKeyServer server([](const FakeKeyServer::Request &r) {
        std::string b(r.body.begin(), r.body.end());
        if (b.rfind("KEYREQ", 0) != 0)
            return r.body;
        return b.back() < '2' ? kKeysPart : kKeysTaken;
    });
    useKeyServer(server.port());
    Okp_initServer();
    std::atomic<int> good{0};
    std::thread bridge([&] {
        for (int i = 0; i < 5; i++) {
            uint8_t body[] = {9, (uint8_t)i};
            TransportContainer *c = container(body, sizeof body);
            if (Okp_checkMark(nullptr, c) == 2 && c->body[1] == i)
                good++;
            Container_free(c);
        }
    });
    const char *r = Okp_updateKeys(nullptr);
    bridge.join();
    EXPECT_EQ(good.load(), 5);   // each exchange had the record to itself
    EXPECT_EQ(server.requests().size(), 8u);
    EXPECT_EQ(text(r), kDone);
}

}  // namespace
