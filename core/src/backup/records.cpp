// Texts of the backup: the folder name, the destinations, the checksum-list
// line, upper-casing of reasons, and the JSON of the records.
#include <wctype.h>

#include "common/fs.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "core/backup/backup.hpp"

namespace uc::backup {

namespace {

using uc::append_utf8;

// Upper-case mappings that expand to more than one character (Unicode's
// SpecialCasing, unconditional part) for the letters a reason can plausibly
// begin with; every other character goes through the C library's table.
struct Expansion {
  uint32_t from;
  const char* to;
};
constexpr Expansion kExpansions[] = {
    {0x00DF, "SS"},      {0xFB00, "FF"},           {0xFB01, "FI"},           {0xFB02, "FL"},
    {0xFB03, "FFI"},     {0xFB04, "FFL"},          {0xFB05, "ST"},           {0xFB06, "ST"},
    {0x0149, "\u02BCN"}, {0x01F0, "J\u030C"},      {0x0587, "\u0535\u0552"}, {0x1E96, "H\u0331"},
    {0x1E97, "T\u0308"}, {0x1E98, "W\u030A"},      {0x1E99, "Y\u030A"},      {0x1E9A, "A\u02BE"},
    {0x0390, "\u0399\u0308\u0301"},                {0x03B0, "\u03A5\u0308\u0301"},
};

uint32_t simple_upper(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  const locale_t loc = utf8_ctype();
  if (!loc) return cp;
  return static_cast<uint32_t>(towupper_l(static_cast<wint_t>(cp), loc));
}

}  // namespace

std::string backup_folder_name(std::string_view name) {
  // 1. Characters no folder name on a card's drive may hold become blanks.
  std::vector<uint32_t> cps = code_points(name);
  for (auto& cp : cps) {
    switch (cp) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        cp = ' ';
        break;
      default:
        if (cp <= 31 || (cp >= 127 && cp <= 159)) cp = ' ';
    }
  }
  // 2. Runs of white space become one blank; none at either end.
  std::vector<uint32_t> joined;
  bool pending_blank = false;
  for (uint32_t cp : cps) {
    if (is_unicode_space(cp)) {
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) joined.push_back(' ');
    pending_blank = false;
    joined.push_back(cp);
  }
  // 3. Full stops at both ends, then 4. white space at both ends.
  size_t b = 0, e = joined.size();
  while (b < e && joined[b] == '.') ++b;
  while (e > b && joined[e - 1] == '.') --e;
  while (b < e && is_unicode_space(joined[b])) ++b;
  while (e > b && is_unicode_space(joined[e - 1])) --e;
  if (b == e) return "Card backup";
  // 5. The cut to 80 characters comes last.
  e = std::min(e, b + 80);
  std::string out;
  for (size_t i = b; i < e; ++i) append_utf8(out, joined[i]);
  // ". . ." leaves "." and ". .. ." leaves "..": names of the drive folder
  // itself and of its parent, never a new folder for the copy.
  if (out == "." || out == "..") return "Card backup";
  return out;
}

std::vector<std::string> backup_destinations(const std::vector<std::string>& drives, const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& d : drives) {
    bool blank = true;
    for (uint32_t cp : code_points(d))
      if (!is_unicode_space(cp)) blank = false;
    if (blank) continue;
    out.push_back(fs::join(d, folder));
  }
  return out;
}

std::string manifest_line(std::string_view sha256_hex, std::string_view rel) {
  bool escape = rel.find_first_of("\\\n\r") != std::string_view::npos;
  std::string line;
  line.reserve(sha256_hex.size() + rel.size() + 4);
  if (escape) line += '\\';
  line += sha256_hex;
  line += "  ";
  for (char c : rel) {
    if (escape && c == '\\') line += "\\\\";
    else if (escape && c == '\n') line += "\\n";
    else if (escape && c == '\r') line += "\\r";
    else line += c;
  }
  line += '\n';
  return line;
}

std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  uint32_t cp;
  size_t n = decode_utf8(text, 0, cp);
  if (n == 0) return std::string(text);
  std::string out;
  bool expanded = false;
  for (const auto& x : kExpansions) {
    if (x.from == cp) {
      out = x.to;
      expanded = true;
      break;
    }
  }
  if (!expanded) append_utf8(out, simple_upper(cp));
  out.append(text.substr(n));
  return out;
}

Error stopped_error() { return Error("stopped before every file was copied", ErrorKind::Stopped); }

std::string part_path(const std::string& target) { return target + kPartSuffix; }

template <class V, RecordOf<CardPreview> R>
void fields(V& v, R& r) {
  v.u64("files", r.files);
  v.u64("bytes", r.bytes);
}

template <class V, RecordOf<BackupProgress> R>
void fields(V& v, R& r) {
  v.u64("done_files", r.done_files);
  v.u64("total_files", r.total_files);
  v.u64("done_bytes", r.done_bytes);
  v.u64("total_bytes", r.total_bytes);
}

template <class V, RecordOf<BackupFailure> R>
void fields(V& v, R& r) {
  v.path("file", r.file);
  v.lossy_text("reason", r.reason);
}

template <class V, RecordOf<ManifestFailure> R>
void fields(V& v, R& r) {
  v.path("destination", r.destination);
  v.lossy_text("reason", r.reason);
}

template <class V, RecordOf<BackupReport> R>
void fields(V& v, R& r) {
  v.u64("files", r.files);
  v.u64("bytes", r.bytes);
  v.u64("copies", r.copies);
  v.u64("verified", r.verified);
  v.u64("already_there", r.already_there);
  v.list("failures", r.failures);
  v.path_list("destinations", r.destinations);
  v.list("manifest_failures", r.manifest_failures);
}

template <class V, RecordOf<BackupStatus> R>
void fields(V& v, R& r) {
  v.boolean("running", r.running);
  v.opt_record("progress", r.progress);
  v.opt_record("report", r.report);
  v.boolean("stopped", r.stopped);
  v.opt_lossy_text("error", r.error);
}

Json to_json(const CardPreview& p) { return write_record(p); }

Json to_json(const BackupProgress& p) { return write_record(p); }

Json to_json(const BackupFailure& f) { return write_record(f); }

Json to_json(const BackupReport& r) { return write_record(r); }

Json to_json(const BackupStatus& s) { return write_record(s); }

}  // namespace uc::backup
