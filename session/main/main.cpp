// Entry point of the terminal application.
#include <cstdio>

int main()
{
    fprintf(stderr, "voduvir: the start-up sequence is not built yet\n");
    return 0;
}
