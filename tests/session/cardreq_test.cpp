// The card requests' pieces without a server: the request type, the packet built from the fields
// (values named from "VALUES", empty ones left out), the answer's fields and the last card
// answer file; and the payment types of the payment dialog from the settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "foundation/settings.h"
#include "payments/card.h"
#include "payments/saproto.h"
#include "session/cardreq.h"
#include "platform/os/sandbox.h"
#include "session/receipt.h"
#include "tests/ui/ui_fixture.h"

namespace {

class CardReqTest : public UiTest {
protected:
    void TearDown() override
    {
        Settings_free();
        UiTest::TearDown();
    }
    // Writes body inside the root element and loads the result, so callers pass just the inner
    // elements and "" gives settings with nothing in them. Each call overwrites the earlier file.
    void settings(const std::string &body)
    {
        writeFile("/data/app/VODUVIR/data/settings.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zentrova>\n" + body + "</zentrova>\n");
        ASSERT_NE(Settings_load(nullptr), nullptr);
    }
    // Card_init finding a card program that cannot be started (a module that knows no merchant).
    void withProgram()
    {
        // The folder has to exist before Card_init looks for it; it alone turns the "no module"
        // answer into a usable card program, as the type test shows.
        ASSERT_EQ(Sandbox_mkdirs("/data/app/SBER"), 0);
        Card_init(nullptr);
    }
    std::string value(const SAproto &m, int tag)
    {
        uint32_t len = 0;
        const uint8_t *v = m.FindField(tag, &len);
        return v ? std::string((const char *)v, len) : "<none>";
    }
};

}  // namespace

TEST_F(CardReqTest, TypeOfTheRequest)
{
    settings("");
    // Run before the program's folder exists, so the same well-formed request is first refused for
    // want of a module and accepted after withProgram().
    Card_init(nullptr);
    mxml_node_t *p = parse("<PAYCARD><TYPE>OPERATION</TYPE></PAYCARD>", "PAYCARD");
    EXPECT_EQ(CardReq_getType(p), CARDREQ_NO_MODULE);  // no card program installed
    withProgram();
    // A TYPE with unknown text is a bad type, while a missing or empty TYPE is a bad format. A
    // "type" attribute on PAYCARD also makes the format bad, even though the TYPE inside it is a
    // valid OPERATION.
    struct {
        const char *xml;
        int type;
    } cases[] = {
        {"<PAYCARD><TYPE>OPERATION</TYPE></PAYCARD>", CARDREQ_OPERATION},
        {"<PAYCARD><TYPE>PRINTLAST</TYPE></PAYCARD>", CARDREQ_PRINTLAST},
        {"<PAYCARD><TYPE>RESPLAST</TYPE></PAYCARD>", CARDREQ_RESPLAST},
        {"<PAYCARD><TYPE>STATUS</TYPE></PAYCARD>", CARDREQ_BAD_TYPE},
        {"<PAYCARD type=\"1\"><TYPE>OPERATION</TYPE></PAYCARD>", CARDREQ_BAD_FORMAT},
        {"<PAYCARD><TYPE></TYPE></PAYCARD>", CARDREQ_BAD_FORMAT},
        {"<PAYCARD/>", CARDREQ_BAD_FORMAT},
    };
    for (auto &c : cases)
        EXPECT_EQ(CardReq_getType(parse(c.xml, "PAYCARD")), c.type) << c.xml;
    EXPECT_EQ(CardReq_getType(nullptr), CARDREQ_BAD_FORMAT);
    EXPECT_STREQ(CardReq_resultText(-6), "НЕ НАЙДЕНЫ ТЭГИ PACKET/FIELDS В ЗАПРОСЕ");
    // A code without a text of its own gets the general message, not a null pointer.
    EXPECT_STREQ(CardReq_resultText(-99), "НЕИЗВЕСТНАЯ ОШИБКА");
}

TEST_F(CardReqTest, PacketTakesNamedValuesThenOwnTextsAndLeavesEmptyOnesOut)
{
    // Eight fields go in and six come out. "sum" gives 1500 and beats the field's own 9; "missing"
    // and "empty" yield no value, so the own texts REF1 and own are used. Code 14 has no text from
    // either source and the last field has no code, so both are dropped.
    mxml_node_t *doc = parse(u8"<R><VALUES><sum>1500</sum><empty></empty><who>Иванов</who></VALUES>"
                             "<PAYCARD><TYPE>OPERATION</TYPE><PACKET>"
                             "<FIELD code=\"25\">1</FIELD>"
                             "<FIELD code=\"0\" name=\"sum\">9</FIELD>"
                             "<FIELD code=\"12\" name=\"missing\">REF1</FIELD>"
                             "<FIELD code=\"13\" name=\"empty\">own</FIELD>"
                             "<FIELD code=\"19\" name=\"who\"/>"
                             "<FIELD code=\"x46\">hex</FIELD>"
                             "<FIELD code=\"14\"></FIELD>"
                             "<FIELD>no code</FIELD>"
                             "</PACKET></PAYCARD></R>");
    mxml_node_t *values = mxmlFindElement(doc, doc, "VALUES", nullptr, nullptr, MXML_DESCEND);
    mxml_node_t *pay = mxmlFindElement(doc, doc, "PAYCARD", nullptr, nullptr, MXML_DESCEND);
    SAproto m;
    ASSERT_EQ(CardReq_fillPacket(pay, values, &m), 0);
    EXPECT_EQ(m.GetFieldCount(), 6);
    EXPECT_EQ(value(m, 25), "1");
    // Tag 0 is an ordinary tag here, not a sign of a missing code.
    EXPECT_EQ(value(m, 0), "1500");
    EXPECT_EQ(value(m, 12), "REF1");
    EXPECT_EQ(value(m, 13), "own");
    EXPECT_EQ(value(m, 19), "Иванов");  // CP1251 inside
    // A leading "x" marks the code as hexadecimal: "x46" is tag 0x46, which is 70 in decimal.
    EXPECT_EQ(value(m, 0x46), "hex");
    EXPECT_EQ(value(m, 14), "<none>");

    // When the sole field is empty nothing is left to send, which is reported as an error and
    // leaves the message without fields. The values node may be null.
    SAproto none;
    mxml_node_t *empty = parse("<PAYCARD><TYPE>OPERATION</TYPE><PACKET><FIELD code=\"1\"/></PACKET></PAYCARD>", "PAYCARD");
    EXPECT_EQ(CardReq_fillPacket(empty, nullptr, &none), CARDREQ_NO_FIELDS);
    EXPECT_EQ(none.GetFieldCount(), 0);
}

TEST_F(CardReqTest, AnswerFieldsAndTheLastAnswerFile)
{
    mxml_node_t *holder = mxmlNewElement(MXML_NO_PARENT, "h");
    EXPECT_EQ(CardReq_loadLastResponse(holder), nullptr);  // nothing before the first operation
    mxmlDelete(holder);

    // The answer is written into a RESPONSE that already stands in the document. STATE is 7 so
    // that the live document can be told from the stored copy, which gets 0.
    mxml_node_t *xml = mxmlNewXML("1.0");
    mxml_node_t *response = mxmlNewElement(xml, "RESPONSE");
    mxmlNewOpaque(mxmlNewElement(response, "STATE"), "7");
    mxmlNewElement(response, "VALUES");
    SAproto reply;
    reply.AddField(25, "1", 1);
    reply.AddField(30, nullptr, 0);  // empty: left out
    // The length counts bytes: plain literals hold one byte per Cyrillic letter, so the eight
    // letters make 8. The XML is UTF-8, hence the u8 literals in the checks below.
    reply.AddField(19, "ОДОБРЕНО", 8);
    ASSERT_EQ(CardReq_writeResponse(xml, &reply), 0);
    char *text = mxmlSaveAllocString(xml, MXML_NO_CALLBACK);
    std::string answer = text;
    free(text);
    // Searching for both fields as one string also proves their order and that nothing was written
    // for tag 30 between them.
    EXPECT_NE(answer.find(u8"<FIELD code=\"25\">1</FIELD><FIELD code=\"19\">ОДОБРЕНО</FIELD>"), std::string::npos)
        << answer;
    EXPECT_NE(answer.find("<STATE>7</STATE>"), std::string::npos);
    std::string saved = readFile("/data/tmp/tc_resp_card.dat");
    EXPECT_NE(saved.find("<STATE>0</STATE>"), std::string::npos) << saved;  // stored with STATE 0
    EXPECT_NE(saved.find(u8"ОДОБРЕНО"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(hostPath("/data/tmp/tc_resp_card.dat").c_str(), &st), 0);
    // The mask drops the file type bits; the stored answer must be readable and writable by its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    mxmlDelete(xml);

    // The stored fields are attached below holder, so deleting holder frees them as well and first
    // must not be used afterwards.
    holder = mxmlNewElement(MXML_NO_PARENT, "VALUES");
    mxml_node_t *first = CardReq_loadLastResponse(holder);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(mxmlFindElement(holder, holder, "FIELD", "code", "19", MXML_DESCEND), nullptr);
    mxmlDelete(holder);
    mxml_node_t *bare = mxmlNewXML("1.0");
    // The reply still has fields, but a document without a RESPONSE gives them no place to go, so
    // the call fails.
    EXPECT_EQ(CardReq_writeResponse(bare, &reply), -1);
    mxmlDelete(bare);
}

TEST_F(CardReqTest, PaymentTypesComeFromTheSettingsWithADefault)
{
    settings("");
    Card_init(nullptr);
    ASSERT_EQ(PayType_load(), 1);  // cash alone without a card module
    EXPECT_EQ(PayType_list()[0].kind, PAYTYPE_CASH);
    EXPECT_STREQ(PayType_list()[0].name, "НАЛИЧНЫЕ");
    withProgram();
    // Loading again rebuilds the list: the card type joins cash once a card program is found, with
    // the settings unchanged.
    ASSERT_EQ(PayType_load(), 2);
    EXPECT_EQ(PayType_list()[1].type, 1);
    EXPECT_EQ(PayType_list()[1].kind, PAYTYPE_CARD);

    // Four of the six entries are kept, in the order of the settings: code 200 and the entry
    // without a code are dropped. Code 0 appears twice, as cash and as the exit entry, and both
    // stay, so a code does not identify an entry; the kind tells them apart.
    settings(u8"<paytypes><paytype code=\"0\" kind=\"1\" name=\"НАЛ\"/><paytype code=\"1\" kind=\"2\" name=\"КАРТА\"/>"
             "<paytype code=\"3\" kind=\"3\" name=\"ВСТРЕЧНОЕ\"/><paytype code=\"200\" kind=\"1\" name=\"bad\"/>"
             "<paytype kind=\"1\" name=\"no code\"/><paytype code=\"0\" kind=\"0\" name=\"ВЫХОД\"/></paytypes>");
    ASSERT_EQ(PayType_load(), 4);
    EXPECT_STREQ(PayType_list()[0].name, "НАЛ");
    EXPECT_STREQ(PayType_list()[2].name, "ВСТРЕЧНОЕ");
    EXPECT_EQ(PayType_list()[3].kind, PAYTYPE_EXIT);
}
