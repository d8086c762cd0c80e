#include <cstdio>

#include "common/version.h"

int main() {
  std::printf("Lumidra %s\n", lumidra::app_version());
  return 0;
}
