// Name resolution: the hosts table from the settings in both orders, the answer cache (slots,
// replacement, copies, clearing) and concurrent callers. The system resolver is the machine's
// own: "localhost" from its hosts file, dotted texts, and an ".invalid" name it never knows.
#include "comms/hosts.h"
#include "foundation/settings.h"
#include "foundation/str.h"
#include "session/startup.h"
#include "tests/support/sandbox_fixture.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netdb.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// The hosts table and the answer cache belong to the process, not to a test, so the fixture resets
// them on both sides of each test. Tests feed the table through settings() and then compare what
// Hosts_resolve and DnsCache_lookup return.
class HostsTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        // The hook must be in place before the first settings() call, or a load would leave the
        // hosts table untouched.
        Startup_installHooks(); // a settings load reloads the hosts table through its hook
        Hosts_reset();
    }
    void TearDown() override
    {
        Hosts_reset();
        Settings_free();
        SandboxTest::TearDown();
    }
    // Writes "settings.xml" with the given sections and loads (applies) it.
    void settings(const std::string &sections)
    {
        // The same file is overwritten on each call, so a second call within a test acts as a
        // reload of changed settings.
        writeFile("/data/app/VODUVIR/data/settings.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zentrova>\n" + sections + "</zentrova>\n");
        ASSERT_NE(Settings_load(nullptr), nullptr);
    }
};

// The first address of an entry in dotted form; "" for none.
std::string firstAddr(const struct hostent *he)
{
    // The length check keeps inet_ntop from reading four bytes of some other address kind. A null
    // entry becomes "", so a failed lookup can be compared like any other answer.
    if (!he || !he->h_addr_list || !he->h_addr_list[0] || he->h_length != 4)
        return "";
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, he->h_addr_list[0], text, sizeof text) ? text : "";
}

// The ".invalid" domain is reserved and never resolves, so an address for this name can only have
// come from the table.
const char kUnknown[] = "voduvir-hosts-test.invalid";

// A synthetic entry: name, aliases and one IPv4 address.
struct Entry {
    // The entry points into the members below it, so an Entry must stay where it was built: a
    // copy's pointers would still lead to the original.
    struct hostent he;
    std::vector<char *> aliases;
    unsigned char addr[4];
    char *addrs[2];
    // The name and alias texts are borrowed and must outlive the entry. The address is taken in
    // network byte order, hence htonl at the callers.
    Entry(const char *name, const std::vector<const char *> &al, uint32_t ip)
    {
        for (const char *a : al)
            aliases.push_back(const_cast<char *>(a));
        // The closing null has to be added before data() is taken below, because push_back may
        // move the array.
        aliases.push_back(nullptr);
        memcpy(addr, &ip, 4);
        addrs[0] = (char *)addr;
        addrs[1] = nullptr;
        he.h_name = const_cast<char *>(name);
        he.h_aliases = aliases.data();
        he.h_addrtype = AF_INET;
        he.h_length = 4;
        he.h_addr_list = addrs;
    }
};

} // namespace

TEST_F(HostsTest, PriorityPutsTheTableBeforeTheSystemResolver)
{
    settings("<hosts priority=\"1\"><item name=\"localhost\" ip=\"10.0.0.5\"/></hosts>\n");
    struct hostent *he = Hosts_resolve("localhost");
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(firstAddr(he), "10.0.0.5");
    EXPECT_STREQ(he->h_name, "localhost");
    EXPECT_EQ(he->h_addrtype, AF_INET);
    EXPECT_EQ(he->h_length, 4);
    ASSERT_NE(he->h_aliases, nullptr);
    EXPECT_EQ(he->h_aliases[0], nullptr);
    EXPECT_EQ(he->h_addr_list[1], nullptr);
    EXPECT_EQ(DnsCache_lookup("localhost"), nullptr) << "the system resolver was not asked";
    // Names outside the table still reach the system resolver, and its answer is cached.
    EXPECT_EQ(firstAddr(Hosts_resolve("10.9.8.7")), "10.9.8.7");
    EXPECT_EQ(firstAddr(DnsCache_lookup("10.9.8.7")), "10.9.8.7");
    EXPECT_EQ(Hosts_resolve(kUnknown), nullptr);
}

TEST_F(HostsTest, WithoutPriorityTheTableServesOnlyUnknownNames)
{
    for (const char *priority : {"", " priority=\"0\"", " priority=\"2\"", " priority=\"\""}) {
        // Without this reset the table of the first round would stay, and the later priority
        // values would not be tested.
        Hosts_reset();
        // One item competes with the system resolver and the other has no rival, so each round
        // shows both the order and the fallback.
        settings(std::string("<hosts") + priority + ">\n<item name=\"localhost\" ip=\"10.0.0.5\"/>\n<item name=\"" +
                 kUnknown + "\" ip=\"10.0.0.6\"/>\n</hosts>\n");
        EXPECT_EQ(firstAddr(Hosts_resolve("localhost")), "127.0.0.1") << priority;
        EXPECT_EQ(firstAddr(DnsCache_lookup("localhost")), "127.0.0.1") << "the answer was cached" << priority;
        EXPECT_EQ(firstAddr(Hosts_resolve(kUnknown)), "10.0.0.6") << priority;
    }
    // Any text whose decimal value is 1 switches the order.
    Hosts_reset();
    settings("<hosts priority=\"01\"><item name=\"localhost\" ip=\"10.0.0.5\"/></hosts>\n");
    EXPECT_EQ(firstAddr(Hosts_resolve("localhost")), "10.0.0.5");
}

TEST_F(HostsTest, TableItemsAndTheirAddresses)
{
    // Two items are named "a": the first has no address and is passed over, so the second one
    // answers. For "dup" both are valid and the first wins.
    settings("<hosts priority=\"1\">\n"
             "<item name=\"a\" ip=\"\"/>\n"            // empty ip: skipped
             "<item ip=\"10.0.0.9\"/>\n"              // no name: skipped
             "<item name=\"\" ip=\"10.0.0.9\"/>\n"
             "<other name=\"o\" ip=\"10.0.0.10\"/>\n" // not an item
             "<item name=\"two\" ip=\"10.1\"/>\n"
             "<item name=\"wide\" ip=\"1.2.3.260\"/>\n"
             "<item name=\"dup\" ip=\"10.0.0.1\"/>\n"
             "<item name=\"dup\" ip=\"10.0.0.2\"/>\n"
             "<item name=\"a\" ip=\"192.168.1.20\"/>\n"
             "<sub><item name=\"deep\" ip=\"10.0.0.11\"/></sub>\n"
             "</hosts>\n");
    // Missing parts are filled with zeros on the right, so "10.1" gives 10.1.0.0. Each part keeps
    // its low eight bits: 260 - 256 = 4. "DUP" finds nothing because table names are matched with
    // case.
    struct {
        const char *name;
        const char *want;
    } cases[] = {
        {"two", "10.1.0.0"}, {"wide", "1.2.3.4"}, {"dup", "10.0.0.1"}, {"a", "192.168.1.20"},
        {"o", ""},           {"deep", ""},        {"DUP", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(firstAddr(Hosts_resolve(c.name)), c.want) << c.name;
    EXPECT_EQ(Hosts_resolve(nullptr), nullptr);
    EXPECT_EQ(Hosts_resolve(""), nullptr);
}

TEST_F(HostsTest, TableIsBuiltOnceButEverySettingsLoadClearsTheCache)
{
    settings("<hosts priority=\"1\"><item name=\"srv\" ip=\"10.0.0.1\"/></hosts>\n");
    EXPECT_EQ(firstAddr(Hosts_resolve("10.2.2.2")), "10.2.2.2");
    ASSERT_NE(DnsCache_lookup("10.2.2.2"), nullptr);

    // The second load changes "srv" and adds "new". Neither is a name the system knows, so the
    // answers below show which table is in use whatever the priority.
    settings("<hosts><item name=\"srv\" ip=\"10.0.0.2\"/><item name=\"new\" ip=\"10.0.0.3\"/></hosts>\n");
    EXPECT_EQ(DnsCache_lookup("10.2.2.2"), nullptr) << "the cache is emptied";
    EXPECT_EQ(firstAddr(Hosts_resolve("srv")), "10.0.0.1") << "the first table stays";
    EXPECT_EQ(Hosts_resolve("new"), nullptr);
}

TEST_F(HostsTest, SectionWithoutItemsIsReadAgainLater)
{
    // An empty section does not count as a built table, so the third load can still fill it; after
    // a load with items it could not.
    settings("<hosts/>\n");
    EXPECT_EQ(Hosts_resolve(kUnknown), nullptr);
    settings("<other/>\n"); // no section at all
    EXPECT_EQ(Hosts_resolve(kUnknown), nullptr);
    settings(std::string("<hosts><item name=\"") + kUnknown + "\" ip=\"10.0.0.7\"/></hosts>\n");
    EXPECT_EQ(firstAddr(Hosts_resolve(kUnknown)), "10.0.0.7");
}

TEST_F(HostsTest, CacheKeepsSixteenAnswersAndReplacesTheOldest)
{
    std::vector<std::string> names;
    for (int i = 0; i < DNS_CACHE_SLOTS + 1; i++)
        names.push_back("host" + std::to_string(i));
    for (int i = 0; i < DNS_CACHE_SLOTS; i++) {
        Entry e(names[i].c_str(), {}, htonl(0x0A000001u + i));
        DnsCache_store(names[i].c_str(), &e.he);
    }
    for (int i = 0; i < DNS_CACHE_SLOTS; i++)
        EXPECT_EQ(firstAddr(DnsCache_lookup(names[i].c_str())), "10.0.0." + std::to_string(i + 1)) << i;

    Entry last(names[16].c_str(), {}, htonl(0x0A000011u));
    DnsCache_store(names[16].c_str(), &last.he);
    EXPECT_EQ(DnsCache_lookup(names[0].c_str()), nullptr) << "the slot filled first was replaced";
    EXPECT_EQ(firstAddr(DnsCache_lookup(names[16].c_str())), "10.0.0.17");
    // Exactly one answer gave way; the other fifteen are still found.
    for (int i = 1; i < DNS_CACHE_SLOTS; i++)
        EXPECT_NE(DnsCache_lookup(names[i].c_str()), nullptr) << i;

    DnsCache_clear();
    for (const std::string &n : names)
        EXPECT_EQ(DnsCache_lookup(n.c_str()), nullptr) << n;
}

TEST_F(HostsTest, CacheHoldsItsOwnCopyKeyedByTheCanonicalName)
{
    char name[] = "canonical.example";
    char alias[] = "alias.example";
    Entry e(name, {alias, "second.example"}, htonl(0xC0A80005u));
    // The name passed here is the one that was asked for, but the entry is later found only under
    // its h_name.
    DnsCache_store("alias.example", &e.he);
    // The caller's entry changes after the store: the cache does not notice.
    name[0] = 'X';
    alias[0] = 'X';
    e.addr[3] = 99;

    struct hostent *he = DnsCache_lookup("canonical.example");
    ASSERT_NE(he, nullptr);
    EXPECT_STREQ(he->h_name, "canonical.example");
    ASSERT_NE(he->h_aliases, nullptr);
    EXPECT_STREQ(he->h_aliases[0], "alias.example");
    EXPECT_STREQ(he->h_aliases[1], "second.example");
    EXPECT_EQ(he->h_aliases[2], nullptr);
    EXPECT_EQ(firstAddr(he), "192.168.0.5");
    EXPECT_EQ(he->h_addr_list[1], nullptr);
    EXPECT_EQ(DnsCache_lookup("alias.example"), nullptr) << "an alias never matches";
    EXPECT_EQ(DnsCache_lookup(""), nullptr);
    EXPECT_EQ(DnsCache_lookup(nullptr), nullptr);

    // Null arguments store nothing; an entry without a name is never found.
    DnsCache_store(nullptr, &e.he);
    DnsCache_store("x", nullptr);
    Entry noName(nullptr, {}, 0);
    DnsCache_store("x", &noName.he);
    EXPECT_EQ(DnsCache_lookup("x"), nullptr);
}

TEST_F(HostsTest, EntriesStayReadableWhileOtherThreadsUseTheResolver)
{
    // The entry a thread holds survives a clear and refills of the cache by others.
    struct hostent *mine = Hosts_resolve("10.3.3.3");
    ASSERT_NE(mine, nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    // Each thread cycles through 40 addresses of its own, 160 in all against sixteen slots, so
    // answers are replaced constantly while others are being read.
    for (int t = 0; t < 4; t++) {
        workers.emplace_back([t, &failures] {
            for (int i = 0; i < 200; i++) {
                std::string want = "10.4." + std::to_string(t) + "." + std::to_string(i % 40);
                struct hostent *he = Hosts_resolve(want.c_str());
                // The address is compared first: a null entry yields "", which differs from the
                // wanted text, so h_name is not read through a null pointer.
                if (firstAddr(he) != want || Str_cmp(he->h_name, want.c_str()) != 0)
                    failures++;
                if (i % 25 == 0)
                    DnsCache_clear();
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(failures.load(), 0);
    // This thread has resolved nothing since it got its entry, so the entry must still be intact
    // after its own clear too.
    DnsCache_clear();
    EXPECT_STREQ(mine->h_name, "10.3.3.3");
    EXPECT_EQ(firstAddr(mine), "10.3.3.3");
}
