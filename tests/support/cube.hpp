// The smallest .cube look there is: two points a side, each colour mapped
// to itself. For tests that need a valid look file, not a particular grade.
#pragma once

namespace support {

inline constexpr const char* kIdentityCube =
    "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

}  // namespace support
