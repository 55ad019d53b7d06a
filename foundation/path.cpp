// The data and resource folders of the application.
#include "foundation/path.h"
#include "foundation/str.h"

const char *Path_getDataDir(char *buf, size_t size)
{
    if (buf)
        Str_copy(buf, PATH_DATA_DIR, size);
    return PATH_DATA_DIR;
}

const char *Path_getResDir(char *buf, size_t size)
{
    if (buf)
        Str_copy(buf, PATH_RES_DIR, size);
    return PATH_RES_DIR;
}
