// The simulated "UNIPOS" bank card program: started once by the terminal, it creates the message
// queue (key 7721 on a real terminal, else derived from the sandbox root; owner-only) and serves
// requests until the terminal ends. Requests and answers are SAproto element lists carried in
// CRC-checked frames; every frame is acknowledged with one byte (ACK 6, NAK 21; EOT 4 gives up).
// The terminal sends with message type 1, this program with type 2. While it works on a request
// it sends a keep-alive frame every `keepalive` ms. How it answers is in its script (cardsim.h).
//
// The frame codec here is written from the public description of the format, independently of
// the terminal's own, so that each checks the other:
//   frame: type (2 whole, 1 part) | body length LE16 | body | CRC-16/BUYPASS of the rest, high first
//   element: tag | value length LE16 | value;  part body: LE16 H | elements 1 and 2 (part number) | chunk
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "cardsim.h"
#include "platform/os/sandbox.h"

namespace {

const char kName[] = "unipos";
const uint8_t ACK = 6, NAK = 0x15, EOT = 4;
const size_t kMaxText = 4096;

int g_queue = -1;

struct QMsg {
    long mtype;
    uint8_t text[kMaxText];
};

void onTerm(int)
{
    if (g_queue >= 0)
        msgctl(g_queue, IPC_RMID, nullptr);
    _exit(0);
}

uint16_t crc16(const uint8_t *p, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= (uint16_t)(p[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x8005) : (uint16_t)(crc << 1);
    }
    return crc;
}

typedef std::vector<std::pair<int, std::string>> Fields;

bool decodeFields(const std::string &list, Fields *out)
{
    out->clear();
    size_t at = 0;
    while (list.size() - at > 3) {
        size_t len = (uint8_t)list[at + 1] | (size_t)(uint8_t)list[at + 2] << 8;
        if (at + 3 + len > list.size())
            return false;
        out->push_back({(uint8_t)list[at], list.substr(at + 3, len)});
        at += 3 + len;
    }
    return at == list.size();
}

std::string element(int tag, const std::string &v)
{
    std::string e;
    e += (char)tag;
    e += (char)(v.size() & 0xFF);
    e += (char)(v.size() >> 8);
    return e + v;
}

std::string frame(uint8_t type, const std::string &body)
{
    std::string f;
    f += (char)type;
    f += (char)(body.size() & 0xFF);
    f += (char)(body.size() >> 8);
    f += body;
    uint16_t crc = crc16((const uint8_t *)f.data(), f.size());
    f += (char)(crc >> 8);
    f += (char)(crc & 0xFF);
    return f;
}

// The frames of one element list: whole when it fits, else parts numbered 1, 2, ... and 0 last.
std::vector<std::string> frames(const std::string &list)
{
    if (list.size() + 5 <= kMaxText)
        return {frame(2, list)};
    std::vector<std::string> out;
    size_t sent = 0;
    for (int part = 1; sent < list.size(); part++) {
        auto header = [](int number) {
            std::string els = element(1, "1") + element(2, std::to_string(number));
            std::string h;
            h += (char)(els.size() & 0xFF);
            h += (char)(els.size() >> 8);
            return h + els;
        };
        std::string h = header(part);
        size_t room = kMaxText - 5 - h.size();
        if (list.size() - sent <= kMaxText - 5 - header(0).size()) {
            h = header(0);
            room = list.size() - sent;
        }
        out.push_back(frame(1, h + list.substr(sent, room)));
        sent += room;
    }
    return out;
}

bool sendRaw(const std::string &bytes)
{
    QMsg m;
    m.mtype = 2;
    memcpy(m.text, bytes.data(), bytes.size());
    for (int i = 0; i < 500; i++) {
        if (msgsnd(g_queue, &m, bytes.size(), IPC_NOWAIT) == 0)
            return true;
        if (errno != EAGAIN && errno != EINTR)
            return false;
        CardSim_sleepMs(10);
    }
    return false;
}

// Receives one message of the terminal: its bytes, or false after ms (-1: for ever).
bool receive(std::string *out, int ms)
{
    QMsg m;
    for (int waited = 0;; waited += 10) {
        ssize_t n = msgrcv(g_queue, &m, kMaxText, 1, IPC_NOWAIT);
        if (n >= 0) {
            out->assign((const char *)m.text, (size_t)n);
            return true;
        }
        if (errno == EIDRM || errno == EINVAL)
            exit(0);  // the queue is gone
        if (ms >= 0 && waited >= ms)
            return false;
        CardSim_sleepMs(10);
    }
}

// Sends a frame and waits for its ACK (a NAK repeats it, at most three times).
bool sendFrame(const std::string &f)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        if (!sendRaw(f))
            return false;
        std::string r;
        while (receive(&r, 5000)) {
            if (r.size() == 1 && r[0] == (char)ACK)
                return true;
            if (r.size() == 1 && r[0] == (char)NAK)
                break;
            if (r.size() == 1 && r[0] == (char)EOT)
                return false;
        }
        if (r.size() != 1 || r[0] != (char)NAK)
            return false;
    }
    return false;
}

// One request from the terminal, reassembled from its frames (each acknowledged). false when the
// terminal gave up.
bool receiveRequest(Fields *fields)
{
    std::string list;
    bool inParts = false;
    for (;;) {
        std::string f;
        receive(&f, -1);
        if (f.size() == 1)
            continue;  // a stray control byte
        bool good = f.size() >= 5;
        size_t body = good ? ((uint8_t)f[1] | (size_t)(uint8_t)f[2] << 8) : 0;
        good = good && body + 5 == f.size();
        good = good && crc16((const uint8_t *)f.data(), f.size() - 2) ==
                           (uint16_t)((uint8_t)f[f.size() - 2] << 8 | (uint8_t)f[f.size() - 1]);
        if (!good) {
            sendRaw(std::string(1, (char)NAK));
            continue;
        }
        std::string b = f.substr(3, body);
        if (f[0] == 2) {
            sendRaw(std::string(1, (char)ACK));
            if (decodeFields(b, fields))
                return true;
            continue;
        }
        if (f[0] != 1 || b.size() < 2) {
            sendRaw(std::string(1, (char)NAK));
            continue;
        }
        size_t h = (uint8_t)b[0] | (size_t)(uint8_t)b[1] << 8;
        Fields hdr;
        if (h < 4 || h > 16 || h + 2 > b.size() || !decodeFields(b.substr(2, h), &hdr)) {
            sendRaw(std::string(1, (char)NAK));
            continue;
        }
        int part = -1;
        for (auto &e : hdr)
            if (e.first == 2)
                part = atoi(e.second.c_str());
        sendRaw(std::string(1, (char)ACK));
        if (part == 1) {
            list.clear();
            inParts = true;
        }
        if (!inParts)
            continue;
        list += b.substr(2 + h);
        if (part == 0) {
            inParts = false;
            if (decodeFields(list, fields))
                return true;
        }
    }
}

std::string field(const Fields &f, int tag)
{
    for (auto &e : f)
        if (e.first == tag)
            return e.second;
    return "";
}

std::string pad(long long v, int width)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%0*lld", width, v);
    return buf;
}

// Works for `ms`, sending keep-alives meanwhile.
bool work(const CardSimScript &s, int ms)
{
    const std::string keepalive = frame(2, element(25, "21"));
    int interval = s.keepaliveMs > 0 ? s.keepaliveMs : ms + 1;
    while (ms > 0) {
        int step = ms < interval ? ms : interval;
        CardSim_sleepMs(step);
        ms -= step;
        if (ms > 0 && s.keepaliveMs > 0 && !sendFrame(keepalive))
            return false;
    }
    return true;
}

// The answer to one request, as the script says; an empty list: no answer at all.
std::string answer(const CardSimScript &s, const Fields &req)
{
    int op = atoi(field(req, 25).c_str());
    std::string amountText = field(req, 0);
    long long amount = CardSim_kopecks(amountText);
    size_t seq = CardSim_readJournal(kName).size() + 1;
    std::string name;
    switch (op) {
    case 1: name = "sale"; break;
    case 29: name = "refund"; break;
    case 4:
    case 53: name = "cancel"; break;
    case 59: name = "reconcile"; break;
    case 26: name = "check"; break;
    case 63: name = "service"; break;
    case 13: name = "op13"; break;
    default: name = "unknown"; break;
    }
    bool money = name == "sale" || name == "refund" || name == "cancel";
    std::string out = element(25, std::to_string(op));
    if (!amountText.empty())
        out += element(0, amountText);
    auto decline = [&](int code, const std::string &text, const std::string &line) {
        CardSim_journal(kName, line + " status=declined code=" + std::to_string(code));
        return out + element(39, "0") + element(15, std::to_string(code)) + element(19, text + "^" + std::to_string(code));
    };
    std::string line = name + " " + std::to_string(money ? (amount < 0 ? 0 : amount) : 0);
    if (name == "unknown")
        return out + element(39, "0") + element(15, "99") + element(19, "НЕИЗВЕСТНАЯ ОПЕРАЦИЯ");
    if (money && amount < 0)
        return decline(98, "НЕВЕРНЫЙ ФОРМАТ СУММЫ", line);
    if (s.result == "timeout") {
        work(s, s.delayMs > 0 ? s.delayMs : 2000);
        return decline(2000, "НЕТ ОТВЕТА ОТ БАНКА", line);
    }
    if (s.result == "decline" || (name == "sale" && s.limit >= 0 && amount > s.limit)) {
        work(s, s.delayMs);
        return s.result == "decline" ? decline(s.declineCode, s.declineText, line)
                                     : decline(121, "ПРЕВЫШЕН ЛИМИТ СУММЫ", line);
    }
    if (name == "cancel") {
        std::string orig;
        std::string ref = field(req, 70);
        if (!CardSim_findApproved(kName, ref, op == 4 && ref.empty() ? amount : (ref.empty() ? -2 : amount), &orig))
            return decline(3, "ОПЕРАЦИЯ НЕ НАЙДЕНА", line + " orig=" + (ref.empty() ? "-" : ref));
        line += " orig=" + CardSim_field(orig, "ref");
    }
    std::string ref = pad((long long)seq, 6), rrn = pad(700000000000LL + (long long)seq * 41, 12),
                auth = pad(((long long)seq * 6007) % 1000000, 6), trx = pad((long long)seq + 5000, 8);
    if (money)
        line += " ref=" + ref + " rrn=" + rrn + " auth=" + auth + " card=" + CardSim_mask(s.card);
    if (name == "reconcile") {
        int count = 0;
        for (const std::string &l : CardSim_readJournal(kName))
            if (CardSim_field(l, "status") == "approved" && l.rfind("reconcile", 0) != 0 && l.rfind("check", 0) != 0)
                count++;
        line += " count=" + std::to_string(count);
    }
    if (op == 63)
        line += " sub=" + field(req, 65);
    CardSim_journal(kName, line + " status=approved");
    if (s.result == "crash")
        raise(SIGKILL);
    if (!work(s, s.delayMs))
        return "";
    out += element(39, "1") + element(15, "00") + element(19, "ОДОБРЕНО^00");
    if (money) {
        out += element(10, s.card) + element(13, auth) + element(14, rrn) + element(70, ref) + element(26, trx);
    }
    out += element(28, s.merchant);
    std::string title = name == "sale" ? "ОПЛАТА" : name == "refund" ? "ВОЗВРАТ" : name == "cancel" ? "ОТМЕНА"
                        : name == "reconcile" ? "СВЕРКА ИТОГОВ" : "ОПЕРАЦИЯ";
    if (s.slip == "text") {
        std::string text = "БАНК-СИМУЛЯТОР\n" + title + "\nСУММА " + amountText + " КОП.\n";
        if (money)
            text += "КАРТА " + CardSim_mask(s.card) + "\nКОД АВТ. " + auth + "\n";
        text += "ОДОБРЕНО\n";
        out += element(90, "P218^0^" + text + "~P100^0^служебная запись~");
    } else if (s.slip == "bitmap") {
        CardSim_writeFile("/data/public/cheque_1.bmp", CardSim_bitmap(192, 24));
    }
    return out;
}

}  // namespace

int main()
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signal(SIGTERM, onTerm);
    signal(SIGINT, onTerm);
    g_queue = msgget((key_t)Sandbox_ipcKey(7721), IPC_CREAT | 0600);
    if (g_queue < 0)
        return 1;
    if (getppid() == 1)
        onTerm(0);  // the terminal ended before the signal was armed
    CardSim_writeFile("/sim/unipos.pid", std::to_string(getpid()) + "\n");
    for (;;) {
        Fields req;
        if (!receiveRequest(&req))
            continue;
        CardSimScript s = CardSim_readScript(kName);
        if (s.result == "noanswer") {
            sendRaw(std::string(1, (char)EOT));
            continue;
        }
        if (s.silent)
            continue;  // works for ever without a sign of life
        std::string list = answer(s, req);
        if (list.empty())
            continue;
        for (const std::string &f : frames(list))
            if (!sendFrame(f))
                break;
    }
}
