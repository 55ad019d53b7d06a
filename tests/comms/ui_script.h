// Keys for the modal forms of a test on the simulated toolkit: at the first idle tick of each
// modal loop the screen is kept and that form's keys are given. Install with
// igSim_setTickHook(UiScript_tick, &script).
#pragma once

#include <string>
#include <vector>

#include "platform/ig/ig.h"

// Screens seen at the first idle tick of each modal loop, and the keys to give then.
struct UiScript {
    std::vector<std::string> screens;
    std::vector<std::string> keys; // one entry per modal form, in order (igSim_pushLine lines, ';'-separated)
    size_t next = 0;
    igForm *last = nullptr;
};

inline void UiScript_tick(void *context)
{
    UiScript *s = static_cast<UiScript *>(context);
    igForm *modal = igSim_modalForm();
    if (!modal || igSim_queueSize() != 0)
        return;
    if (s->next >= s->keys.size()) {
        if (modal != s->last)
            s->screens.push_back(igSim_screenText());
        s->last = modal;
        return;
    }
    s->screens.push_back(igSim_screenText());
    s->last = modal;
    std::string k = s->keys[s->next++];
    size_t pos = 0;
    while (pos <= k.size()) {
        size_t semi = k.find(';', pos);
        std::string one = k.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
        if (!one.empty())
            igSim_pushLine(one.c_str());
        if (semi == std::string::npos)
            break;
        pos = semi + 1;
    }
}
