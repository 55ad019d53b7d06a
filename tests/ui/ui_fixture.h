// A sandbox with a fresh simulated toolkit per test: keys come from the in-process queue, the
// screen has the size the test asks for, and a modal loop with nothing to do ends by itself.
#pragma once

#include <gtest/gtest.h>
#include <mxml.h>
#include <cstring>
#include <string>

#include "foundation/text.h"

#include "platform/ig/ig.h"
#include "tests/support/sandbox_fixture.h"

class UiTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        igSim_reset();
        igSim_setInputMode(IG_INPUT_QUEUE);
        igSim_setIdleLimit(100);
    }
    void TearDown() override
    {
        igSim_reset();
        igSim_setScreenSize(0, 0);
        if (doc_)
            mxmlDelete(doc_);
        SandboxTest::TearDown();
    }

    igUI *makeUi(int width = 240, int height = 320)
    {
        igSim_setScreenSize(width, height);
        return igUI::Init(0x8000);
    }

    // Parses a UTF-8 XML text; the tree lives until the test ends. Returns the first element of
    // that name at any depth (the top node when name is null).
    mxml_node_t *parse(const std::string &xml, const char *name = nullptr)
    {
        if (doc_)
            mxmlDelete(doc_);
        doc_ = mxmlLoadString(nullptr, xml.c_str(), MXML_OPAQUE_CALLBACK);
        EXPECT_NE(doc_, nullptr) << xml;
        if (!doc_ || !name)
            return doc_;
        const char *top = mxmlGetElement(doc_);
        if (top && strcmp(top, name) == 0)
            return doc_;
        return mxmlFindElement(doc_, doc_, name, nullptr, nullptr, MXML_DESCEND);
    }

    // The text of the child element of that path below element ("" when missing).
    static std::string childText(mxml_node_t *element, const char *path)
    {
        mxml_node_t *e = mxmlFindPath(element, path);
        if (!e)
            return "";
        const char *t = mxmlGetOpaque(e);
        return t ? t : "";
    }

    static std::string utf8(const char *cp1251)
    {
        std::string out(4 * strlen(cp1251) + 1, '\0');
        Text_cp1251ToUtf8(cp1251, &out[0], out.size());
        return out.c_str();
    }

    mxml_node_t *doc_ = nullptr;
};
