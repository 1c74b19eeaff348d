#pragma once
// The virtual-device driver library that Windows needs beside the executable.

namespace qel2 {

// Writes the driver library next to the executable where the system needs
// one; on Linux the driver is part of the kernel, and the step only says so.
void extract_wintun_dll();

}  // namespace qel2
