#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::puts("quillon-edge 0.7.5");
        return 0;
    }
    std::puts("Usage: quillon-edge [COMMAND]\n\nThe command line is not available in this build yet.");
    return argc > 1 && std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
}
