// Program entry of the headless shell. For now it only reports its version; the application
// start-up (data directory, IPC server, first window) arrives with the shell itself.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::puts("usage: quib [--version]");
    return 0;
  }
  std::printf("quib %s\n", QUIB_VERSION);
  return 0;
}
