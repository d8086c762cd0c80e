/*
 * Creates the folder with mkdtemp, which fills in the template's X characters in place, and
 * ignores errors when removing the tree.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <string>
#include <system_error>

namespace lumidra::test {

TempDir::TempDir() {
  std::string tmpl = "/tmp/lumidra-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace lumidra::test
