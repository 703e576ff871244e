// The editing project: a Final Cut Pro 7 XML interchange document (xmeml 5)
// with one bin per function, one bin per moment holding its master clips
// and its synchronised sequence, and a bin of the clips set aside.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "footage/probe/probe.hpp"
#include "footage/sort/moments.hpp"
#include "footage/sync/sync.hpp"

namespace footage {

// "&", "<", ">" escaped, in that order; quotes stay. Text that XML 1.0
// cannot hold (ill-formed UTF-8, controls other than tab, line feed and
// carriage return, U+FFFE, U+FFFF) becomes U+FFFD, so the file stays
// well-formed whatever a file name or title holds.
std::string xml_escape(std::string_view text);

// Rounded half away from zero into a saturating signed 64-bit integer; 0
// for NaN.
int64_t nearest(double x);

std::string rate_element(double rate);

// "file://localhost" and the path's own bytes, percent-encoded except
// ASCII letters, digits and "-._~/:" (a "\" is a file-name character here
// and is encoded too).
std::string path_address(std::string_view path);

// The whole document; `syncs[m]` belongs to `moments[m]`.
std::string project_document(const std::string& title, const std::vector<FootageClip>& clips,
                             const std::vector<Moment>& moments, const std::vector<std::vector<ClipSync>>& syncs,
                             const std::vector<size_t>& set_aside);

// Creates `name` new in the opened `folder` (never replacing anything, never
// through a link) and writes the document; a write cut short removes it.
uc::Status write_project(const uc::fs::Dir& folder, const std::string& name, const std::string& title,
                         const std::vector<FootageClip>& clips, const std::vector<Moment>& moments,
                         const std::vector<std::vector<ClipSync>>& syncs, const std::vector<size_t>& set_aside);
// The same in the folder `path` names (links on the way followed).
uc::Status write_project(const std::string& path, const std::string& title, const std::vector<FootageClip>& clips,
                         const std::vector<Moment>& moments, const std::vector<std::vector<ClipSync>>& syncs,
                         const std::vector<size_t>& set_aside);

}  // namespace footage
