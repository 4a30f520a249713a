// What the binary was built from. The definitions are generated at build time
// (cmake/build_info.cmake); a rebuild after a new commit brings them up to date.
#pragma once

#include <string_view>

namespace billing::cmd {

// The project version, as CMake's project() names it ("0.1.0").
std::string_view BuildVersion();

// The commit the binary was built from: its abbreviated hash, with "-dirty"
// when tracked files differed from it. BILLING_COMMIT, set at configure time,
// takes its place; without it, outside a git checkout (a release tarball), it
// is "unknown".
std::string_view BuildCommit();

}  // namespace billing::cmd
