#include <cstdio>

int main() {
    std::puts("Corvane AoIP v0.1.3");
    return 0;
}
