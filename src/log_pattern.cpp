/*
 * Converts the logging file's brace-style encoder patterns into spdlog pattern strings and builds
 * the formatter that runs them. translate_pattern walks the text once: it copies literal
 * characters with % escaped, maps each {field} to an spdlog flag and turns {h(..)} groups into
 * colour ranges. make_formatter registers the custom '*' flag that the level field maps to, so a
 * pattern must be translated before it reaches make_formatter.
 */
#include "log_pattern.h"

#include <cctype>
#include <vector>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>

namespace qel2 {
namespace {

// Level names as the log lines show them.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog's level value in the order trace to off; err and critical both print
    // ERROR.
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO", "WARN",
                                                 "ERROR", "ERROR", "OFF"};
    auto n = names[static_cast<int>(msg.level)];
    dest.append(n.data(), n.data() + n.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperLevelFlag>();
  }
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter(const std::string& translated) {
  auto f =
      std::make_unique<spdlog::pattern_formatter>(translated, spdlog::pattern_time_type::local, "");
  // The custom flag is added before set_pattern, which compiles the pattern and binds %* to this
  // flag formatter.
  f->add_flag<UpperLevelFlag>('*');
  f->set_pattern(translated);
  return f;
}

base::Result<std::string> translate_pattern(std::string_view p) {
  std::string out;
  std::vector<bool> open_highlight;  // per open group: is it {h(..)}
  std::size_t i = 0;
  auto fail = [&](std::string why) {
    return base::failf(base::ErrorKind::InvalidData, "pattern `{}`: {}", p, why);
  };
  while (i < p.size()) {
    char c = p[i];
    // Doubled braces are literal braces: {{ gives { and }} gives }.
    if (c == '{' && i + 1 < p.size() && p[i + 1] == '{') {
      out += '{';
      i += 2;
    } else if (c == '}' && i + 1 < p.size() && p[i + 1] == '}') {
      out += '}';
      i += 2;
    } else if (c == ')' && !open_highlight.empty()) {
      // end of a group argument; its closing "}" follows
      if (i + 1 >= p.size() || p[i + 1] != '}') return fail("unclosed group");
      // Only highlight groups end their colour range with %$; the stack pops either way, and both
      // ')' and '}' are consumed.
      if (open_highlight.back()) out += "%$";
      open_highlight.pop_back();
      i += 2;
    } else if (c == '{') {
      auto j = i + 1;
      while (j < p.size() && (std::isalpha(static_cast<unsigned char>(p[j])) || p[j] == '_')) ++j;
      std::string name(p.substr(i + 1, j - i - 1));
      std::string arg;
      bool group = false;
      if (j < p.size() && p[j] == '(') {
        // {h(...)} and {highlight(...)} open a colour group: the main loop translates the inner
        // text, and the ')}' branch above closes the group.
        if (name == "h" || name == "highlight") {
          group = true;
          ++j;
        } else {
          // a plain argument, e.g. {d(%Y-%m-%d)}; further "(..)" arguments are ignored
          int depth = 0;
          auto k = j;
          // Depth counting lets the argument hold nested parentheses: for {d(%H(x))}, k stops at
          // the second ')' and arg is %H(x).
          for (; k < p.size(); ++k) {
            if (p[k] == '(') ++depth;
            if (p[k] == ')' && --depth == 0) break;
          }
          if (k >= p.size()) return fail("unclosed argument");
          arg = std::string(p.substr(j + 1, k - j - 1));
          j = k + 1;
          // Each further argument is skipped up to its first ')', without depth counting.
          while (j < p.size() && p[j] == '(') {
            auto e = p.find(')', j);
            if (e == std::string_view::npos) return fail("unclosed argument");
            j = e + 1;
          }
        }
      }
      if (group) {
        out += "%^";
        open_highlight.push_back(true);
        i = j;
        continue;
      }
      // an optional format specifier after ":" is accepted and not applied
      if (j < p.size() && p[j] == ':') {
        auto e = p.find('}', j);
        if (e == std::string_view::npos) return fail("unclosed field");
        // j lands on the closing brace, so the check below passes; e.g. {m:>10} translates as {m}.
        j = e;
      }
      if (j >= p.size() || p[j] != '}') return fail("unclosed field");
      if (name == "d" || name == "date") {
        if (arg.empty()) {
          // No date argument: an ISO 8601 style timestamp with nanoseconds and UTC offset.
          out += "%Y-%m-%dT%H:%M:%S.%F%z";
        } else {
          std::string f;
          // Fractional-second codes map to spdlog's: %.3f to .%e, %.6f to .%f, %.9f or %.f to .%F,
          // and %:z to %z; other characters are copied. k moves to the code's last character, and
          // the loop's ++k steps past it.
          for (std::size_t k = 0; k < arg.size(); ++k) {
            auto rest = std::string_view(arg).substr(k);
            if (rest.starts_with("%.3f"))
              f += ".%e", k += 3;
            else if (rest.starts_with("%.6f"))
              f += ".%f", k += 3;
            else if (rest.starts_with("%.9f") || rest.starts_with("%.f"))
              f += ".%F", k += rest[2] == 'f' ? 2 : 3;
            else if (rest.starts_with("%:z"))
              f += "%z", k += 2;
            else
              f += arg[k];
          }
          out += f;
        }
      } else if (name == "f" || name == "file") {
        out += "%s";
      } else if (name == "L" || name == "line") {
        out += "%#";
      } else if (name == "l" || name == "level") {
        // %* is the capital-level flag that make_formatter registers.
        out += "%*";
      } else if (name == "M" || name == "module" || name == "t" || name == "target") {
        out += "%n";
      } else if (name == "m" || name == "message") {
        out += "%v";
      } else if (name == "n") {
        // {n} becomes a literal newline, which is how the translated pattern carries its own line
        // end.
        out += "\n";
      } else if (name == "T" || name == "thread" || name == "I" || name == "thread_id") {
        out += "%t";
      } else if (name == "P" || name == "pid") {
        out += "%P";
      } else if (name == "X" || name == "mdc") {
        // no diagnostic context here
      } else {
        return fail(fmt::format("unknown field `{}`", name));
      }
      i = j + 1;
    } else if (c == '%') {
      // A literal percent sign is doubled so spdlog does not read it as a flag.
      out += "%%";
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  // A {h( without a matching )} fails here at the end of the text.
  if (!open_highlight.empty()) return fail("unclosed group");
  return out;
}

}  // namespace qel2
