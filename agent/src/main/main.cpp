// Entry point. The command line and the modes are wired in as they are built.
#include <cstdio>

int main() {
  std::fputs("velmora-agent 0.1.0: not yet functional\n", stderr);
  return 1;
}
