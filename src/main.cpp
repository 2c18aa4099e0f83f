#include <cstdio>

int main() {
    std::fputs("AI Velmora 1.3.0: the desktop shell is not built yet.\n", stderr);
    return 0;
}
