// TextBuf: a fixed-capacity text builder over its own or borrowed storage, used to assemble
// receipt comment lines; appends are cut at the capacity.
#include "foundation/text.h"

#include <cstring>
#include <new>

TextBuf::TextBuf(int32_t capacity_)
    : storage(nullptr), used(0), capacity(0), borrowed(false)
{
    if (capacity_ > 0) {
        storage = new (std::nothrow) char[static_cast<size_t>(capacity_)];
        if (storage)
            capacity = capacity_;
    }
}

TextBuf::TextBuf(char* storage_, int32_t capacity_)
    : storage(storage_), used(0), capacity(storage_ && capacity_ > 0 ? capacity_ : 0),
      borrowed(true)
{
    if (capacity == 0)
        storage = nullptr;
}

TextBuf::~TextBuf()
{
    if (!borrowed)
        delete[] storage;
}

int32_t TextBuf::AppendStr(const char* text)
{
    if (!text || !storage || used >= capacity)
        return 0;
    size_t room = static_cast<size_t>(capacity - used);
    size_t n = strnlen(text, room);
    memcpy(storage + used, text, n);
    used += static_cast<int32_t>(n);
    return static_cast<int32_t>(n);
}

char* TextBuf::CStr()
{
    if (!storage)
        return nullptr;
    storage[used < capacity ? used : capacity - 1] = '\0';
    return storage;
}
