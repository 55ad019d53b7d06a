// The emulator's memory: the FN state kept on disk under /data/qf/ in the sandbox, read back at
// start, so a restart keeps shifts, counters, an open receipt and the document archive; the
// first-start configuration "sim/qfcore.conf" and the test faults "sim/qfcore.faults".
//
// "state" holds everything but the archive; it is replaced (temporary file, sync, rename) after
// every change made while no document is open, and after every change of the archive. Changes
// inside an open document (the items of a receipt) go instead to one of two slots,
// "state.open0" and "state.open1", taken in turn and overwritten in place (no new file each
// time), each the whole state text with a sequence number and a check sum at its end: a write
// cut short spoils only its own slot, and the other one holds the save before it. At start the
// valid slot newer than "state" wins.
// "archive.N" is the archive, append-only: a "doc" line per document and an "ack" line when a
// document's acknowledgement changes. The state names the archive file and how many of its bytes
// belong to it ("archive N BYTES"): the state's rename commits both, and bytes past that length
// (an append whose state never landed) are dropped at the next load or append. When the "ack"
// lines outnumber the documents (and at least 256) the archive is compacted into archive.N+1.
#include "core.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/sandbox.h"

Faults g_faults;

namespace {

const char *const kStatePath = "/data/qf/state";
const char *const kArchivePrefix = "/data/qf/archive.";
enum { COMPACT_MIN_ACKS = 256 };

// What the archive file on disk holds, as far as the committed state says.
struct ArchiveOnDisk {
    bool valid = false;        // false: the next save writes a new archive file whole
    unsigned gen = 0;          // archive.<gen>
    long bytes = 0;            // its committed length
    std::vector<bool> acked;   // the acknowledgement of each document in it
    size_t ackLines = 0;       // "ack" lines since it was written whole
};
ArchiveOnDisk g_archive;

// Saves in the order they were made: "seq N" in the state and in the slots.
unsigned long long g_seq = 0;
const char *const kSlotPaths[2] = {"/data/qf/state.open0", "/data/qf/state.open1"};
int g_slotFd[2] = {-1, -1};

uint64_t checkSum(const std::string &text, size_t len)
{
    uint64_t h = 1469598103934665603ull; // FNV-1a
    for (size_t i = 0; i < len; i++) {
        h ^= (unsigned char)text[i];
        h *= 1099511628211ull;
    }
    return h;
}

std::string archivePath(unsigned gen)
{
    return std::string(kArchivePrefix) + std::to_string(gen);
}
const char *const kConfigPath = "/sim/qfcore.conf";
const char *const kFaultPath = "/sim/qfcore.faults";

std::string toHex(const std::string &s)
{
    static const char h[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += h[c >> 4];
        out += h[c & 15];
    }
    return out.empty() ? "-" : out;
}

std::string fromHex(const std::string &s)
{
    std::string out;
    if (s == "-")
        return out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out += (char)strtoul(s.substr(i, 2).c_str(), nullptr, 16);
    return out;
}

bool readFile(const char *path, std::string &out)
{
    FILE *f = Sandbox_fopen(path, "rb");
    if (!f)
        return false;
    char buf[65536];
    size_t n;
    out.clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return true;
}

struct FaultLine {
    std::string text;
    std::string verb;
    long a = 0, b = 0, c = 0;
    bool once = false;
};
std::vector<FaultLine> g_lines;
struct timespec g_faultTime;
off_t g_faultSize = -1;

void rewriteFaults()
{
    std::string t;
    for (const FaultLine &l : g_lines)
        t += l.text + "\n";
    Sandbox_writeFileAtomic(kFaultPath, t.data(), t.size(), 0644);
    struct stat st;
    if (Sandbox_stat(kFaultPath, &st) == 0) {
        g_faultTime = st.st_mtim;
        g_faultSize = st.st_size;
    }
}

}  // namespace

// ---- state ------------------------------------------------------------------------------------

namespace {

std::string docLine(const FnDoc &d)
{
    std::ostringstream o;
    std::string msg(d.message.begin(), d.message.end());
    o << "doc " << d.number << " " << d.type << " " << d.kind << " " << toHex(d.dateTime) << " "
      << d.sum << " " << d.sign << " " << d.acked << " " << toHex(msg) << "\n";
    return o.str();
}

// Overwrites slot `n` in place with the state text and its check sum line.
int writeSlot(int n, const std::string &text)
{
    if (g_slotFd[n] < 0) {
        char host[SANDBOX_PATH_MAX];
        if (!Sandbox_path(kSlotPaths[n], host, sizeof host))
            return -1;
        g_slotFd[n] = open(host, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (g_slotFd[n] < 0)
            return -1;
    }
    char end[40];
    snprintf(end, sizeof end, "end %016llx\n", (unsigned long long)checkSum(text, text.size()));
    std::string all = text + end;
    size_t done = 0;
    while (done < all.size()) {
        ssize_t w = pwrite(g_slotFd[n], all.data() + done, all.size() - done, (off_t)done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        done += (size_t)w;
    }
    return ftruncate(g_slotFd[n], (off_t)all.size()) == 0 ? 0 : -1;
}

unsigned long long seqOf(const std::string &text)
{
    return text.rfind("seq ", 0) == 0 ? strtoull(text.c_str() + 4, nullptr, 10) : 0;
}

// The text of a slot without its check sum line, when it is whole; else "".
std::string readSlot(int n)
{
    std::string text;
    if (!readFile(kSlotPaths[n], text) || text.size() < 21 || text.back() != '\n')
        return "";
    size_t at = text.rfind("end ", text.size() - 2);
    if (at == std::string::npos || (at > 0 && text[at - 1] != '\n'))
        return "";
    unsigned long long sum = strtoull(text.c_str() + at + 4, nullptr, 16);
    if (sum != checkSum(text, at))
        return "";
    text.resize(at);
    return text;
}

// Brings the archive file up to the documents of g_core: appends what is new (and synced), or
// writes a new file whole when there is none yet, the FN is new, or it is due for compaction.
// `next` gets what the file then holds; the state is not written here.
int saveArchive(ArchiveOnDisk &next, bool *changed)
{
    const std::vector<FnDoc> &docs = g_core.docs;
    next = g_archive;
    bool whole = !g_archive.valid || docs.size() < g_archive.acked.size() ||
                 (g_archive.ackLines >= COMPACT_MIN_ACKS && g_archive.ackLines >= docs.size());
    std::string add;
    if (!whole) {
        for (size_t i = 0; i < g_archive.acked.size(); i++)
            if (docs[i].acked != g_archive.acked[i]) {
                add += "ack " + std::to_string(i) + " " + (docs[i].acked ? "1" : "0") + "\n";
                next.acked[i] = docs[i].acked;
                next.ackLines++;
            }
        for (size_t i = g_archive.acked.size(); i < docs.size(); i++) {
            add += docLine(docs[i]);
            next.acked.push_back(docs[i].acked);
        }
        *changed = !add.empty();
        if (add.empty())
            return 0;
        char host[SANDBOX_PATH_MAX];
        if (!Sandbox_path(archivePath(g_archive.gen).c_str(), host, sizeof host))
            return -1;
        int fd = open(host, O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && ftruncate(fd, g_archive.bytes) == 0;
        size_t done = 0;
        while (ok && done < add.size()) {
            ssize_t w = pwrite(fd, add.data() + done, add.size() - done, g_archive.bytes + (off_t)done);
            if (w < 0 && errno == EINTR)
                continue;
            ok = w > 0;
            if (ok)
                done += (size_t)w;
        }
        ok = ok && fdatasync(fd) == 0;
        if (fd >= 0)
            close(fd);
        if (ok) {
            next.bytes = g_archive.bytes + (long)add.size();
            return 0;
        }
        // The file cannot be appended to: a new one is written whole.
        next = g_archive;
    }
    std::string all;
    next.acked.clear();
    for (const FnDoc &d : docs) {
        all += docLine(d);
        next.acked.push_back(d.acked);
    }
    next.valid = true;
    next.gen = g_archive.gen + 1;
    next.bytes = (long)all.size();
    next.ackLines = 0;
    *changed = true;
    return Sandbox_writeFileAtomic(archivePath(next.gen).c_str(), all.data(), all.size(), 0600) == 0 ? 0 : -1;
}

void parseDoc(std::istringstream &l, std::vector<FnDoc> &docs)
{
    FnDoc d;
    std::string dt, msg;
    l >> d.number >> d.type >> d.kind >> dt >> d.sum >> d.sign >> d.acked >> msg;
    d.dateTime = fromHex(dt);
    std::string m = fromHex(msg);
    d.message.assign(m.begin(), m.end());
    docs.push_back(d);
}

// Reads the committed part of archive.<gen> into g_core.docs and g_archive.
void loadArchive(unsigned gen, long bytes)
{
    std::string text;
    readFile(archivePath(gen).c_str(), text);
    if ((long)text.size() > bytes)
        text.resize((size_t)bytes); // an append that its state never committed
    g_archive = ArchiveOnDisk();
    g_archive.gen = gen;
    g_archive.bytes = (long)text.size();
    g_archive.valid = (long)text.size() == bytes;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string k;
        l >> k;
        if (k == "doc") {
            parseDoc(l, g_core.docs);
        } else if (k == "ack") {
            size_t i = 0;
            bool acked = false;
            if (l >> i >> acked && i < g_core.docs.size())
                g_core.docs[i].acked = acked;
            g_archive.ackLines++;
        }
    }
    for (const FnDoc &d : g_core.docs)
        g_archive.acked.push_back(d.acked);
    Sandbox_unlink(archivePath(gen - 1).c_str()); // left by a compaction cut short
}

}  // namespace

int Store_save()
{
    CoreState &s = g_core;
    std::ostringstream o;
    o << "seq " << ++g_seq << "\n";
    o << "version 1\n";
    o << "kkt_type " << toHex(s.kktType) << "\nctrl_serial " << toHex(s.ctrlSerial)
      << "\nkkt_serial " << toHex(s.kktSerial) << "\nreg_number " << toHex(s.regNumber)
      << "\ninn " << toHex(s.inn) << "\nfw_version " << toHex(s.fwVersion) << "\nfn_serial "
      << toHex(s.fnSerial) << "\nfn_version " << toHex(s.fnVersion) << "\nfn_expiry "
      << toHex(s.fnExpiry) << "\n";
    o << "fn_phase " << s.fnPhase << "\nffd " << s.ffd << "\nproduction " << s.productionKeys
      << "\nfn_flags " << s.fnFlags << "\nno_exchange " << s.noExchange << "\nwarnings " << s.fnWarnings << "\nmarking " << s.marking << "\nreg1290 " << s.reg1290
      << "\nhard " << s.hardStatus << "\n";
    o << "params " << s.params[0] << " " << s.params[1] << " " << s.params[2] << "\n";
    for (const std::string &l : s.header)
        o << "header " << toHex(l) << "\n";
    for (const std::string &l : s.tail)
        o << "tail " << toHex(l) << "\n";
    o << "clock_offset " << s.clockOffset << "\nshift_open " << s.shiftOpen << "\nshift_opened_at " << s.shiftOpenedAt << "\nshift "
      << s.shiftNumber << "\nreceipts " << s.receiptsInShift << "\ncounters";
    for (unsigned v : s.counters)
        o << " " << v;
    o << "\nmoney";
    for (int64_t v : s.money)
        o << " " << v;
    o << "\ncash " << s.cashInDrawer << "\nlast_doc " << s.lastDoc << "\ntotal_receipts "
      << s.totalReceipts << "\ntotal_shifts " << s.totalShifts << "\nkey_date " << s.keyUpdateDate
      << "\nfw_sub " << s.fwSub << "\n";
    for (int i = 0; i < 3; i++)
        o << "server " << i << " " << toHex(s.servers[i].host) << " " << s.servers[i].port << " "
          << s.servers[i].period << " " << s.servers[i].recv << " " << s.servers[i].send << "\n";
    o << "prn " << (int)s.prnParam.lineFeed << " " << (int)s.prnParam.qrPixelWidth << " "
      << (int)s.prnParam.noFiscalMark << " " << s.printMode << " " << toHex(s.headerBitmap) << "\n";
    // An open receipt survives a restart whole, as in the controller's non-volatile memory.
    o << "doc_state " << s.docState << "\n";
    if (s.docState) {
        o << "receipt " << s.receiptKind << " " << s.total << " " << s.change << " "
          << toHex(s.operatorName) << " " << toHex(s.operatorInn) << " " << toHex(s.buyerContact);
        for (int64_t p : s.paid)
            o << " " << p;
        o << "\n";
        for (const ReceiptItem &it : s.items)
            o << "item " << toHex(it.name) << " " << it.price << " " << toHex(it.quantity) << " "
              << it.sum << " " << it.tax << " " << it.calcMethod << " " << it.calcObject << " u"
              << toHex(it.unit) << " t" << toHex(it.tags) << "\n";
        for (const std::string &l : s.lines)
            o << "line " << toHex(l) << "\n";
        for (const std::string &k : s.kmCodes)
            o << "km " << toHex(k) << "\n";
        o << "receipt_print " << s.printReceipt << "\nreceipt_tax " << s.taxMode << "\n";
    }
    o << "last_notif " << s.lastNotif << "\n";
    for (const FnNotif &n : s.notifs) {
        std::string msg(n.message.begin(), n.message.end());
        o << "notif " << n.number << " " << n.acked << " " << toHex(msg) << "\n";
    }
    static bool dirMade = false;
    if (!dirMade)
        dirMade = Sandbox_mkdirs("/data/qf") == 0;
    bool archiveChanged = false;
    ArchiveOnDisk next;
    if (saveArchive(next, &archiveChanged) != 0)
        return -1;
    o << "archive " << next.gen << " " << next.bytes << "\n";
    std::string text = o.str();
    // Items of an open document need no sync of their own: the document's end syncs.
    bool durable = archiveChanged || s.docState == 0;
    if (durable ? Sandbox_writeFileAtomic(kStatePath, text.data(), text.size(), 0600) != 0
                : writeSlot((int)(g_seq & 1), text) != 0)
        return -1;
    if (next.gen != g_archive.gen && g_archive.valid)
        Sandbox_unlink(archivePath(g_archive.gen).c_str());
    g_archive = std::move(next);
    return 0;
}

int Store_load()
{
    std::string text;
    if (!readFile(kStatePath, text))
        return -1;
    // A save inside an open document newer than the state is the state.
    g_seq = seqOf(text);
    for (int n = 0; n < 2; n++) {
        std::string slot = readSlot(n);
        if (!slot.empty() && seqOf(slot) > g_seq) {
            g_seq = seqOf(slot);
            text = slot;
        }
    }
    CoreState &s = g_core;
    s.header.clear();
    s.tail.clear();
    s.docs.clear();
    s.items.clear();
    s.lines.clear();
    s.kmCodes.clear();
    s.notifs.clear();
    bool archive = false;
    unsigned archiveGen = 0;
    long archiveBytes = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string k, v;
        l >> k;
        if (k == "kkt_type") { l >> v; s.kktType = fromHex(v); }
        else if (k == "ctrl_serial") { l >> v; s.ctrlSerial = fromHex(v); }
        else if (k == "kkt_serial") { l >> v; s.kktSerial = fromHex(v); }
        else if (k == "reg_number") { l >> v; s.regNumber = fromHex(v); }
        else if (k == "inn") { l >> v; s.inn = fromHex(v); }
        else if (k == "fw_version") { l >> v; s.fwVersion = fromHex(v); }
        else if (k == "fn_serial") { l >> v; s.fnSerial = fromHex(v); }
        else if (k == "fn_version") { l >> v; s.fnVersion = fromHex(v); }
        else if (k == "fn_expiry") { l >> v; s.fnExpiry = fromHex(v); }
        else if (k == "fn_phase") l >> s.fnPhase;
        else if (k == "ffd") l >> s.ffd;
        else if (k == "production") l >> s.productionKeys;
        else if (k == "fn_flags") l >> s.fnFlags;
        else if (k == "no_exchange") l >> s.noExchange;
        else if (k == "warnings") l >> s.fnWarnings;
        else if (k == "marking") l >> s.marking;
        else if (k == "reg1290") l >> s.reg1290;
        else if (k == "hard") l >> s.hardStatus;
        else if (k == "params") l >> s.params[0] >> s.params[1] >> s.params[2];
        else if (k == "header") { l >> v; s.header.push_back(fromHex(v)); }
        else if (k == "tail") { l >> v; s.tail.push_back(fromHex(v)); }
        else if (k == "clock_offset") l >> s.clockOffset;
        else if (k == "shift_open") l >> s.shiftOpen;
        else if (k == "shift_opened_at") l >> s.shiftOpenedAt;
        else if (k == "shift") l >> s.shiftNumber;
        else if (k == "receipts") l >> s.receiptsInShift;
        else if (k == "counters") { for (unsigned &c : s.counters) l >> c; }
        else if (k == "money") { for (int64_t &m : s.money) l >> m; }
        else if (k == "cash") l >> s.cashInDrawer;
        else if (k == "last_doc") l >> s.lastDoc;
        else if (k == "total_receipts") l >> s.totalReceipts;
        else if (k == "total_shifts") l >> s.totalShifts;
        else if (k == "key_date") l >> s.keyUpdateDate;
        else if (k == "fw_sub") l >> s.fwSub;
        else if (k == "server") {
            int i = -1;
            l >> i;
            if (i >= 0 && i < 3) {
                l >> v;
                s.servers[i].host = fromHex(v);
                l >> s.servers[i].port >> s.servers[i].period >> s.servers[i].recv >> s.servers[i].send;
            }
        } else if (k == "prn") {
            int a = 0, b = 0, c = 0;
            l >> a >> b >> c >> s.printMode >> v;
            s.prnParam.lineFeed = (uint8_t)a;
            s.prnParam.qrPixelWidth = (uint8_t)b;
            s.prnParam.noFiscalMark = (uint8_t)c;
            s.headerBitmap = fromHex(v);
        } else if (k == "doc_state") {
            l >> s.docState;
        } else if (k == "receipt") {
            std::string a, b, c;
            l >> s.receiptKind >> s.total >> s.change >> a >> b >> c;
            s.operatorName = fromHex(a);
            s.operatorInn = fromHex(b);
            s.buyerContact = fromHex(c);
            for (int64_t &p : s.paid)
                l >> p;
        } else if (k == "item") {
            ReceiptItem it;
            std::string n, q;
            std::string u, t;
            l >> n >> it.price >> q >> it.sum >> it.tax >> it.calcMethod >> it.calcObject >> u >> t;
            it.name = fromHex(n);
            it.quantity = fromHex(q);
            // unit and tag text, each after its letter (older files end before them)
            if (u.size() > 1)
                it.unit = fromHex(u.substr(1));
            if (t.size() > 1)
                it.tags = fromHex(t.substr(1));
            s.items.push_back(it);
        } else if (k == "km") {
            l >> v;
            s.kmCodes.push_back(fromHex(v));
        } else if (k == "receipt_print") {
            l >> s.printReceipt;
        } else if (k == "receipt_tax") {
            l >> s.taxMode;
        } else if (k == "last_notif") {
            l >> s.lastNotif;
        } else if (k == "notif") {
            FnNotif n;
            std::string msg;
            l >> n.number >> n.acked >> msg;
            std::string m = fromHex(msg);
            n.message.assign(m.begin(), m.end());
            s.notifs.push_back(n);
        } else if (k == "line") {
            l >> v;
            s.lines.push_back(fromHex(v));
        } else if (k == "doc") {
            parseDoc(l, s.docs); // a state of an older emulator holds its archive itself
        } else if (k == "archive") {
            unsigned gen = 0;
            long bytes = 0;
            if (l >> gen >> bytes)
                archive = true, archiveGen = gen, archiveBytes = bytes;
        }
    }
    g_archive = ArchiveOnDisk();
    if (archive) {
        s.docs.clear();
        loadArchive(archiveGen, archiveBytes);
    }
    return 0;
}

void Store_readConfig()
{
    std::string text;
    if (!readFile(kConfigPath, text))
        return;
    CoreState &s = g_core;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string k, v;
        l >> k >> v;
        if (k.empty() || k[0] == '#')
            continue;
        if (k == "kkt_serial") s.kktSerial = v;
        else if (k == "reg_number") s.regNumber = v;
        else if (k == "inn") s.inn = v;
        else if (k == "fn_serial") s.fnSerial = v;
        else if (k == "fw_version") s.fwVersion = v;
        else if (k == "kkt_type") s.kktType = v;
        else if (k == "ffd") s.ffd = atoi(v.c_str());
        else if (k == "marking") s.marking = atoi(v.c_str()) != 0;
        else if (k == "phase") s.fnPhase = atoi(v.c_str());
        else if (k == "autonomous") s.fnFlags = atoi(v.c_str()) ? (s.fnFlags | 2) : (s.fnFlags & ~2);
        else if (k == "param1") s.params[0] = (uint16_t)strtoul(v.c_str(), nullptr, 0);
        else if (k == "cash") s.cashInDrawer = atoll(v.c_str());
        else if (k == "registered") s.hardStatus = atoi(v.c_str()) ? 0x08 : 0;
        else if (k == "no_exchange") s.noExchange = atoi(v.c_str()) != 0;
        else if (k == "registration_sent") s.registrationSent = atoi(v.c_str()) != 0;
        else if (k == "warnings") s.fnWarnings = (int)strtol(v.c_str(), nullptr, 0);
        else if (k == "ofd" || k == "oism" || k == "keys") {
            // the server this FN names: "ofd HOST PORT", "oism HOST PORT", "keys HOST PORT"
            ServerParams &p = s.servers[k == "ofd" ? 0 : k == "oism" ? 1 : 2];
            p.host = v;
            l >> p.port;
        }
    }
}

// ---- faults -----------------------------------------------------------------------------------

void Faults_reload()
{
    struct stat st;
    if (Sandbox_stat(kFaultPath, &st) != 0) {
        if (g_faultSize != -1) {
            g_lines.clear();
            g_faults.activate = 1;
            g_faults.delayMs = 0;
            g_faults.kmResult = 15;
            g_core.paperState = 0;
            g_faultSize = -1;
        }
        return;
    }
    if (st.st_size == g_faultSize && st.st_mtim.tv_sec == g_faultTime.tv_sec &&
        st.st_mtim.tv_nsec == g_faultTime.tv_nsec)
        return;
    g_faultTime = st.st_mtim;
    g_faultSize = st.st_size;
    std::string text;
    readFile(kFaultPath, text);
    g_lines.clear();
    g_faults.activate = 1;
    g_faults.delayMs = 0;
    g_faults.kmResult = 15;
    int paper = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        FaultLine f;
        f.text = line;
        std::istringstream l(line);
        l >> f.verb;
        if (f.verb.empty() || f.verb[0] == '#')
            continue;
        std::string w;
        int n = 0;
        while (l >> w) {
            if (w == "once") {
                f.once = true;
            } else if (w == "out") {
                paper = 2;
            } else if (w == "fault") {
                paper = 5;
            } else {
                long v = strtol(w.c_str(), nullptr, 0);
                (n == 0 ? f.a : n == 1 ? f.b : f.c) = v;
                n++;
            }
        }
        if (f.verb == "activate")
            g_faults.activate = (int)f.a;
        else if (f.verb == "delay")
            g_faults.delayMs = (int)f.a;
        else if (f.verb == "kmcheck")
            g_faults.kmResult = (int)f.a;
        else if (f.verb == "fwupdate") {
            g_core.fwSub = (int)f.a;
            Store_save();
            continue;   // applied once: the state keeps it
        }
        g_lines.push_back(f);
    }
    g_core.paperState = paper;
}

bool Faults::noAnswer(int code)
{
    for (size_t i = 0; i < g_lines.size(); i++)
        if (g_lines[i].verb == "noanswer" && (g_lines[i].a == code || g_lines[i].a == -1)) {
            if (g_lines[i].once) {
                g_lines.erase(g_lines.begin() + (long)i);
                rewriteFaults();
            }
            return true;
        }
    return false;
}

int Faults::error(int code, int *sub)
{
    for (size_t i = 0; i < g_lines.size(); i++) {
        FaultLine &f = g_lines[i];
        bool busy = f.verb == "busy";
        if ((f.verb == "error" || busy) && f.a == code) {
            int main = busy ? 8 : (int)f.b;
            *sub = busy ? 0 : (int)f.c;
            if (f.once || busy) {
                g_lines.erase(g_lines.begin() + (long)i);
                rewriteFaults();
            }
            return main;
        }
    }
    return 0;
}
