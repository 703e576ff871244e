#include "footage/look/cube.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <vector>

#include "common/fs.hpp"
#include "common/record.hpp"
#include "common/text.hpp"

namespace footage {
namespace {

constexpr const char* kNotUsable = "This is not a .cube file Tarvix can use.";
constexpr const char* kNotText = "This is not a .cube file: it is not plain text.";
constexpr const char* kOneDimensional =
    "This is a one-dimensional LUT. A look needs a three-dimensional .cube file.";
constexpr const char* kNoSize = "This .cube file does not say how large its table is.";
constexpr const char* kBadDomain = "This .cube file has a domain Tarvix cannot use.";

// ffmpeg reads a table line into a 512-byte buffer: longer rows are written
// with the shortest text that reads back as the same 32-bit value.
constexpr size_t kMaxPlainRow = 500;

uc::Error system_error(int err) { return uc::Error(uc::os_error_text(err)); }

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

std::string shortest(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

using Triple = std::array<float, 3>;

// One side of a domain: its values, and its text for the rewrite (the
// numbers as the file writes them, joined by single blanks).
struct DomainSide {
  Triple values;
  std::string text;
};

// A number's text for the rewrite: as written, unless ffmpeg's line buffer
// could not take it.
std::string number_text(std::string_view written, float v) {
  return written.size() > 100 ? shortest(v) : std::string(written);
}

// Three finite numbers (a domain line), or nothing.
std::optional<DomainSide> domain_triple(std::string_view rest) {
  auto parts = uc::split_unicode_space(rest);
  if (parts.size() != 3) return std::nullopt;
  DomainSide out;
  for (size_t i = 0; i < 3; ++i) {
    auto v = uc::read_decimal_f32(parts[i]);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    out.values[i] = *v;
    if (i) out.text += ' ';
    out.text += number_text(parts[i], *v);
  }
  return out;
}

// Debian's ffmpeg (5.1) reads a domain only as a scale of 1 / (max - min),
// clipped to 0..1, and never applies the minimum: it means what the file
// says only where every minimum is 0 and every maximum at least 1.
bool ffmpeg_reads_domain(const Triple& min, const Triple& max) {
  for (size_t c = 0; c < 3; ++c)
    if (min[c] != 0 || !(max[c] >= 1)) return false;
  return true;
}

}  // namespace

Rgb cube_at(const CubeTable& t, double r, double g, double b) {
  // lut3d with interp=tetrahedral: of the six tetrahedra of the cell, the
  // one that holds the point is walked from the cell's low corner along the
  // axes in the order of their fractions, largest first (where two are equal
  // both tetrahedra give the same value).
  const int n = int(t.size);
  const double lim = n - 1;
  const double p[3] = {std::clamp(r, 0.0, lim), std::clamp(g, 0.0, lim), std::clamp(b, 0.0, lim)};
  int corner[3], high[3];
  double frac[3];
  for (int c = 0; c < 3; ++c) {
    corner[c] = int(p[c]);
    high[c] = std::min(corner[c] + 1, n - 1);
    frac[c] = p[c] - corner[c];
  }
  int axes[3] = {0, 1, 2};
  std::stable_sort(axes, axes + 3, [&](int x, int y) { return frac[x] > frac[y]; });
  auto add = [&](Rgb& out, double weight) {
    const float* v = &t.values[(size_t(corner[2]) * n * n + size_t(corner[1]) * n + size_t(corner[0])) * 3];
    for (size_t k = 0; k < 3; ++k) out[k] += weight * v[k];
  };
  Rgb out{0, 0, 0};
  add(out, 1 - frac[axes[0]]);
  for (int step = 0; step < 3; ++step) {
    corner[axes[step]] = high[axes[step]];
    add(out, frac[axes[step]] - (step < 2 ? frac[axes[step + 1]] : 0.0));
  }
  return out;
}

template <class V, uc::RecordOf<CubeInfo> R>
void fields(V& v, R& r) {
  v.u64("size", r.size);
  v.opt_text("title", r.title);
}

uc::Json to_json(const CubeInfo& info) { return uc::write_record(info); }

namespace {

// The check, and what the rewrite and the table need of the file.
uc::Result<CubeInfo> read_cube(std::string_view bytes, std::string* plain, CubeTable* table) {
  if (!uc::is_valid_utf8(bytes)) return uc::Error(kNotText);

  std::optional<std::string> title;
  std::optional<uint32_t> size;
  uint64_t rows = 0;
  std::string row_text;
  std::vector<float> values;
  const bool keep_values = plain || table;
  std::optional<DomainSide> domain_min, domain_max;

  size_t pos = 0;
  while (pos <= bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    std::string_view raw = nl == std::string_view::npos ? bytes.substr(pos) : bytes.substr(pos, nl - pos);
    bool last = nl == std::string_view::npos;
    pos = last ? bytes.size() + 1 : nl + 1;
    if (last && raw.empty()) break;  // the text ended with a line feed
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

    std::string trimmed = uc::trim_unicode(raw);
    std::string_view line = trimmed;
    while (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    if (line.empty() || line[0] == '#') continue;

    size_t sp_len = 0;
    size_t sp = uc::find_unicode_space(line, &sp_len);
    std::string_view keyword = sp == std::string_view::npos ? line : line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + sp_len);
    std::string key = upper_ascii(keyword);

    if (key == "TITLE") {
      std::string t = uc::trim_unicode(rest);
      std::string_view tv = t;
      while (!tv.empty() && tv.front() == '"') tv.remove_prefix(1);
      while (!tv.empty() && tv.back() == '"') tv.remove_suffix(1);
      title = tv.empty() ? std::nullopt : std::optional<std::string>(std::string(tv));
    } else if (key == "LUT_3D_SIZE") {
      size = uc::read_digits<uint32_t>(uc::trim_unicode(rest));
    } else if (key == "LUT_1D_SIZE") {
      return uc::Error(kOneDimensional);
    } else if (key == "DOMAIN_MIN" || key == "DOMAIN_MAX") {
      // The check ignores domains; the plain rewrite keeps one that reads.
      if (auto d = domain_triple(rest)) (key == "DOMAIN_MIN" ? domain_min : domain_max) = *d;
    } else if (key == "LUT_3D_INPUT_RANGE") {
      auto parts = uc::split_unicode_space(rest);
      if (parts.size() == 2) {
        auto lo = uc::read_decimal_f32(parts[0]), hi = uc::read_decimal_f32(parts[1]);
        if (lo && hi && std::isfinite(*lo) && std::isfinite(*hi)) {
          std::string a = number_text(parts[0], *lo), b = number_text(parts[1], *hi);
          domain_min = DomainSide{Triple{*lo, *lo, *lo}, a + ' ' + a + ' ' + a};
          domain_max = DomainSide{Triple{*hi, *hi, *hi}, b + ' ' + b + ' ' + b};
        }
      }
    } else if (key == "LUT_1D_INPUT_RANGE") {
      // Ignored: it belongs to a one-dimensional table.
    } else {
      auto parts = uc::split_unicode_space(line);
      bool ok = parts.size() == 3;
      float v[3] = {0, 0, 0};
      for (size_t i = 0; ok && i < 3; ++i) {
        auto f = uc::read_decimal_f32(parts[i]);
        ok = f && std::isfinite(*f);
        if (ok) v[i] = *f;
      }
      if (!ok) {
        return uc::Error("This .cube file has a line Tarvix cannot read: " +
                         std::string(uc::first_chars(line, 40)));
      }
      ++rows;
      if (keep_values && rows <= uint64_t(kMaxCubeSize) * kMaxCubeSize * kMaxCubeSize) {
        values.insert(values.end(), v, v + 3);
      }
      if (plain) {
        size_t len = parts[0].size() + parts[1].size() + parts[2].size() + 2;
        if (len <= kMaxPlainRow) {
          row_text.append(parts[0]).append(" ").append(parts[1]).append(" ").append(parts[2]);
        } else {
          row_text += shortest(v[0]) + " " + shortest(v[1]) + " " + shortest(v[2]);
        }
        row_text += '\n';
      }
    }
  }

  if (!size) return uc::Error(kNoSize);
  if (*size < 2 || *size > kMaxCubeSize) {
    return uc::Error("This .cube file's table is " + std::to_string(*size) + " points a side. Tarvix takes 2 to " +
                     std::to_string(kMaxCubeSize) + ".");
  }
  uint64_t need = uint64_t(*size) * *size * *size;
  if (rows != need) {
    return uc::Error("This .cube file is incomplete: it has " + std::to_string(rows) + " rows and its size needs " +
                     std::to_string(need) + ".");
  }
  const Triple min = domain_min ? domain_min->values : Triple{0, 0, 0};
  const Triple max = domain_max ? domain_max->values : Triple{1, 1, 1};
  for (size_t c = 0; c < 3; ++c)
    if (!(max[c] > min[c])) return uc::Error(kBadDomain);

  if (table) {
    table->size = *size;
    table->domain_min = min;
    table->domain_max = max;
    table->values = values;
  }
  if (plain) {
    plain->clear();
    plain->reserve(row_text.size() + 128);
    *plain += "LUT_3D_SIZE " + std::to_string(*size) + "\n";
    if (ffmpeg_reads_domain(min, max)) {
      if (domain_min) *plain += "DOMAIN_MIN " + domain_min->text + "\n";
      if (domain_max) *plain += "DOMAIN_MAX " + domain_max->text + "\n";
      *plain += row_text;
    } else {
      // ffmpeg would misplace this domain: the table is sampled afresh on
      // 0..1 at the same size, as the file means it.
      CubeTable t{*size, min, max, std::move(values)};
      const double last = double(*size - 1);
      auto coordinate = [&](size_t c, uint32_t i) {
        return (double(i) / last - double(min[c])) / (double(max[c]) - double(min[c])) * last;
      };
      for (uint32_t b = 0; b < *size; ++b)
        for (uint32_t g = 0; g < *size; ++g)
          for (uint32_t r = 0; r < *size; ++r) {
            Rgb v = cube_at(t, coordinate(0, r), coordinate(1, g), coordinate(2, b));
            *plain += shortest(float(v[0])) + " " + shortest(float(v[1])) + " " + shortest(float(v[2])) + "\n";
          }
    }
  }
  return CubeInfo{*size, std::move(title)};
}

}  // namespace

uc::Result<CubeInfo> check_cube_text(std::string_view bytes, std::string* plain) {
  return read_cube(bytes, plain, nullptr);
}

uc::Result<CubeTable> read_cube_table(std::string_view bytes) {
  CubeTable t;
  TRY(read_cube(bytes, nullptr, &t));
  return t;
}

namespace {

// The file's bytes. A failure of the system is "could not open {path}: ..."
// or the system's text alone, or, where `read_failure` is given, that
// message with the system's text as its cause.
uc::Result<std::string> read_cube_bytes(const std::string& path, const char* read_failure = nullptr) {
  auto failed = [&](int err, std::string what) {
    uc::Error e = system_error(err);
    if (read_failure) return std::move(e).context(read_failure);
    return what.empty() ? e : std::move(e).context(std::move(what));
  };
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return failed(errno, "could not open " + uc::path_head(path));
  if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxCubeFileBytes) return uc::Error(kNotUsable);
  // Non-blocking: a FIFO put in the file's place after the check cannot hang us.
  uc::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return failed(errno, "");
  struct stat fst;
  if (::fstat(fd.get(), &fst) != 0) return failed(errno, "");
  if (!S_ISREG(fst.st_mode)) return uc::Error(kNotUsable);
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno, "");
    }
    if (n == 0) break;
    bytes.append(buf, size_t(n));
    if (bytes.size() > kMaxCubeFileBytes) return uc::Error(kNotUsable);
  }
  return bytes;
}

}  // namespace

uc::Result<CubeInfo> parse_cube(const std::string& path) {
  auto bytes = TRY(read_cube_bytes(path));
  return check_cube_text(bytes);
}

uc::Result<PlainCube> read_plain_cube(const std::string& path, const char* read_failure) {
  auto bytes = TRY(read_cube_bytes(path, read_failure));
  PlainCube out;
  out.info = TRY(check_cube_text(bytes, &out.text));
  return out;
}

}  // namespace footage
