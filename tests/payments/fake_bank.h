// The tests' fake payment services (tests/payments/fake_bank.py) and a fixture around them: a
// test CA and certificates made once per process with the openssl command (the server's for
// 127.0.0.1, the Sber client certificate as a PKCS#12 with a password, the Sendy service's own
// key), one fake service per test started under "timeout" and stopped (also on failure), its
// control file and its journal, and a simulated terminal whose settings trust the test CA. The
// QR dialog's picture is saved as PNG and decoded with zbarimg.
#pragma once

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fiscal/fiscal.h"
#include "foundation/settings.h"
#include "payments/onlinepay.h"
#include "platform/ig/ig.h"
#include "platform/os/os.h"
#include "tests/support/loopback.h"
#include "tests/support/peer.h"
#include "tests/ui/ui_fixture.h"

namespace fakebank {

// Certificates shared by every test of the process (made on first use, removed at exit).
struct Certs {
    std::string dir;
    bool ok = false;
    static Certs &get()
    {
        static Certs c;
        return c;
    }

private:
    Certs()
    {
        char tmpl[] = "/tmp/voduvir-fakebank-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir = std::string(tmpl) + "/";
        const std::string d = dir;
        Peer_spit(d + "san.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        ok = Peer_sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=FakeBankCA -keyout " + d +
                "ca.key -out " + d + "ca.pem") == 0 &&
             Peer_sh("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + d +
                "server.key -out " + d + "server.csr") == 0 &&
             Peer_sh("openssl x509 -req -in " + d + "server.csr -CA " + d + "ca.pem -CAkey " + d +
                "ca.key -CAcreateserial -days 2 -extfile " + d + "san.cnf -out " + d + "server.pem") == 0 &&
             Peer_sh("openssl req -newkey rsa:2048 -nodes -subj /CN=terminal -keyout " + d +
                "client.key -out " + d + "client.csr") == 0 &&
             Peer_sh("openssl x509 -req -in " + d + "client.csr -CA " + d + "ca.pem -CAkey " + d +
                "ca.key -CAcreateserial -days 2 -out " + d + "client.pem") == 0 &&
             Peer_sh("openssl pkcs12 -export -in " + d + "client.pem -inkey " + d +
                "client.key -passout pass:cc-pass -out " + d + "client.p12") == 0 &&
             Peer_sh("openssl req -newkey rsa:2048 -nodes -subj /CN=stranger -keyout " + d +
                "other.key -out " + d + "other.csr") == 0 &&
             Peer_sh("openssl x509 -req -in " + d + "other.csr -signkey " + d + "other.key -days 2 -out " +
                d + "other.pem") == 0 &&
             Peer_sh("openssl pkcs12 -export -in " + d + "other.pem -inkey " + d +
                "other.key -passout pass:cc-pass -out " + d + "other.p12") == 0 &&
             Peer_sh("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "sendy_service.pem") == 0;
    }
    ~Certs()
    {
        if (dir.rfind("/tmp/voduvir-fakebank-", 0) == 0)
            Peer_sh("rm -rf '" + dir + "'");
    }
};

// One fake service.
class Fake {
public:
    Fake() = default;
    Fake(const Fake &) = delete;
    Fake &operator=(const Fake &) = delete;
    ~Fake() { stop(); }

    // Starts the service; false with the reason in failure.
    bool start(const std::string &provider, const std::string &sendyPubKey = "")
    {
        Certs &c = Certs::get();
        if (!c.ok) {
            failure = "certificates could not be made";
            return false;
        }
        char tmpl[] = "/tmp/voduvir-fakestate-XXXXXX";
        if (!mkdtemp(tmpl)) {
            failure = "mkdtemp";
            return false;
        }
        dir = std::string(tmpl) + "/";
        if (!pending.empty())
            Peer_spit(dir + "control.json", pending);
        std::string script = std::string(VODUVIR_SOURCE_DIR) + "/tests/payments/fake_bank.py";
        port = Loopback_freePort();
        std::vector<std::string> args = {"python3", script, "--provider", provider, "--dir", dir,
                                         "--cert", c.dir + "server.pem", "--key", c.dir + "server.key",
                                         "--ca", c.dir + "ca.pem", "--signkey", c.dir + "sendy_service.pem",
                                         "--port", std::to_string(port)};
        if (!sendyPubKey.empty()) {
            args.push_back("--pubkey");
            args.push_back(sendyPubKey);
        }
        if (!proc.start(args, port, dir + "fake.log")) {
            failure = "fake service did not listen: " + Peer_slurp(dir + "fake.log");
            return false;
        }
        return true;
    }

    void stop()
    {
        proc.stop();
        if (dir.rfind("/tmp/voduvir-fakestate-", 0) == 0)
            Peer_sh("rm -rf '" + dir + "'");
        dir.clear();
    }

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port); }
    // The control file (a JSON object text); before start it is written when the service starts.
    void control(const std::string &json)
    {
        pending = json;
        if (!dir.empty())
            Peer_spit(dir + "control.json", json);
    }

    // The journal: one parsed object per request (owned by the returned holder).
    struct Journal {
        std::vector<json_object *> entries;
        ~Journal()
        {
            for (json_object *e : entries)
                json_object_put(e);
        }
        // Entries whose path contains the fragment (and method when given).
        std::vector<json_object *> find(const std::string &fragment, const char *method = nullptr) const
        {
            std::vector<json_object *> out;
            for (json_object *e : entries) {
                json_object *p, *m;
                if (json_object_object_get_ex(e, "path", &p) &&
                    std::string(json_object_get_string(p)).find(fragment) != std::string::npos &&
                    (!method || (json_object_object_get_ex(e, "method", &m) &&
                                 std::string(json_object_get_string(m)) == method)))
                    out.push_back(e);
            }
            return out;
        }
    };
    void journal(Journal &j) const
    {
        std::istringstream in(Peer_slurp(dir + "journal.jsonl"));
        std::string line;
        while (std::getline(in, line))
            if (json_object *o = json_tokener_parse(line.c_str()))
                j.entries.push_back(o);
    }

    PeerProcess proc;
    int port = 0;
    std::string dir;
    std::string failure;
    std::string pending;
};

// A member of a journal entry by slash path as text ("" when missing).
inline std::string member(json_object *o, const std::string &path)
{
    json_object *cur = o;
    size_t start = 0;
    while (cur && start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string step = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        json_object *next = nullptr;
        if (!json_object_is_type(cur, json_type_object) || !json_object_object_get_ex(cur, step.c_str(), &next))
            return "";
        cur = next;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return cur ? json_object_get_string(cur) : "";
}

inline std::string zbarDecode(const std::string &png)
{
    std::string cmd = "zbarimg --quiet --raw '" + png + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

} // namespace fakebank

// A terminal with a UI, the KKT serial "0012345678901234", the terminal serial "TS00001234",
// and a tick hook that plays the user: it saves the QR once per dialog, answers message boxes
// from a script and can leave the QR dialog with Esc.
class PayTest : public UiTest {
protected:
    struct User {
        std::vector<std::string> boxes;   // UTF-8 text of every modal message box seen
        std::vector<std::string> qrs;     // decoded QR of each showing of the QR dialog
        std::string pngPath;
        bool qrSaved = false;
        int escQr = 0;                    // leave the QR dialog with Esc this many times
        std::vector<uint8_t> answers;     // keys for the next message boxes (then defaultKey)
        uint8_t defaultKey = IG_KEY_ENTER;
        int scanFd = -1;                  // the scanner FIFO's writer
        std::string scanText;             // written to it when the next form without a QR shows
        std::vector<std::string> formKeys; // key bytes for the next forms (menus, dialogs), one
                                           // entry a showing
        std::vector<std::string> formScreens; // the screens formKeys were given to
        std::string leaveAlone;           // boxes holding this UTF-8 text are not answered
        std::string watchFile;            // host path: its mode and size while the QR is shown
        std::vector<std::pair<int, long>> watched; // (mode, size), (-1, -1) when missing
        uint32_t started = 0;
    };

    void SetUp() override
    {
        UiTest::SetUp();
        igSim_setIdleLimit(0);
        writeFile("/sim/properties", "ro.fac.sn=TS00001234\n");
        Str_copyKkt("0012345678901234");
        user_ = User();
        user_.pngPath = hostPath("/qr.png");
        user_.started = OsGetTickCount();
        igSim_setTickHook(playUser, this);
        ASSERT_TRUE(fakebank::Certs::get().ok);
        writeFile("/data/app/VODUVIR/data/fakebank_ca.pem", Peer_slurp(fakebank::Certs::get().dir + "ca.pem"));
        std::string res = std::string(VODUVIR_SOURCE_DIR) + "/res/default/res/";
        for (const char *f : {"onlinepay_dlg_qr.xml", "sberqr_dlg_edit_sets.xml", "tinkoffqr_dlg_edit_sets.xml",
                              "raiffeisenqr_dlg_edit_sets.xml", "sendyqr_dlg_scan.xml",
                              "sendyqr_dlg_activate.xml", "sendyqr_dlg_info.xml"})
            writeFile(std::string("/data/app/VODUVIR/res/") + f, Peer_slurp(res + f));
        ui_ = makeUi();
    }
    void TearDown() override
    {
        igSim_setTickHook(nullptr, nullptr);
        OnlinePay_freeAll();
        Settings_free();
        UiTest::TearDown();
    }

    static void Str_copyKkt(const char *serial)
    {
        FiscalState *st = Fiscal_state();
        snprintf(st->kktSerial, sizeof st->kktSerial, "%s", serial);
    }

    // "settings.xml" with the given sections (UTF-8 XML text) and loads it.
    void settings(const std::string &sections)
    {
        writeFile("/data/app/VODUVIR/data/settings.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zentrova>\n"
                  "<connections><conn name=\"ETH1\" type=\"ETH1\" dhcp=\"0\" ip=\"127.0.0.1\" "
                  "mask=\"255.0.0.0\" gw=\"127.0.0.1\" dns=\"127.0.0.1\" timeout=\"45000\"/></connections>\n" +
                      sections + "</zentrova>\n");
        ASSERT_NE(Settings_load(nullptr), nullptr);
    }

    // True when a box text seen so far contains the UTF-8 fragment.
    bool sawBox(const std::string &fragment) const
    {
        for (const std::string &b : user_.boxes)
            if (b.find(fragment) != std::string::npos)
                return true;
        return false;
    }
    std::string allBoxes() const
    {
        std::string s;
        for (const std::string &b : user_.boxes)
            s += "[" + b + "]\n";
        return s;
    }

    static void playUser(void *context)
    {
        PayTest *t = static_cast<PayTest *>(context);
        User &u = t->user_;
        if (igSim_queueSize() > 0)
            return;
        igForm *modal = igSim_modalForm();
        if (!modal) {
            u.qrSaved = false;
            return;
        }
        if (OsGetTickCount() - u.started > 120000) { // a test that hangs gives up
            igSim_pushKey(IG_KEY_ESC);
            return;
        }
        igObject *qr = igSim_findObject("qr");
        if (qr && !(modal->GetOptions() & IG_FORM_MESSAGE)) {
            if (!u.qrSaved && qr->GetImage()) {
                u.qrSaved = true;
                qr->GetImage()->SavePng(u.pngPath.c_str(), 2, 20);
                u.qrs.push_back(fakebank::zbarDecode(u.pngPath));
                if (!u.watchFile.empty()) {
                    struct stat st;
                    if (stat(u.watchFile.c_str(), &st) == 0)
                        u.watched.push_back({(int)(st.st_mode & 0777), (long)st.st_size});
                    else
                        u.watched.push_back({-1, -1});
                }
            }
            if (u.escQr > 0) {
                u.escQr--;
                u.qrSaved = false;
                igSim_pushKey(IG_KEY_ESC);
            }
            return;
        }
        u.qrSaved = false;
        if (!(modal->GetOptions() & IG_FORM_MESSAGE) && !u.scanText.empty() && u.scanFd >= 0) {
            std::string line = u.scanText + "\n";
            u.scanText.clear();
            if (write(u.scanFd, line.data(), line.size()) < 0)
                ADD_FAILURE() << "scanner FIFO";
            return;
        }
        if (!(modal->GetOptions() & IG_FORM_MESSAGE) && !u.formKeys.empty()) {
            u.formScreens.push_back(igSim_redraw());
            igSim_pushKeys(u.formKeys.front().c_str());
            u.formKeys.erase(u.formKeys.begin());
            return;
        }
        if (modal->GetOptions() & IG_FORM_MESSAGE) {
            std::string screen = igSim_redraw();
            if (!u.leaveAlone.empty() && screen.find(u.leaveAlone) != std::string::npos) {
                if (u.boxes.empty() || u.boxes.back() != screen)
                    u.boxes.push_back(screen);
                return;
            }
            u.boxes.push_back(screen);
            uint8_t key = u.defaultKey;
            if (!u.answers.empty()) {
                key = u.answers.front();
                u.answers.erase(u.answers.begin());
            }
            igSim_pushKey(key);
        }
    }

    igUI *ui_ = nullptr;
    User user_;
};
