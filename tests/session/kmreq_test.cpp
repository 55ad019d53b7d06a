// Marking-code request handlers against the fiscal-core emulator in marking mode and a fake OISM
// server, without a screen: the computed tag and tail kind and the FN's result on the "km"
// element, the OISM check with its answer taken into the FN, the error answers of each step, the
// saving and clearing of check results.
#include <gtest/gtest.h>

#include <mxml.h>
#include <string>
#include <vector>

#include "fiscal/fiscal.h"
#include "fiscal/oism.h"
#include "platform/qf/qf.h"
#include "session/kmreq.h"
#include "tests/fiscal/emu_fixture.h"
#include "tests/fiscal/oism_peer.h"

namespace {

// Calls the request handlers directly on parsed VALUES elements and reads what they write back
// onto the "km" element. A handler reports in two ways: its return value, and an error number
// stored through a pointer, which the helpers local and oism return to the test. The FN keeps the
// last checked code between calls, so an OISM check that is to succeed comes after a local check,
// and the saving and clearing tests build on the results left by the steps before them. Faults set
// in the emulator make a chosen command fail.
const char *kCode = "0104601234567891215vV4sF\\u001d93dGVz";

// Owns the parsed documents through docs_. A test works with nodes inside them, so they are freed
// only at the end, after the OISM exchange has been stopped.
class KmReq : public FiscalEmuTest {
protected:
    KmReq() { conf_ = "marking 1\n"; }
    void TearDown() override
    {
        Oism_stop(nullptr);
        Oism_resetParams();
        for (mxml_node_t *d : docs_)
            mxmlDelete(d);
        FiscalEmuTest::TearDown();
    }
    // Returns the VALUES node inside a document that docs_ keeps alive. The opaque callback keeps
    // an element's text in one piece instead of splitting it into words.
    mxml_node_t *values(const std::string &xml)
    {
        mxml_node_t *doc = mxmlLoadString(nullptr, ("<REQUEST><VALUES>" + xml + "</VALUES></REQUEST>").c_str(),
                                          MXML_OPAQUE_CALLBACK);
        EXPECT_NE(doc, nullptr) << xml;
        docs_.push_back(doc);
        return mxmlFindElement(doc, doc, "VALUES", nullptr, nullptr, MXML_DESCEND);
    }
    void useOism(unsigned port)
    {
        mxml_node_t *o = mxmlNewElement(MXML_NO_PARENT, "oism");
        docs_.push_back(o);
        mxmlElementSetAttr(o, "host", "127.0.0.1");
        mxmlElementSetAttr(o, "port", std::to_string(port).c_str());
        mxmlElementSetAttr(o, "sendtime", "1");
        mxmlElementSetAttr(o, "recvtime", "1");
        mxmlElementSetAttr(o, "period", "5");
        Oism_resetParams();
        ASSERT_EQ(Oism_start(nullptr, o), 0);
    }
    // Looks at the first "km" below the node; a missing element and a missing attribute both give
    // "(none)".
    static std::string get(mxml_node_t *values, const char *name)
    {
        mxml_node_t *km = mxmlFindElement(values, values, "km", nullptr, nullptr, MXML_DESCEND);
        const char *v = km ? mxmlElementGetAttr(km, name) : nullptr;
        return v ? v : "(none)";
    }
    int local(mxml_node_t *v)
    {
        // Starts at -1 so that a handler that stores nothing is not taken for success. The handler
        // itself returns 0 even when it reports an error number.
        int error = -1;
        EXPECT_EQ(Req_checkKmLocal(nullptr, v, nullptr, &error), 0);
        return error;
    }
    int oism(mxml_node_t *v)
    {
        int error = -1;
        EXPECT_EQ(Req_checkKmOism(nullptr, v, nullptr, &error), 0);
        return error;
    }
    int savedResults()
    {
        QFCommand c;
        EXPECT_GT(c.CmdKMGetStatus(), 0);
        EXPECT_EQ(Fiscal_execCommand(nullptr, &c, FISCAL_TIMEOUT_COMMAND), 0);
        // Field 6 of the status answer is the number of saved check results, sent in hex.
        return c.GetFieldHexW(6);
    }
    // The extra text goes inside the tag, after the code. Single quotes spare the escaping in the
    // literals of the tests.
    std::string km(const char *extra = "") { return std::string("<km markcode='") + kCode + "' " + extra + "/>"; }
    std::vector<mxml_node_t *> docs_;
};

TEST_F(KmReq, LocalCheckAnswersTheComputedTagsAndTheFnResult)
{
    mxml_node_t *v = values(km("unit='0'"));
    EXPECT_EQ(local(v), 0);
    EXPECT_EQ(get(v, "tagkm"), "1305");
    EXPECT_EQ(get(v, "typekm"), "5");
    EXPECT_EQ(get(v, "resultfn"), "15");
    EXPECT_EQ(get(v, "reasonfn"), "0");
    EXPECT_EQ(get(v, "unit"), "0") << "the request's own attributes stay";

    faults("kmcheck 7\n");
    // Without these attributes the same code gives 1305 and 5, as above, so 1300 and 2 can only be
    // the given ones.
    v = values(km("tagkm='1300' typekm='2'"));
    EXPECT_EQ(local(v), 0);
    EXPECT_EQ(get(v, "tagkm"), "1300") << "a given tag is kept";
    EXPECT_EQ(get(v, "typekm"), "2");
    EXPECT_EQ(get(v, "resultfn"), "7");
    EXPECT_EQ(get(v, "reasonfn"), "1");
}

TEST_F(KmReq, LocalCheckErrors)
{
    EXPECT_EQ(local(values("")), 31);
    // An element with text content is refused like a missing one, before its code is looked at.
    EXPECT_EQ(local(values("<km markcode='0104'>text</km>")), 31);
    EXPECT_EQ(local(values("<km/>")), 11) << "no code: the check cannot be built";
    // From here the request is good and a command fails instead; the error number tells which one,
    // 21 for 0x20 and 22 for 0x26.
    faults("error 0x20 0x30\n");
    EXPECT_EQ(local(values(km())), 21);
    faults("error 0x26 0x30\n");
    EXPECT_EQ(local(values(km())), 22);
}

TEST_F(KmReq, OismCheckAcceptedAndRefused)
{
    OismPeer peer(OismPeer::ACCEPT);
    useOism(peer.port());
    // The local check uses a document of its own. What links it to the OISM check is the code held
    // by the FN, not the XML.
    EXPECT_EQ(local(values(km())), 0);
    mxml_node_t *v = values(km("planstatuskm='1' unit='0' quantity='1' lotsize='0'"));
    EXPECT_EQ(oism(v), 0);
    EXPECT_EQ(get(v, "resultoism"), "15");
    EXPECT_EQ(get(v, "tagkm"), "1305");
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_NE(peer.requests()[0].find("0104601234567891215vV4sF\x1d" "93dGVz"), std::string::npos);

    peer.setMode(OismPeer::REFUSE);
    // The code is checked again before the second exchange. A refusal is a valid answer: the error
    // stays 0 and the 7 is found in resultoism.
    EXPECT_EQ(local(values(km())), 0);
    v = values(km("planstatuskm='1' unit='0' quantity='1' lotsize='0'"));
    EXPECT_EQ(oism(v), 0);
    EXPECT_EQ(get(v, "resultoism"), "7");
}

TEST_F(KmReq, OismCheckErrors)
{
    OismPeer peer(OismPeer::SILENT_CLOSE);
    useOism(peer.port());
    EXPECT_EQ(local(values(km())), 0);
    EXPECT_EQ(oism(values(km("quantity='1'"))), 26) << "no answer from the OISM";

    // a notification without a body (main error 0x81) is answered, never dereferenced
    faults("error 0x24 0x81\n");
    EXPECT_EQ(oism(values(km("quantity='1'"))), 23);
    // Clears the fault, so the errors after this point have other causes.
    faults("");
    peer.setMode(OismPeer::ACCEPT);
    // the OISM's answer without a code checked first: the FN refuses to take it
    ASSERT_GT(Req_cleanKmFn(nullptr, values(""), nullptr, nullptr), -1);
    EXPECT_EQ(oism(values(km("quantity='1'"))), 30);
    EXPECT_EQ(oism(values("")), 31);
}

TEST_F(KmReq, SaveAndClean)
{
    int error = -1;
    // Nothing has been checked and the request has no flag, which gives error 25.
    Req_saveKmCheck(nullptr, values(""), nullptr, &error);
    EXPECT_EQ(error, 25);

    EXPECT_EQ(local(values(km())), 0);
    Req_saveKmCheck(nullptr, values("<saveoismfn>1</saveoismfn>"), nullptr, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(savedResults(), 1);

    EXPECT_EQ(local(values(km())), 0);
    // When the flag is repeated the last one counts: 1 followed by 0 discards the new check, and
    // the count stays at the 1 saved before.
    Req_saveKmCheck(nullptr, values("<saveoismfn>1</saveoismfn><saveoismfn>0</saveoismfn>"), nullptr,
                    &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(savedResults(), 1) << "the last element's flag 0 keeps nothing";

    // Clearing also removes the saved result, so the count falls from 1 to 0.
    Req_cleanKmFn(nullptr, values(""), nullptr, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(savedResults(), 0);
    faults("error 0x23 0x30\n");
    Req_cleanKmFn(nullptr, values(""), nullptr, &error);
    EXPECT_EQ(error, 12);
}

}  // namespace
