#pragma once
// The desktop's file manager through GIO: a folder or file opens in its
// default program (as a file URI, never through a shell); "reveal" asks the
// file manager over D-Bus (org.freedesktop.FileManager1) to show the file
// selected, else opens its folder.

#include "lib/desktop_seams.h"

namespace lumidra::platform {

lib::DesktopOpener desktop_opener();

}  // namespace lumidra::platform
