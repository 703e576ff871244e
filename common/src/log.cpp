/*
 * Filters log records and writes them to stderr. A filter spec, taken from the environment or
 * passed to init, is parsed into a FilterState that holds per-target levels and an optional regex
 * on message text. install publishes that state through atomic shared_ptr stores. enabled first
 * checks a level against the global maximum g_max and then against the longest matching target
 * directive. write applies the regex and hands the record to one shared spdlog stderr sink, whose
 * LineFormatter builds each line with format_line. Until init or init_from_env has run, enabled
 * returns false and write does nothing.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <regex>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace uc::log {
namespace {

struct Directive {
  // A non-empty target matches any record target that starts with it.
  std::string target;  // empty: every target
  Level level;
};

struct FilterState {
  // max is the highest level of any directive, copied into g_max so most records can be rejected
  // without loading the state.
  std::vector<Directive> directives;  // longest target wins
  std::optional<std::regex> pattern;
  Level max = Level::Info;
  bool color = false;
};

std::shared_ptr<const FilterState> g_state;  // set once at start-up
// Starts at Info so max_level has a value before any state is installed.
std::atomic<int> g_max{static_cast<int>(Level::Info)};

std::optional<Level> parse_level(std::string_view s) {
  std::string l(s);
  // Matching is case-insensitive, so "WARN" and "Warn" both parse; anything else, such as
  // "warning", gives nullopt.
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "off") return Level::Off;
  if (l == "error") return Level::Error;
  if (l == "warn") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The spec is "directives[/regex]". Directives are comma-separated and take the form of a bare
// level, "target=level", or a bare target meaning Trace. E.g. "info,net=debug/timeout" gives
// {"",Info} and {"net",Debug}, the pattern "timeout", and max Debug.
std::shared_ptr<FilterState> parse_filter(std::string_view directives) {
  auto st = std::make_shared<FilterState>();
  std::string_view mods = directives, pat;
  bool has_pattern = false;
  if (auto slash = directives.find('/'); slash != std::string_view::npos) {
    mods = directives.substr(0, slash);
    pat = directives.substr(slash + 1);
    has_pattern = true;
  }
  // A second slash rejects the whole spec, and only errors are logged for every target.
  if (has_pattern && pat.find('/') != std::string_view::npos) {
    std::fprintf(stderr, "warning: invalid logging spec '%.*s', ignoring it\n",
                 static_cast<int>(directives.size()), directives.data());
    st->directives.push_back({"", Level::Error});
    return st;
  }
  size_t pos = 0;
  // The <= bound visits the empty part after a trailing comma, which is then skipped; the break
  // ends the loop after the last part.
  while (pos <= mods.size()) {
    size_t comma = mods.find(',', pos);
    std::string_view part = trim(mods.substr(pos, comma == std::string_view::npos ? mods.npos : comma - pos));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto lv = parse_level(part)) {
          st->directives.push_back({"", *lv});
        } else {
          st->directives.push_back({std::string(part), Level::Trace});
        }
      } else {
        std::string_view name = part.substr(0, eq), lvl = part.substr(eq + 1);
        auto lv = parse_level(lvl);
        // Entries such as "=debug", "a=b=c" or "a=loud" are warned about and dropped, while the
        // other entries are kept.
        if (name.empty() || lvl.find('=') != std::string_view::npos || !lv) {
          std::fprintf(stderr, "warning: invalid logging spec '%.*s', ignoring it\n",
                       static_cast<int>(part.size()), part.data());
        } else {
          st->directives.push_back({std::string(name), *lv});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // With no valid directive, e.g. "/abc" or "a=loud", only errors are logged for every target.
  if (st->directives.empty()) st->directives.push_back({"", Level::Error});
  if (has_pattern) {
    try {
      // A regex that fails to compile is warned about and dropped, leaving the directives in force
      // with no message filter.
      st->pattern.emplace(std::string(pat), std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      std::fprintf(stderr, "warning: invalid regex filter - %s, ignoring it\n", e.what());
    }
  }
  // Levels are compared by their enum order, the same order that enabled relies on.
  Level mx = Level::Off;
  for (const auto& d : st->directives)
    if (d.level > mx) mx = d.level;
  st->max = mx;
  return st;
}

Level level_for(const FilterState& st, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : st.directives) {
    // Matching is by plain prefix, so "net" also matches "network". The >= hands ties in length to
    // the later directive. With {"",Info} and {"net",Debug}, "net::io" gets Debug, "db" gets Info,
    // and no match at all gives Off.
    bool match = d.target.empty() || target.substr(0, d.target.size()) == d.target;
    if (match && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best ? best->level : Level::Off;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    default: return "OFF";
  }
}

const char* level_color(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[1;31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[36m";
    default: return "";
  }
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    default: return spdlog::level::trace;
  }
}

Level from_spd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    default: return Level::Trace;
  }
}

// Formats the whole record so that spdlog's sink writes it in one piece
// under its own lock: lines from different threads never interleave.
class LineFormatter final : public spdlog::formatter {
 public:
  // The color setting is fixed when install builds the formatter.
  explicit LineFormatter(bool color) : color_(color) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    // Record times are cut to whole seconds before they are formatted.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch()).count();
    std::string line = format_line(secs, from_spd(msg.level),
                                   std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                   std::string_view(msg.payload.data(), msg.payload.size()), color_);
    dest.append(line.data(), line.data() + line.size());
  }
  // Copies keep the same color setting.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(color_);
  }

 private:
  bool color_;
};

std::shared_ptr<spdlog::sinks::stderr_sink_mt> g_sink;
std::once_flag g_sink_once;

void install(std::shared_ptr<FilterState> st) {
  // The sink is created only once; later calls replace its formatter and the state.
  std::call_once(g_sink_once, [] { g_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>(); });
  g_sink->set_formatter(std::make_unique<LineFormatter>(st->color));
  // The sink passes every level, because filtering is done by enabled and write.
  g_sink->set_level(spdlog::level::trace);
  // g_max is stored before g_state, so a reader may briefly see the new maximum together with the
  // old state.
  g_max.store(static_cast<int>(st->max));
  std::atomic_store(&g_state, std::shared_ptr<const FilterState>(std::move(st)));
}

}  // namespace

bool color_for_style(const char* style, bool tty) {
  // "always" and "never" override everything; otherwise color needs a terminal whose TERM is not
  // "dumb", and an unset TERM allows it.
  if (style && std::string_view(style) == "always") return true;
  if (style && std::string_view(style) == "never") return false;
  if (!tty) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::string_view(term) == "dumb");
}

void init_from_env() {
  const char* f = std::getenv(kFilterVar);
  // An unset filter variable acts like the spec "info".
  auto st = parse_filter(f ? std::string_view(f) : std::string_view("info"));
  st->color = color_for_style(std::getenv(kStyleVar), isatty(STDERR_FILENO) == 1);
  install(std::move(st));
}

void init(std::string_view filter, bool color) {
  auto st = parse_filter(filter);
  st->color = color;
  install(std::move(st));
}

Level max_level() { return static_cast<Level>(g_max.load(std::memory_order_relaxed)); }

bool enabled(Level level, std::string_view target) {
  // The relaxed load of g_max rejects records above every directive before the state is loaded.
  if (static_cast<int>(level) > g_max.load(std::memory_order_relaxed)) return false;
  auto st = std::atomic_load(&g_state);
  if (!st) return false;
  return level <= level_for(*st, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto st = std::atomic_load(&g_state);
  // write does not check levels itself; level filtering is left to enabled.
  if (!st || !g_sink) return;
  // The regex may match anywhere in the message text, not only the whole message.
  if (st->pattern && !std::regex_search(message.begin(), message.end(), *st->pattern)) return;
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                               to_spd(level), spdlog::string_view_t(message.data(), message.size()));
  g_sink->log(msg);
}

// Builds "[timestamp LEVEL target] message" with a UTC timestamp. When color is set, escape codes
// wrap only the brackets and the level. Each newline in the message is followed by a four-space
// indent, and the line ends with a newline.
std::string format_line(long long secs, Level level, std::string_view target, std::string_view message,
                        bool color) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string out;
  out.reserve(message.size() + target.size() + 40);
  const char* dim = color ? "\x1b[90m" : "";
  const char* reset = color ? "\x1b[0m" : "";
  out += dim;
  out += '[';
  out += reset;
  out += ts;
  out += ' ';
  std::string lv = level_name(level);
  // Pads "INFO" and "WARN" to five characters so that columns line up with "ERROR", "DEBUG" and
  // "TRACE".
  lv.resize(5, ' ');
  if (color) {
    out += level_color(level);
    out += lv;
    out += reset;
  } else {
    out += lv;
  }
  out += ' ';
  out.append(target);
  out += dim;
  out += ']';
  out += reset;
  out += ' ';
  for (char c : message) {
    out += c;
    if (c == '\n') out += "    ";
  }
  out += '\n';
  return out;
}

}  // namespace uc::log
