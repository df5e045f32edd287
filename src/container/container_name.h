// Which data files are image containers: a file whose own name (the last component of its path)
// ends, from its first '.', in ".bin", in any case. BIOS.BIN and bios.bin are containers;
// bios.bin.old, bios and a raw file in a folder whose name holds a '.' are not.
#pragma once

namespace container {

bool is_container_name(const char* path);

} // namespace container
